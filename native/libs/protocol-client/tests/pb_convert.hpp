// Conversions between our messages and the protoc-generated classes of the
// same .proto files, and random messages for the interop checks.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "assignment/answer/v1/answer.pb.h"
#include "assignment/service/v1/assignment_service.pb.h"
#include "event/log/v1/log.pb.h"
#include "event/service/v1/event_service.pb.h"
#include "lockdown/lifecycle/v1/lifecycle.pb.h"
#include "lockdown/service/v1/lockdown_service.pb.h"
#include "protocol_client/assignment_answer.hpp"
#include "protocol_client/assignment_service.hpp"
#include "protocol_client/event_log.hpp"
#include "protocol_client/event_service.hpp"
#include "protocol_client/lockdown_lifecycle.hpp"
#include "protocol_client/lockdown_service.hpp"

namespace interop {

namespace ours_aa = protocol::assignment::answer::v1;
namespace ours_as = protocol::assignment::service::v1;
namespace ours_el = protocol::event::log::v1;
namespace ours_es = protocol::event::service::v1;
namespace ours_lc = protocol::lockdown::lifecycle::v1;
namespace ours_lp = protocol::lockdown::parameter::v1;
namespace ours_lo = protocol::lockdown::opplatform::v1;
namespace ours_ls = protocol::lockdown::service::v1;

// ---- timestamps ----
inline void to_pb(const protocol::Timestamp& t, google::protobuf::Timestamp* pb) {
  // The to_pb overloads write into a message the caller owns, which lets a parent convert a nested
  // message in place through its mutable_ or add_ pointer. Seconds and nanos are copied without a
  // range check or carry, so an odd pair reaches the other side exactly as it stands.
  pb->set_seconds(t.seconds);
  pb->set_nanos(t.nanos);
}
// The braces fill Timestamp by position, seconds first and then nanos, so they depend on the
// member order of the struct.
inline protocol::Timestamp from_pb(const google::protobuf::Timestamp& pb) { return {pb.seconds(), pb.nanos()}; }

// ---- assignment.answer.v1 ----
inline void to_pb(const ours_aa::AnswerBlock& m, ::assignment::answer::v1::AnswerBlock* pb) {
  pb->set_block_id(m.block_id);
  // The cast carries the enum's number and looks nothing up, so numbers that Random::enumeration
  // draws outside its table are handed on too. from_pb casts back in the same way.
  pb->set_type(static_cast<::assignment::answer::v1::AnswerBlockType>(m.type));
  pb->set_body(m.body);
  pb->set_word_count(m.word_count);
}
inline ours_aa::AnswerBlock from_pb(const ::assignment::answer::v1::AnswerBlock& pb) {
  // Values are matched to members by position: block_id, type, body, word_count. Reordering the
  // struct means reordering this list and the one in Random::answer_request.
  return {pb.block_id(), static_cast<ours_aa::AnswerBlockType>(pb.type()), pb.body(), pb.word_count()};
}
inline void to_pb(const ours_aa::TextualAnswer& m, ::assignment::answer::v1::TextualAnswer* pb) {
  pb->set_question_id(m.question_id);
  // add_answer_blocks appends an element and returns a pointer to it, so the order of the blocks
  // is kept. Nothing here clears pb first: converting twice into the same message would leave the
  // blocks of both calls in it.
  for (const auto& b : m.answer_blocks) to_pb(b, pb->add_answer_blocks());
  pb->set_version(m.version);
  // Calling mutable_updated_at is what marks the field as present, even when seconds and nanos are
  // both zero. The test on the optional therefore has to come first, or a missing time would turn
  // into 1970.
  if (m.updated_at) to_pb(*m.updated_at, pb->mutable_updated_at());
}
inline ours_aa::TextualAnswer from_pb(const ::assignment::answer::v1::TextualAnswer& pb) {
  ours_aa::TextualAnswer m;
  m.question_id = pb.question_id();
  for (const auto& b : pb.answer_blocks()) m.answer_blocks.push_back(from_pb(b));
  m.version = pb.version();
  // Reading an absent submessage yields its default instance, not an error, so has_updated_at is
  // the only way to tell a missing time from a zero one.
  if (pb.has_updated_at()) m.updated_at = from_pb(pb.updated_at());
  return m;
}
inline void to_pb(const ours_aa::SaveTextualAnswerRequest& m, ::assignment::answer::v1::SaveTextualAnswerRequest* pb) {
  pb->set_exam_id(m.exam_id);
  pb->set_student_id(m.student_id);
  // An answer with nothing but default values still counts as present, because mutable_answer
  // creates the submessage before the nested to_pb has written anything.
  if (m.answer) to_pb(*m.answer, pb->mutable_answer());
}
inline ours_aa::SaveTextualAnswerRequest from_pb(const ::assignment::answer::v1::SaveTextualAnswerRequest& pb) {
  ours_aa::SaveTextualAnswerRequest m;
  m.exam_id = pb.exam_id();
  m.student_id = pb.student_id();
  // Without an answer in pb the optional stays empty; an answer whose fields are all defaults
  // comes back as a filled optional instead.
  if (pb.has_answer()) m.answer = from_pb(pb.answer());
  return m;
}

// ---- assignment.service.v1 ----
inline void to_pb(const ours_as::CheckDeprecationRequest& m, ::assignment::service::v1::CheckDeprecationRequest* pb) {
  pb->set_exam_id(m.exam_id);
  pb->set_digest(m.digest);
  pb->set_student_email(m.student_email);
}
inline ours_as::CheckDeprecationRequest from_pb(const ::assignment::service::v1::CheckDeprecationRequest& pb) {
  return {pb.exam_id(), pb.digest(), pb.student_email()};
}
inline void to_pb(const ours_as::CheckDeprecationResponse& m, ::assignment::service::v1::CheckDeprecationResponse* pb) {
  pb->set_is_deprecated(m.is_deprecated);
}
inline ours_as::CheckDeprecationResponse from_pb(const ::assignment::service::v1::CheckDeprecationResponse& pb) {
  return {pb.is_deprecated()};
}
inline void to_pb(const ours_as::RefreshTokenRequest& m, ::assignment::service::v1::RefreshTokenRequest* pb) {
  pb->set_refresh_token(m.refresh_token);
}
inline ours_as::RefreshTokenRequest from_pb(const ::assignment::service::v1::RefreshTokenRequest& pb) {
  return {pb.refresh_token()};
}
inline void to_pb(const ours_as::RefreshTokenResponse& m, ::assignment::service::v1::RefreshTokenResponse* pb) {
  pb->set_access_token(m.access_token);
  // The expiry follows the presence rule of the other timestamps: no value here means no
  // submessage in pb, and the token itself is written either way.
  if (m.access_token_expires_at) to_pb(*m.access_token_expires_at, pb->mutable_access_token_expires_at());
}
inline ours_as::RefreshTokenResponse from_pb(const ::assignment::service::v1::RefreshTokenResponse& pb) {
  ours_as::RefreshTokenResponse m;
  m.access_token = pb.access_token();
  if (pb.has_access_token_expires_at()) m.access_token_expires_at = from_pb(pb.access_token_expires_at());
  return m;
}

// ---- event.log.v1 / event.service.v1 ----
inline void to_pb(const ours_el::ClientLogEntry& m, ::event::log::v1::ClientLogEntry* pb) {
  pb->set_session_id(m.session_id);
  pb->set_exam_id(m.exam_id);
  pb->set_student_id(m.student_id);
  pb->set_exit_code(static_cast<::event::log::v1::ExitCode>(m.exit_code));
  pb->set_event(static_cast<::event::log::v1::ClientEvent>(m.event));
  pb->set_message(m.message);
  if (m.timestamp) to_pb(*m.timestamp, pb->mutable_timestamp());
  pb->set_os_version(m.os_version);
  pb->set_client_version(m.client_version);
  if (m.display_settings) {
    // This call alone makes the settings present, so settings that are all zero survive the trip
    // and stay distinct from settings that were never given.
    auto* d = pb->mutable_display_settings();
    d->set_resolution_width(m.display_settings->resolution_width);
    d->set_resolution_height(m.display_settings->resolution_height);
    d->set_pixel_ratio(m.display_settings->pixel_ratio);
    d->set_color_depth(m.display_settings->color_depth);
    d->set_count(m.display_settings->count);
  }
  pb->set_touch_enabled(m.touch_enabled);
  pb->set_managed_environment(m.managed_environment);
  pb->set_client_type(static_cast<::event::log::v1::ClientType>(m.client_type));
  pb->set_user_agent(m.user_agent);
  if (m.location) {
    // As with the display settings, the submessage exists from this call on, even if the three
    // names are empty and both coordinates are zero.
    auto* l = pb->mutable_location();
    l->set_country(m.location->country);
    l->set_region(m.location->region);
    l->set_city(m.location->city);
    l->set_city_lat(m.location->city_lat);
    l->set_city_long(m.location->city_long);
  }
  pb->set_index(m.index);
}
inline ours_el::ClientLogEntry from_pb(const ::event::log::v1::ClientLogEntry& pb) {
  ours_el::ClientLogEntry m;
  m.session_id = pb.session_id();
  m.exam_id = pb.exam_id();
  m.student_id = pb.student_id();
  m.exit_code = static_cast<ours_el::ExitCode>(pb.exit_code());
  m.event = static_cast<ours_el::ClientEvent>(pb.event());
  m.message = pb.message();
  if (pb.has_timestamp()) m.timestamp = from_pb(pb.timestamp());
  m.os_version = pb.os_version();
  m.client_version = pb.client_version();
  if (pb.has_display_settings()) {
    const auto& d = pb.display_settings();
    // The five values go in by position: width, height, pixel ratio, color depth, count.
    // Neighbours of the same type could be swapped without a compile error, and only a comparison
    // of the messages would show it.
    m.display_settings = ours_el::ClientLogEntry::DisplaySettings{d.resolution_width(), d.resolution_height(),
                                                                  d.pixel_ratio(), d.color_depth(), d.count()};
  }
  m.touch_enabled = pb.touch_enabled();
  m.managed_environment = pb.managed_environment();
  m.client_type = static_cast<ours_el::ClientType>(pb.client_type());
  m.user_agent = pb.user_agent();
  if (pb.has_location()) {
    const auto& l = pb.location();
    // Position decides here as well: country, region and city are strings, followed by latitude
    // and then longitude.
    m.location = ours_el::ClientLogEntry::Location{l.country(), l.region(), l.city(), l.city_lat(), l.city_long()};
  }
  m.index = pb.index();
  return m;
}
inline void to_pb(const ours_es::StreamClientLogRequest& m, ::event::service::v1::StreamClientLogRequest* pb) {
  if (m.entry) to_pb(*m.entry, pb->mutable_entry());
}
inline ours_es::StreamClientLogRequest from_pb(const ::event::service::v1::StreamClientLogRequest& pb) {
  ours_es::StreamClientLogRequest m;
  if (pb.has_entry()) m.entry = from_pb(pb.entry());
  return m;
}

// ---- lockdown.lifecycle.v1 ----
inline void to_pb(const ours_lp::Parameter& m, ::lockdown::parameter::v1::Parameter* pb) {
  // The order is written before the early return, so a parameter without a value still keeps its
  // place number.
  pb->set_order(m.order);
  if (!m.value) return;
  // Creating the value before looking at its kind keeps two states apart: a parameter with no
  // value at all, and one whose value is there but has no kind chosen. Random::operation produces
  // both.
  auto* v = pb->mutable_value();
  // The if_ accessors give a pointer that is tested before use, so a kind that is not held writes
  // nothing. Setting a member of a protobuf oneof also selects it.
  if (const auto* s = m.value->if_string()) v->set_string_val(*s);
  if (const auto* i = m.value->if_integer()) v->set_integer_val(*i);
  if (const auto* b = m.value->if_boolean()) v->set_boolean_val(*b);
  if (const auto* sa = m.value->if_string_array())
    for (const auto& s : sa->values) v->mutable_string_array_val()->add_values(s);
  if (const auto* ia = m.value->if_integer_array()) {
    // Taking the array pointer ahead of the loop selects the integer array in the oneof, so a list
    // with no numbers is still sent as an integer array.
    auto* a = v->mutable_integer_array_val();
    for (auto i : ia->values) a->add_values(i);
  }
}
inline ours_lp::Parameter from_pb(const ::lockdown::parameter::v1::Parameter& pb) {
  ours_lp::Parameter m;
  m.order = pb.order();
  if (!pb.has_value()) return m;
  // The value is made present first and the switch then replaces it. For VALUE_NOT_SET nothing
  // replaces it, which leaves a present value with no kind, the counterpart of the mutable_value
  // call in to_pb.
  m.value.emplace();
  const auto& v = pb.value();
  using C = ::lockdown::parameter::v1::ParameterValue;
  // value_case names the one oneof member that is set. Testing the contents instead would confuse
  // an empty string, a zero or false with a value that was never chosen.
  switch (v.value_case()) {
    case C::kStringVal: m.value = ours_lp::ParameterValue::string_val(v.string_val()); break;
    case C::kIntegerVal: m.value = ours_lp::ParameterValue::integer_val(v.integer_val()); break;
    case C::kBooleanVal: m.value = ours_lp::ParameterValue::boolean_val(v.boolean_val()); break;
    case C::kStringArrayVal:
      // The inner braces build the argument from a pair of iterators, copying the strings in
      // order; the integer array below is built in the same manner.
      m.value = ours_lp::ParameterValue::string_array_val(
          {v.string_array_val().values().begin(), v.string_array_val().values().end()});
      break;
    case C::kIntegerArrayVal:
      m.value = ours_lp::ParameterValue::integer_array_val(
          {v.integer_array_val().values().begin(), v.integer_array_val().values().end()});
      break;
    case C::VALUE_NOT_SET: break;
  }
  return m;
}
inline void to_pb(const ours_lc::ApplicableOperation& m, ::lockdown::lifecycle::v1::ApplicableOperation* pb) {
  pb->set_id(m.id);
  pb->set_definition_id(m.definition_id);
  pb->set_definition_name(m.definition_name);
  // These optional scalars have explicit presence: calling the setter marks the field even for the
  // default value. An organization_id of 0 gives has_organization_id() true and comes back as 0,
  // while an empty optional comes back empty.
  if (m.organization_id) pb->set_organization_id(*m.organization_id);
  if (m.student_id) pb->set_student_id(*m.student_id);
  pb->set_name(m.name);
  // An empty description is still a description: it is set whenever the optional holds a string,
  // whatever its length.
  if (m.description) pb->set_description(*m.description);
  pb->set_is_enabled(m.is_enabled);
  pb->set_is_archived(m.is_archived);
  pb->set_require_administrator(m.require_administrator);
  if (m.valid_from) to_pb(*m.valid_from, pb->mutable_valid_from());
  if (m.valid_to) to_pb(*m.valid_to, pb->mutable_valid_to());
  if (m.created_at) to_pb(*m.created_at, pb->mutable_created_at());
  if (m.updated_at) to_pb(*m.updated_at, pb->mutable_updated_at());
  // Overload resolution picks the Parameter version of to_pb, so the rules for absent and kindless
  // values hold inside an operation too.
  for (const auto& p : m.parameters) to_pb(p, pb->add_parameters());
  if (m.overrides_operation_id) pb->set_overrides_operation_id(*m.overrides_operation_id);
  // Platforms have no overload of their own and are copied field by field here. operation_id,
  // min_version and max_version are optional and set only when held; the ids of the platform,
  // system and architecture are written each time.
  for (const auto& p : m.operation_platform) {
    auto* o = pb->add_operation_platform();
    o->set_id(p.id);
    if (p.operation_id) o->set_operation_id(*p.operation_id);
    o->set_os_id(p.os_id);
    o->set_arch_id(p.arch_id);
    if (p.min_version) o->set_min_version(*p.min_version);
    if (p.max_version) o->set_max_version(*p.max_version);
  }
}
inline ours_lc::ApplicableOperation from_pb(const ::lockdown::lifecycle::v1::ApplicableOperation& pb) {
  ours_lc::ApplicableOperation m;
  m.id = pb.id();
  m.definition_id = pb.definition_id();
  m.definition_name = pb.definition_name();
  // Copying without the has_ test would turn an absent id into a present 0, and the round trip
  // would no longer compare equal.
  if (pb.has_organization_id()) m.organization_id = pb.organization_id();
  if (pb.has_student_id()) m.student_id = pb.student_id();
  m.name = pb.name();
  if (pb.has_description()) m.description = pb.description();
  m.is_enabled = pb.is_enabled();
  m.is_archived = pb.is_archived();
  m.require_administrator = pb.require_administrator();
  if (pb.has_valid_from()) m.valid_from = from_pb(pb.valid_from());
  if (pb.has_valid_to()) m.valid_to = from_pb(pb.valid_to());
  if (pb.has_created_at()) m.created_at = from_pb(pb.created_at());
  if (pb.has_updated_at()) m.updated_at = from_pb(pb.updated_at());
  for (const auto& p : pb.parameters()) m.parameters.push_back(from_pb(p));
  if (pb.has_overrides_operation_id()) m.overrides_operation_id = pb.overrides_operation_id();
  for (const auto& o : pb.operation_platform()) {
    // A new object for each element keeps an optional version or operation id from one platform
    // from leaking into the next.
    ours_lo::OperationPlatform p;
    p.id = o.id();
    if (o.has_operation_id()) p.operation_id = o.operation_id();
    p.os_id = o.os_id();
    p.arch_id = o.arch_id();
    if (o.has_min_version()) p.min_version = o.min_version();
    if (o.has_max_version()) p.max_version = o.max_version();
    m.operation_platform.push_back(p);
  }
  return m;
}

// ---- lockdown.service.v1 ----
inline void to_pb(const ours_ls::OperationDefinition& m, ::lockdown::service::v1::OperationDefinition* pb) {
  pb->set_id(m.id);
  pb->set_name(m.name);
  pb->set_description(m.description);
  if (m.created_at) to_pb(*m.created_at, pb->mutable_created_at());
  if (m.updated_at) to_pb(*m.updated_at, pb->mutable_updated_at());
  // Parameter definitions describe a parameter and carry no value, so unlike Parameter they need
  // no oneof handling; the type crosses as a number.
  for (const auto& p : m.parameter_definitions) {
    auto* d = pb->add_parameter_definitions();
    d->set_id(p.id);
    d->set_name(p.name);
    d->set_description(p.description);
    d->set_order(p.order);
    d->set_parameter_type(static_cast<::lockdown::service::v1::ParameterType>(p.parameter_type));
    d->set_array(p.array);
    d->set_optional(p.optional);
  }
}
inline ours_ls::OperationDefinition from_pb(const ::lockdown::service::v1::OperationDefinition& pb) {
  ours_ls::OperationDefinition m;
  m.id = pb.id();
  m.name = pb.name();
  m.description = pb.description();
  if (pb.has_created_at()) m.created_at = from_pb(pb.created_at());
  if (pb.has_updated_at()) m.updated_at = from_pb(pb.updated_at());
  for (const auto& d : pb.parameter_definitions()) {
    // Seven values in declaration order. name and description, and likewise array and optional,
    // are neighbours of one type, so a swapped pair would compile and give wrong data.
    m.parameter_definitions.push_back({d.id(), d.name(), d.description(), d.order(),
                                       static_cast<ours_ls::ParameterType>(d.parameter_type()), d.array(),
                                       d.optional()});
  }
  return m;
}
inline void to_pb(const ours_ls::LockdownConfig& m, ::lockdown::service::v1::LockdownConfig* pb) {
  // Both lists are rebuilt element by element in their original order, each through the overload
  // for its element type.
  for (const auto& op : m.applicable_operations) to_pb(op, pb->add_applicable_operations());
  for (const auto& d : m.operation_definitions) to_pb(d, pb->add_operation_definitions());
}
inline ours_ls::LockdownConfig from_pb(const ::lockdown::service::v1::LockdownConfig& pb) {
  ours_ls::LockdownConfig m;
  for (const auto& op : pb.applicable_operations()) m.applicable_operations.push_back(from_pb(op));
  for (const auto& d : pb.operation_definitions()) m.operation_definitions.push_back(from_pb(d));
  return m;
}
inline void to_pb(const ours_ls::GetLockdownConfigRequest& m, ::lockdown::service::v1::GetLockdownConfigRequest* pb) {
  pb->set_organization_id(m.organization_id);
  pb->set_student_id(m.student_id);
}
inline ours_ls::GetLockdownConfigRequest from_pb(const ::lockdown::service::v1::GetLockdownConfigRequest& pb) {
  return {pb.organization_id(), pb.student_id()};
}
inline void to_pb(const ours_ls::GetLockdownConfigResponse& m, ::lockdown::service::v1::GetLockdownConfigResponse* pb) {
  // A config with two empty lists differs from no config: mutable_config marks it present even
  // though the nested to_pb then adds nothing.
  if (m.config) to_pb(*m.config, pb->mutable_config());
}
inline ours_ls::GetLockdownConfigResponse from_pb(const ::lockdown::service::v1::GetLockdownConfigResponse& pb) {
  ours_ls::GetLockdownConfigResponse m;
  if (pb.has_config()) m.config = from_pb(pb.config());
  return m;
}

// ---- random messages ----
class Random {
 public:
  // A seed fixes the whole sequence of messages, provided the methods are called in the same
  // order. The standard fixes the output of mt19937 but not that of the distributions, so another
  // standard library may build other messages from the same seed.
  explicit Random(std::uint32_t seed) : gen_(seed) {}

