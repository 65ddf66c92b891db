// The one logging subscriber of a program: level filter, console output in
// development, the sealed .log and .trace files, OTLP export of logs and
// spans, and (desktop program only) the plain event-log file.
//
//   auto state = optl::build_optl_subscriber(log_folder, "halvarin", "26.1.10");
//   if (!state) return fail(state.error());   // start-up ends
//   // keep *state for the whole run; reload it with optl::ReloadBuilder
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/report.hpp"
#include "logging/subscriber.hpp"
#include "optl/settings.hpp"
#include "optl/state.hpp"

namespace optl {

// The service name of the desktop program: only its stack has the
// event-log layer.
inline constexpr std::string_view kDesktopServiceName = "halvarin";
// Targets of the exporter itself (never exported or written to files).
inline constexpr std::string_view kTelemetryTarget = "opentelemetry";

// The build description that `build_optl_subscriber` fills.
struct OptlBuilder {
  LevelSetting level{logging::Level::Info};
  std::vector<Attribute> attributes;
  std::optional<std::string> endpoint;
  std::optional<std::string> service_name;
  std::optional<std::filesystem::path> directory;
  std::optional<std::string> file_name;
  bool file_layer = false;
  bool console = false;
  // How often dropped records may be reported (tests shorten it).
  std::chrono::milliseconds drop_report_interval = settings::kDropReportInterval;
};

// The five starting attributes: version, session_id, sys_arch, sys_os,
// sys_version (the OS description's first word lower-cased and its second
// word; "undefined" for both without two words).
std::vector<Attribute> starting_attributes(std::string_view version, const std::optional<std::string>& os_description);
// The platform's operating-system description ("Linux 6.1.0-18-amd64").
std::optional<std::string> os_description();
// `APP_ENV`: unset (or not UTF-8) means production (no console); "dev" turns the console
// on; "prod" keeps it off; anything else fails with "unsupported app env: '{}'".
base::Result<bool, OptlError> console_from_app_env();
// "halvarin_2024-05-01T08-00-00_<session id>"
std::string base_file_name(std::string_view service_name, std::chrono::system_clock::time_point start);

// The stack built from a description, not yet installed.
struct BuiltSubscriber {
  std::shared_ptr<logging::Subscriber> subscriber;
  OptlState state;
};
base::Result<BuiltSubscriber, OptlError> build_subscriber(OptlBuilder builder);

// Fills the description from the process values and builds the stack, then
// installs it as the process's default subscriber (once per process: a
// second installation stops the process with "failed to set global default
// subscriber").
base::Result<OptlState, OptlError> build_optl_subscriber(const std::filesystem::path& log_folder,
                                                         std::string_view service_name, std::string_view version);

}  // namespace optl
