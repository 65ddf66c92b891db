// Package event.log.v1: the client log entry, kept one per line in the
// event-log file (protobuf-JSON) and streamed to the event service (binary).
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "protocol_client/enums.hpp"
#include "protocol_client/errors.hpp"
#include "protocol_client/timestamp.hpp"

namespace protocol::event::log::v1 {

enum class ExitCode : std::int32_t {
  Unspecified = 0,
  Clean = 1,
  Crash = 2,
};

enum class ClientType : std::int32_t {
  Unspecified = 0,
  Win = 1,
  Osx = 2,
  Chromebook = 3,
  Ios = 4,
  ElectronWindows = 5,
  ElectronMac = 6,
};

enum class ClientEvent : std::int32_t {
  Unspecified = 0,
  UncategorizedDebug = 20000,
  ClientInfo = 20001,
  ServerComSuccess = 20002,
  TextualAnswerChange = 20101,
  SingleChoiceAnswerChange = 20102,
  MultipleChoiceAnswerChange = 20103,
  AttachmentAdded = 20104,
  AttachmentRemoved = 20105,
  LockdownPrepare = 20201,
  LockdownExecute = 20202,
  LockdownExamMode = 20203,
  LockdownTeardown = 20204,
  LockdownProcessTerminated = 20205,
  ExamStartedOnline = 20211,
  ExamStartedOffline = 20212,
  HandInOnline = 20301,
  HandInOffline = 20302,
  UpdatedStudentDetails = 20401,
  DurationRemoved = 20501,
  DurationExtended = 20502,
  OnlineResourcesNavigateSuccess = 20601,
  OnlineResourcesNavigateFailure = 20602,
  UncategorizedWarning = 30000,
  LockdownWarning = 30001,
  PrerequisiteTestWarning = 30002,
  UncategorizedError = 40000,
  ServerComFailure = 40001,
  PrerequisiteTestFatal = 40002,
  UncategorizedCritical = 50000,
  UnhandledException = 50001,
};

// The nested messages ClientLogEntry.DisplaySettings and .Location.
namespace client_log_entry {

struct DisplaySettings {
  std::int64_t resolution_width = 0;
  std::int64_t resolution_height = 0;
  float pixel_ratio = 0;
  std::int64_t color_depth = 0;
  std::int64_t count = 0;
  bool operator==(const DisplaySettings&) const = default;
};

struct Location {
  std::string country;
  std::string region;
  std::string city;
  float city_lat = 0;
  float city_long = 0;
  bool operator==(const Location&) const = default;
};

std::string debug_text(const DisplaySettings& m);
std::string debug_text(const Location& m);

}  // namespace client_log_entry

struct ClientLogEntry {
  using DisplaySettings = client_log_entry::DisplaySettings;
  using Location = client_log_entry::Location;

  std::string session_id;
  std::int64_t exam_id = 0;
  std::int64_t student_id = 0;
  ExitCode exit_code = ExitCode::Unspecified;
  ClientEvent event = ClientEvent::Unspecified;
  std::string message;
  std::optional<Timestamp> timestamp;
  std::string os_version;
  std::string client_version;
  std::optional<DisplaySettings> display_settings;
  bool touch_enabled = false;
  bool managed_environment = false;
  ClientType client_type = ClientType::Unspecified;
  std::string user_agent;
  std::optional<Location> location;
  std::int64_t index = 0;
  // Equality as values: a NaN float compares unequal, as floats do.
  bool operator==(const ClientLogEntry&) const = default;
};

// The compact JSON text of one entry, without a line end. Fails on an
// enumeration number that is no value ("Invalid variant 3") and on a
// timestamp that the timestamp text cannot show.
base::Result<std::string, JsonWriteError> serialize_client_log_entry(const ClientLogEntry& entry);
// One line of the event-log file (without its line end).
JsonResult<ClientLogEntry> deserialize_client_log_entry(std::string_view text);

// One enumeration value from a whole JSON text: a value name or a number.
JsonResult<ExitCode> deserialize_exit_code(std::string_view text);
JsonResult<ClientType> deserialize_client_type(std::string_view text);
JsonResult<ClientEvent> deserialize_client_event(std::string_view text);
// From an already parsed value (the web view's `clientEvent`); no position.
// (A template, so that text arguments never convert to a JSON value.)
template <class Json>
  requires std::same_as<Json, nlohmann::json> || std::same_as<Json, nlohmann::ordered_json>
JsonResult<ClientEvent> deserialize_client_event(const Json& value);

// "LockdownWarning" for CLIENT_EVENT_LOCKDOWN_WARNING; a number that is no
// value as its decimal text.
std::string client_event_debug_name(ClientEvent event);
// The value of a debug name, if it is one.
std::optional<ClientEvent> client_event_from_debug_name(std::string_view name);

std::string debug_text(ExitCode v);
std::string debug_text(ClientType v);
std::string debug_text(ClientEvent v);
std::string debug_text(const ClientLogEntry& m);

}  // namespace protocol::event::log::v1