  // Draws 0 to 99 inclusive. For 30 the numbers 0 to 29 pass, 30 cases in 100; 0 never passes and
  // 100 always does.
  bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(gen_) < percent; }
  std::int64_t i64() {
    // About a quarter of the draws are zero, a quarter lie between -300 and 300, and half span the
    // full 64 bits. A full-range draw alone would hardly ever hit zero or a small number.
    switch (std::uniform_int_distribution<int>(0, 3)(gen_)) {
      case 0: return 0;
      case 1: return std::uniform_int_distribution<std::int64_t>(-300, 300)(gen_);
      default: return std::uniform_int_distribution<std::int64_t>(INT64_MIN, INT64_MAX)(gen_);
    }
  }
  // Keeps the low 32 bits. Small draws pass unchanged, such as -300, while a wide one wraps:
  // 4294967301, which is 2^32 + 5, becomes 5.
  std::int32_t i32() { return static_cast<std::int32_t>(i64()); }
  float f32() {
    // Exact zero, the default of a float field, gets its own share because the range below would
    // almost never give it. Results are finite, never NaN, which would not compare equal to itself
    // after a round trip.
    if (chance(20)) return 0.0f;
    return std::uniform_real_distribution<float>(-1e6f, 1e6f)(gen_);
  }
  std::string text() {
    // Each multi-byte character is one whole entry, so joining entries in any order still gives
    // valid UTF-8, which protobuf requires of string fields. Quotes, backslashes and control
    // characters are there to exercise escaping.
    static const char* pieces[] = {
        "a",   "Z",   "0", " ", "\"", "\\", "\n", "\t", "\x01", "/", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
        "<p>", "\x7f"};
    std::string s;
    // Zero pieces are allowed, so the empty string occurs; eight pieces of at most four bytes make
    // 32 bytes the longest result.
    int n = std::uniform_int_distribution<int>(0, 8)(gen_);
    // The upper bound 14 is the last index of the 15 entries. It has to change with the table: too
    // low and the new entries are never drawn, too high and the read runs past the end.
    for (int i = 0; i < n; ++i) s += pieces[std::uniform_int_distribution<int>(0, 14)(gen_)];
    return s;
  }
  // Nanos stay in 0 to 999999999 even when seconds are negative, so they count forward from the
  // second. About a third of the times have no fraction, since 30 percent are forced to zero.
  protocol::Timestamp timestamp() {
    // Within the years 0001 to 9999, which every peer can show.
    return {std::uniform_int_distribution<std::int64_t>(-62135596800, 253402300799)(gen_),
            chance(30) ? 0 : std::uniform_int_distribution<std::int32_t>(0, 999999999)(gen_)};
  }
  // With values_only the result is a number listed in the EnumTable of E. Otherwise about 15
  // percent are arbitrary 32-bit numbers, which may or may not be listed.
  template <class E>
  E enumeration(bool values_only) {
    const auto& values = protocol::EnumTable<E>::values;
    // When values_only is true, the short circuit skips the chance draw. The same seed therefore
    // gives different messages in the two modes, not just different enum values.
    if (!values_only && chance(15)) return static_cast<E>(i32());
    // The table must not be empty: size() is unsigned, so subtracting 1 from 0 would wrap to a
    // huge index.
    return static_cast<E>(values[std::uniform_int_distribution<std::size_t>(0, values.size() - 1)(gen_)].number);
  }

