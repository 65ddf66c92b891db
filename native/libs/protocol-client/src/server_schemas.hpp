// Field declarations of the exam server's packages (assignment.answer.v1,
// assignment.service.v1, intserver.service.v1, event.log.v1,
// event.service.v1).
#pragma once

#include "forms/schema.hpp"
#include "protocol_client/assignment_answer.hpp"
#include "protocol_client/assignment_service.hpp"
#include "protocol_client/event_log.hpp"
#include "protocol_client/event_service.hpp"
#include "protocol_client/intserver_service.hpp"

namespace protocol::forms {

namespace aa = assignment::answer::v1;
namespace as = assignment::service::v1;
namespace is = intserver::service::v1;
namespace el = event::log::v1;
namespace es = event::service::v1;

// Two fields have a separate JSON key and two do not, so six keys are accepted for reading: both
// spellings of block_id and word_count, and "type" and "body" once each.
template <>
struct Schema<aa::AnswerBlock> {
  using T = aa::AnswerBlock;
  static constexpr std::string_view name = "AnswerBlock";
  static constexpr std::string_view expecting = "struct assignment.answer.v1.AnswerBlock";
  static constexpr auto fields = std::tuple{
      field(&T::block_id, 1, "block_id", "blockId"),
      field(&T::type, 2, "type", "type"),
      field(&T::body, 3, "body", "body"),
      field(&T::word_count, 4, "word_count", "wordCount"),
  };
};

template <>
struct Schema<aa::TextualAnswer> {
  using T = aa::TextualAnswer;
  static constexpr std::string_view name = "TextualAnswer";
  static constexpr std::string_view expecting = "struct assignment.answer.v1.TextualAnswer";
  // Here `version` takes number 3 and updated_at takes 4. In the word gap and choice answers
  // updated_at is number 3, so entries cannot be copied between these tables without checking the
  // numbers.
  static constexpr auto fields = std::tuple{
      field(&T::question_id, 1, "question_id", "questionId"),
      field(&T::answer_blocks, 2, "answer_blocks", "answerBlocks"),
      field(&T::version, 3, "version", "version"),
      field(&T::updated_at, 4, "updated_at", "updatedAt"),
  };
};

// Both fields have a JSON key equal to their name, so reading accepts just "id" and "phrase".
template <>
struct Schema<aa::WordGapEntry> {
  using T = aa::WordGapEntry;
  static constexpr std::string_view name = "WordGapEntry";
  static constexpr std::string_view expecting = "struct assignment.answer.v1.WordGapEntry";
  static constexpr auto fields = std::tuple{
      field(&T::id, 1, "id", "id"),
      field(&T::phrase, 2, "phrase", "phrase"),
  };
};

template <>
struct Schema<aa::WordGapAnswer> {
  using T = aa::WordGapAnswer;
  static constexpr std::string_view name = "WordGapAnswer";
  static constexpr std::string_view expecting = "struct assignment.answer.v1.WordGapAnswer";
  // The JSON keys are spelled out by hand and not derived from the names. A typing error in
  // "gapEntries" would compile and change the key that is written.
  static constexpr auto fields = std::tuple{
      field(&T::question_id, 1, "question_id", "questionId"),
      field(&T::gap_entries, 2, "gap_entries", "gapEntries"),
      field(&T::updated_at, 3, "updated_at", "updatedAt"),
  };
};

// Has the same layout as the multiple choice table below, with the question first, the selection
// second and the time third.
template <>
struct Schema<aa::SingleChoiceAnswer> {
  using T = aa::SingleChoiceAnswer;
  static constexpr std::string_view name = "SingleChoiceAnswer";
  static constexpr std::string_view expecting = "struct assignment.answer.v1.SingleChoiceAnswer";
  static constexpr auto fields = std::tuple{
      field(&T::question_id, 1, "question_id", "questionId"),
      field(&T::selected_option, 2, "selected_option", "selectedOption"),
      field(&T::updated_at, 3, "updated_at", "updatedAt"),
  };
};

template <>
struct Schema<aa::MultipleChoiceAnswer> {
  using T = aa::MultipleChoiceAnswer;
  static constexpr std::string_view name = "MultipleChoiceAnswer";
  static constexpr std::string_view expecting = "struct assignment.answer.v1.MultipleChoiceAnswer";
  // The name "selected_options" differs from the single choice field by one letter, and so does
  // its JSON key. Both use number 2, so in binary form the number alone does not tell the two
  // messages apart.
  static constexpr auto fields = std::tuple{
      field(&T::question_id, 1, "question_id", "questionId"),
      field(&T::selected_options, 2, "selected_options", "selectedOptions"),
      field(&T::updated_at, 3, "updated_at", "updatedAt"),
  };
};

// Declared in the answer package, as `expecting` shows, while the matching response belongs to the
// service package. The full names must keep that difference.
template <>
struct Schema<aa::SaveTextualAnswerRequest> {
  using T = aa::SaveTextualAnswerRequest;
  static constexpr std::string_view name = "SaveTextualAnswerRequest";
  static constexpr std::string_view expecting = "struct assignment.answer.v1.SaveTextualAnswerRequest";
  // If `answer` is a message, write_value hands it back to write_message, which writes it as a
  // nested object by its own table.
  static constexpr auto fields = std::tuple{
      field(&T::exam_id, 1, "exam_id", "examId"),
      field(&T::student_id, 2, "student_id", "studentId"),
      field(&T::answer, 3, "answer", "answer"),
  };
};

template <>
struct Schema<as::CheckDeprecationRequest> {
  using T = as::CheckDeprecationRequest;
  static constexpr std::string_view name = "CheckDeprecationRequest";
  static constexpr std::string_view expecting = "struct assignment.service.v1.CheckDeprecationRequest";
  // `digest` has one spelling and the two other fields have two, so five keys are accepted.
  static constexpr auto fields = std::tuple{
      field(&T::exam_id, 1, "exam_id", "examId"),
      field(&T::digest, 2, "digest", "digest"),
      field(&T::student_email, 3, "student_email", "studentEmail"),
  };
};

template <>
struct Schema<as::CheckDeprecationResponse> {
  using T = as::CheckDeprecationResponse;
  static constexpr std::string_view name = "CheckDeprecationResponse";
  static constexpr std::string_view expecting = "struct assignment.service.v1.CheckDeprecationResponse";
  // The single field still gives two accepted keys, "is_deprecated" first and "isDeprecated"
  // second, because accepted_keys puts the name ahead of the JSON key.
  static constexpr auto fields = std::tuple{field(&T::is_deprecated, 1, "is_deprecated", "isDeprecated")};
};

// Field numbers belong to one message only: number 1 is the refresh token here and has no entry in
// the response below.
template <>
struct Schema<as::RefreshTokenRequest> {
  using T = as::RefreshTokenRequest;
  static constexpr std::string_view name = "RefreshTokenRequest";
  static constexpr std::string_view expecting = "struct assignment.service.v1.RefreshTokenRequest";
  static constexpr auto fields = std::tuple{field(&T::refresh_token, 1, "refresh_token", "refreshToken")};
};

template <>
struct Schema<as::RefreshTokenResponse> {
  using T = as::RefreshTokenResponse;
  static constexpr std::string_view name = "RefreshTokenResponse";
  static constexpr std::string_view expecting = "struct assignment.service.v1.RefreshTokenResponse";
  // Only numbers 2 and 4 are declared. They identify the fields in the binary form, so they must
  // not be renumbered to 1 and 2.
  static constexpr auto fields = std::tuple{
      field(&T::access_token, 2, "access_token", "accessToken"),
      field(&T::access_token_expires_at, 4, "access_token_expires_at", "accessTokenExpiresAt"),
  };
};

template <>
struct Schema<as::SaveTextualAnswerResponse> {
  static constexpr std::string_view name = "SaveTextualAnswerResponse";
  static constexpr std::string_view expecting = "struct assignment.service.v1.SaveTextualAnswerResponse";
  // A message without fields still needs this empty tuple, since the Message concept requires
  // `fields`. The folds over it are well defined: write_message succeeds with an empty object, and
  // accepted_key_count returns 0 thanks to its trailing `+ 0`.
  static constexpr auto fields = std::tuple<>{};
};

template <>
struct Schema<is::PingRequest> {
  static constexpr std::string_view name = "PingRequest";
  static constexpr std::string_view expecting = "struct intserver.service.v1.PingRequest";
  // In the protobuf binary format a message without fields takes zero bytes, so an empty buffer is
  // a valid ping.
  static constexpr auto fields = std::tuple<>{};
};

// Kept as a type of its own although its table equals that of the request, so a field can later be
// added to one without touching the other.
template <>
struct Schema<is::PingResponse> {
  static constexpr std::string_view name = "PingResponse";
  static constexpr std::string_view expecting = "struct intserver.service.v1.PingResponse";
  static constexpr auto fields = std::tuple<>{};
};

// The type is nested in ClientLogEntry. `name` holds the short name alone, while `expecting`
// includes the outer message.
template <>
struct Schema<el::ClientLogEntry::DisplaySettings> {
  using T = el::ClientLogEntry::DisplaySettings;
  static constexpr std::string_view name = "DisplaySettings";
  static constexpr std::string_view expecting = "struct event.log.v1.ClientLogEntry.DisplaySettings";
  // Four fields have two spellings and `count` has one, so nine keys are accepted.
  static constexpr auto fields = std::tuple{
      field(&T::resolution_width, 1, "resolution_width", "resolutionWidth"),
      field(&T::resolution_height, 2, "resolution_height", "resolutionHeight"),
      field(&T::pixel_ratio, 3, "pixel_ratio", "pixelRatio"),
      field(&T::color_depth, 4, "color_depth", "colorDepth"),
      field(&T::count, 5, "count", "count"),
  };
};

template <>
struct Schema<el::ClientLogEntry::Location> {
  using T = el::ClientLogEntry::Location;
  static constexpr std::string_view name = "Location";
  static constexpr std::string_view expecting = "struct event.log.v1.ClientLogEntry.Location";
  // Only the two coordinate fields have a JSON key that differs from the name, which gives seven
  // accepted keys for five fields.
  static constexpr auto fields = std::tuple{
      field(&T::country, 1, "country", "country"),
      field(&T::region, 2, "region", "region"),
      field(&T::city, 3, "city", "city"),
      field(&T::city_lat, 4, "city_lat", "cityLat"),
      field(&T::city_long, 5, "city_long", "cityLong"),
  };
};

// Follows the tables of its two nested types, so those specialisations are already declared when
// this one is.
template <>
struct Schema<el::ClientLogEntry> {
  using T = el::ClientLogEntry;
  static constexpr std::string_view name = "ClientLogEntry";
  static constexpr std::string_view expecting = "struct event.log.v1.ClientLogEntry";
  // `index` is the one field here whose tag needs two bytes, since 16 * 8 = 128 no longer fits in
  // the seven bits of a single varint byte. Five fields have one spelling and eleven have two, so
  // twenty-seven keys are accepted.
  static constexpr auto fields = std::tuple{
      field(&T::session_id, 1, "session_id", "sessionId"),
      field(&T::exam_id, 2, "exam_id", "examId"),
      field(&T::student_id, 3, "student_id", "studentId"),
      field(&T::exit_code, 4, "exit_code", "exitCode"),
      field(&T::event, 5, "event", "event"),
      field(&T::message, 6, "message", "message"),
      field(&T::timestamp, 7, "timestamp", "timestamp"),
      field(&T::os_version, 8, "os_version", "osVersion"),
      field(&T::client_version, 9, "client_version", "clientVersion"),
      field(&T::display_settings, 10, "display_settings", "displaySettings"),
      field(&T::touch_enabled, 11, "touch_enabled", "touchEnabled"),
      field(&T::managed_environment, 12, "managed_environment", "managedEnvironment"),
      field(&T::client_type, 13, "client_type", "clientType"),
      field(&T::user_agent, 14, "user_agent", "userAgent"),
      field(&T::location, 15, "location", "location"),
      field(&T::index, 16, "index", "index"),
  };
};

// Wraps the log entry in a message of its own, so in JSON the entry's keys sit one level down,
// under "entry".
template <>
struct Schema<es::StreamClientLogRequest> {
  using T = es::StreamClientLogRequest;
  static constexpr std::string_view name = "StreamClientLogRequest";
  static constexpr std::string_view expecting = "struct event.service.v1.StreamClientLogRequest";
  static constexpr auto fields = std::tuple{field(&T::entry, 1, "entry", "entry")};
};

// Another message without fields. The specialisation is still required, because Schema has no
// general definition and the type would otherwise not satisfy Message.
template <>
struct Schema<es::StreamClientLogResponse> {
  static constexpr std::string_view name = "StreamClientLogResponse";
  static constexpr std::string_view expecting = "struct event.service.v1.StreamClientLogResponse";
  static constexpr auto fields = std::tuple<>{};
};

}  // namespace protocol::forms