template <>
struct protocol::EnumTable<protocol::event::log::v1::ExitCode> {
  static constexpr std::array<EnumValue, 3> values = {{
      {0, "EXIT_CODE_UNSPECIFIED", "Unspecified"},
      {1, "EXIT_CODE_CLEAN", "Clean"},
      {2, "EXIT_CODE_CRASH", "Crash"},
  }};
};

template <>
struct protocol::EnumTable<protocol::event::log::v1::ClientType> {
  static constexpr std::array<EnumValue, 7> values = {{
      {0, "CLIENT_TYPE_UNSPECIFIED", "Unspecified"},
      {1, "CLIENT_TYPE_WIN", "Win"},
      {2, "CLIENT_TYPE_OSX", "Osx"},
      {3, "CLIENT_TYPE_CHROMEBOOK", "Chromebook"},
      {4, "CLIENT_TYPE_IOS", "Ios"},
      {5, "CLIENT_TYPE_ELECTRON_WINDOWS", "ElectronWindows"},
      {6, "CLIENT_TYPE_ELECTRON_MAC", "ElectronMac"},
  }};
};

template <>
struct protocol::EnumTable<protocol::event::log::v1::ClientEvent> {
  static constexpr std::array<EnumValue, 31> values = {{
      {0, "CLIENT_EVENT_UNSPECIFIED", "Unspecified"},
      {20000, "CLIENT_EVENT_UNCATEGORIZED_DEBUG", "UncategorizedDebug"},
      {20001, "CLIENT_EVENT_CLIENT_INFO", "ClientInfo"},
      {20002, "CLIENT_EVENT_SERVER_COM_SUCCESS", "ServerComSuccess"},
      {20101, "CLIENT_EVENT_TEXTUAL_ANSWER_CHANGE", "TextualAnswerChange"},
      {20102, "CLIENT_EVENT_SINGLE_CHOICE_ANSWER_CHANGE", "SingleChoiceAnswerChange"},
      {20103, "CLIENT_EVENT_MULTIPLE_CHOICE_ANSWER_CHANGE", "MultipleChoiceAnswerChange"},
      {20104, "CLIENT_EVENT_ATTACHMENT_ADDED", "AttachmentAdded"},
      {20105, "CLIENT_EVENT_ATTACHMENT_REMOVED", "AttachmentRemoved"},
      {20201, "CLIENT_EVENT_LOCKDOWN_PREPARE", "LockdownPrepare"},
      {20202, "CLIENT_EVENT_LOCKDOWN_EXECUTE", "LockdownExecute"},
      {20203, "CLIENT_EVENT_LOCKDOWN_EXAM_MODE", "LockdownExamMode"},
      {20204, "CLIENT_EVENT_LOCKDOWN_TEARDOWN", "LockdownTeardown"},
      {20205, "CLIENT_EVENT_LOCKDOWN_PROCESS_TERMINATED", "LockdownProcessTerminated"},
      {20211, "CLIENT_EVENT_EXAM_STARTED_ONLINE", "ExamStartedOnline"},
      {20212, "CLIENT_EVENT_EXAM_STARTED_OFFLINE", "ExamStartedOffline"},
      {20301, "CLIENT_EVENT_HAND_IN_ONLINE", "HandInOnline"},
      {20302, "CLIENT_EVENT_HAND_IN_OFFLINE", "HandInOffline"},
      {20401, "CLIENT_EVENT_UPDATED_STUDENT_DETAILS", "UpdatedStudentDetails"},
      {20501, "CLIENT_EVENT_DURATION_REMOVED", "DurationRemoved"},
      {20502, "CLIENT_EVENT_DURATION_EXTENDED", "DurationExtended"},
      {20601, "CLIENT_EVENT_ONLINE_RESOURCES_NAVIGATE_SUCCESS", "OnlineResourcesNavigateSuccess"},
      {20602, "CLIENT_EVENT_ONLINE_RESOURCES_NAVIGATE_FAILURE", "OnlineResourcesNavigateFailure"},
      {30000, "CLIENT_EVENT_UNCATEGORIZED_WARNING", "UncategorizedWarning"},
      {30001, "CLIENT_EVENT_LOCKDOWN_WARNING", "LockdownWarning"},
      {30002, "CLIENT_EVENT_PREREQUISITE_TEST_WARNING", "PrerequisiteTestWarning"},
      {40000, "CLIENT_EVENT_UNCATEGORIZED_ERROR", "UncategorizedError"},
      {40001, "CLIENT_EVENT_SERVER_COM_FAILURE", "ServerComFailure"},
      {40002, "CLIENT_EVENT_PREREQUISITE_TEST_FATAL", "PrerequisiteTestFatal"},
      {50000, "CLIENT_EVENT_UNCATEGORIZED_CRITICAL", "UncategorizedCritical"},
      {50001, "CLIENT_EVENT_UNHANDLED_EXCEPTION", "UnhandledException"},
  }};
};