  ours_aa::SaveTextualAnswerRequest answer_request(bool values_only) {
    ours_aa::SaveTextualAnswerRequest r{i64(), i64(), std::nullopt};
    // One request in five keeps its answer absent, which exercises the has_answer branch of
    // from_pb.
    if (chance(80)) {
      ours_aa::TextualAnswer a;
      a.question_id = i64();
      // Zero blocks are possible, giving an answer that is present with an empty list.
      int blocks = std::uniform_int_distribution<int>(0, 4)(gen_);
      for (int i = 0; i < blocks; ++i)
        a.answer_blocks.push_back({i32(), enumeration<ours_aa::AnswerBlockType>(values_only), text(), i32()});
      a.version = i32();
      if (chance(50)) a.updated_at = timestamp();
      r.answer = a;
    }
    return r;
  }
  ours_el::ClientLogEntry log_entry(bool values_only) {
    ours_el::ClientLogEntry e;
    e.session_id = text();
    e.exam_id = i64();
    e.student_id = i64();
    e.exit_code = enumeration<ours_el::ExitCode>(values_only);
    e.event = enumeration<ours_el::ClientEvent>(values_only);
    e.message = text();
    if (chance(50)) e.timestamp = timestamp();
    e.os_version = text();
    e.client_version = text();
    // Elements of a braced list are evaluated from left to right, unlike function arguments, so
    // the draws land in the same members on each run.
    if (chance(50)) e.display_settings = ours_el::ClientLogEntry::DisplaySettings{i64(), i64(), f32(), i64(), i64()};
    e.touch_enabled = chance(50);
    e.managed_environment = chance(50);
    e.client_type = enumeration<ours_el::ClientType>(values_only);
    e.user_agent = text();
    if (chance(50)) e.location = ours_el::ClientLogEntry::Location{text(), text(), text(), f32(), f32()};
    e.index = i64();
    return e;
  }
  // Takes no values_only flag because it draws no enum member.
  ours_lc::ApplicableOperation operation() {
    ours_lc::ApplicableOperation op;
    op.id = i64();
    op.definition_id = i64();
    op.definition_name = text();
    if (chance(50)) op.organization_id = i64();
    if (chance(50)) op.student_id = i64();
    op.name = text();
    if (chance(50)) op.description = text();
    op.is_enabled = chance(50);
    op.is_archived = chance(50);
    op.require_administrator = chance(50);
    // The times are drawn independently, so valid_from can be later than valid_to. These messages
    // test conversion and encoding, not whether an operation makes sense.
    if (chance(50)) op.valid_from = timestamp();
    if (chance(50)) op.valid_to = timestamp();
    if (chance(50)) op.created_at = timestamp();
    if (chance(50)) op.updated_at = timestamp();
    int params = std::uniform_int_distribution<int>(0, 5)(gen_);
    for (int i = 0; i < params; ++i) {
      ours_lp::Parameter p{i32(), std::nullopt};
      // Seven equally likely shapes: no value, a value without a kind, and one for each of the
      // five kinds.
      switch (std::uniform_int_distribution<int>(0, 6)(gen_)) {
        case 0: break;
        // Present but with no kind chosen, which is not the same as the nullopt left by case 0.
        case 1: p.value = ours_lp::ParameterValue{}; break;
        case 2: p.value = ours_lp::ParameterValue::string_val(text()); break;
        case 3: p.value = ours_lp::ParameterValue::integer_val(i32()); break;
        case 4: p.value = ours_lp::ParameterValue::boolean_val(chance(50)); break;
        // The array cases have fixed lengths, two strings here and three integers below, though a
        // string may itself be empty.
        case 5: p.value = ours_lp::ParameterValue::string_array_val({text(), text()}); break;
        default: p.value = ours_lp::ParameterValue::integer_array_val({i32(), i32(), i32()}); break;
      }
      op.parameters.push_back(p);
    }
    int platforms = std::uniform_int_distribution<int>(0, 3)(gen_);
    for (int i = 0; i < platforms; ++i) {
      // By position: id, operation_id, os_id, arch_id, min_version, max_version. The optionals
      // start empty and each is filled half the time, so a minimum can exceed its maximum.
      ours_lo::OperationPlatform p{i64(), std::nullopt, i64(), i64(), std::nullopt, std::nullopt};
      if (chance(50)) p.operation_id = i64();
      if (chance(50)) p.min_version = i32();
      if (chance(50)) p.max_version = i32();
      op.operation_platform.push_back(p);
    }
    if (chance(50)) op.overrides_operation_id = i64();
    return op;
  }
  ours_ls::OperationDefinition definition(bool values_only) {
    ours_ls::OperationDefinition d;
    d.id = i64();
    d.name = text();
    d.description = text();
    if (chance(50)) d.created_at = timestamp();
    if (chance(50)) d.updated_at = timestamp();
    int params = std::uniform_int_distribution<int>(0, 4)(gen_);
    for (int i = 0; i < params; ++i) {
      // The flag reaches the parameter type only; the other members are drawn the same way in both
      // modes.
      d.parameter_definitions.push_back(
          {i64(), text(), text(), i32(), enumeration<ours_ls::ParameterType>(values_only), chance(50), chance(50)});
    }
    return d;
  }
  // Up to four operations and four definitions, either list possibly empty. Their ids are drawn
  // separately, so an operation's definition_id need not match a definition in the same config.
  ours_ls::LockdownConfig lockdown_config(bool values_only) {
    ours_ls::LockdownConfig c;
    int ops = std::uniform_int_distribution<int>(0, 4)(gen_);
    for (int i = 0; i < ops; ++i) c.applicable_operations.push_back(operation());
    int defs = std::uniform_int_distribution<int>(0, 4)(gen_);
    for (int i = 0; i < defs; ++i) c.operation_definitions.push_back(definition(values_only));
    return c;
  }

 private:
  // Shared by all draws, each of which advances it. Adding, removing or moving a draw in one
  // method changes the messages that follow for a given seed.
  std::mt19937 gen_;
};

}  // namespace interop
