/*
 * Assembles the logging subscriber and the state that outlives its construction.
 * build_optl_subscriber collects settings, host data and the console choice into an OptlBuilder,
 * build_subscriber turns that into filtered layers, and the result is installed once as the
 * process default. Events then flow through the subscriber's layers to the console, the files and
 * the OTLP pipelines. The writer guards, providers and reload functions go into OptlState instead,
 * so that a later reload can rebuild the pipelines from the stored endpoint, service name and
 * resource.
 */
#include "optl/optl_builder.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "base/os_error_text.hpp"
#include "console_layer.hpp"
#include "logging/log.hpp"
#include "optl/drops.hpp"
#include "optl/encryption.hpp"
#include "optl/field_text.hpp"
#include "optl/file_layer_event_formatter.hpp"
#include "optl/file_layer_resources.hpp"
#include "optl/legacy/json_event_formatter.hpp"
#include "optl/otlp/pipelines.hpp"
#include "optl/reloadable.hpp"
#include "optl/settings.hpp"
#include "optl/writer.hpp"
#include "platform/host_system.hpp"
#include "strict_json/utf8.hpp"

namespace optl {
namespace {

base::Report<OptlError> error(std::string message) { return base::Report(OptlError{std::move(message)}); }

// Without a level the directive is "off"; otherwise the level's name in lower case, ready to head
// a filter string such as "info,target=off". The unsigned char cast keeps std::tolower defined for
// negative char values.
std::string level_directive(const LevelSetting& level) {
  if (!level.level) return "off";
  std::string name(logging::level_name(*level.level));
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// Directives that do not parse fall back to errors only, so building a layer never fails because
// of its filter.
logging::Filter filter_of(const std::string& directives) {
  return logging::Filter::parse(directives).value_or(logging::Filter(logging::Level::Error));
}

// The transports and the exporter itself never reach the OTLP export.
logging::Filter otlp_filter(const std::string& level) {
  return filter_of(fmt::format("{},grpcpp=off,http2=off,curl=off,{}=off", level, kTelemetryTarget));
}

// The layer goes to the subscriber and the guards to OptlState, which gives the two separate
// lifetimes.
struct FileLayerParts {
  std::shared_ptr<FileLayer> layer;
  std::unique_ptr<WriterGuard> log_guard, trace_guard;
};

base::Result<FileLayerParts, OptlError> build_file_layer(const OptlBuilder& b, const logging::Filter& filter) {
  extend_file_layer_resources(b.attributes);
  if (!b.directory) return base::fail(error("directory must be set"));
  if (!b.file_name) return base::fail(error("file name must be set"));
  // The recipient key is checked before a directory or file is created, so a bad key leaves
  // nothing on disk.
  if (auto key = check_recipient_key(log_recipient_public_key()); !key) return base::fail(error(key.error().text()));
  std::error_code ec;
  // The error_code overload reports failure without throwing; the opens below decide whether the
  // layer can be built.
  std::filesystem::create_directories(*b.directory, ec);
  auto log_file = open_for_append(*b.directory / (*b.file_name + ".log"));
  auto trace_file = open_for_append(*b.directory / (*b.file_name + ".trace"));
  // Both files are needed: if either open fails the whole layer fails, before a writer is started
  // for the other.
  if (!log_file || !trace_file) return base::fail(error("initializing rolling file appender failed"));
  auto log_writer = std::make_shared<NonBlockingWriter>(std::move(*log_file), settings::kWriterQueueLines, nullptr,
                                                        std::nullopt, DropSource::LogFile);
  auto trace_writer = std::make_shared<NonBlockingWriter>(std::move(*trace_file), settings::kWriterQueueLines, nullptr,
                                                          std::nullopt, DropSource::TraceFile);
  FileLayerParts parts;
  parts.layer = std::make_shared<FileLayer>(log_writer, trace_writer, filter);
  parts.log_guard = std::make_unique<WriterGuard>(log_writer);
  parts.trace_guard = std::make_unique<WriterGuard>(trace_writer);
  return parts;
}

struct EventLogParts {
  std::shared_ptr<legacy::EventLogLayer> layer;
  std::unique_ptr<WriterGuard> guard;
};

base::Result<EventLogParts, OptlError> build_event_log_layer(const OptlBuilder& b) {
  if (!b.directory) return base::fail(error("directory must be set"));
  // The name is fixed, so runs sharing a directory append to the same file, unlike the .log and
  // .trace files, whose names carry a start stamp and session id.
  const auto path = *b.directory / "event-log";
  set_event_log_path(path);
  auto file = open_for_append(path);
  if (!file) return base::fail(error(base::os_error_text(file.error())));
  // This writer also gets the event log's shared lock and its path, where the log and trace
  // writers get nullptr and nullopt.
  auto writer = std::make_shared<NonBlockingWriter>(std::move(*file), settings::kWriterQueueLines,
                                                    &event_log_file_lock(), path, DropSource::EventLog);
  set_event_log_writer(writer);
  EventLogParts parts;
  parts.layer = std::make_shared<legacy::EventLogLayer>(writer, b.level);
  parts.guard = std::make_unique<WriterGuard>(writer);
  return parts;
}

// Reload functions hold the slot weakly: a gone subscriber fails the reload.
template <class Core>
std::function<base::Result<void, OptlError>(std::shared_ptr<Core>)> replace_function(
    std::weak_ptr<ReloadableSlot<Core>> slot) {
  return [slot](std::shared_ptr<Core> core) -> base::Result<void, OptlError> {
    // The locked pointer keeps the slot alive until the replacement is done, even if the
    // subscriber is released meanwhile.
    auto live = slot.lock();
    if (!live) return base::fail(OptlError{"the subscriber is gone"});
    live->replace(std::move(core));
    return {};
  };
}

}  // namespace

// Only the first two words of the description count: "Linux 6.1" gives sys_os "linux" and
// sys_version "6.1". With no description, or fewer than two words, both stay "undefined".
std::vector<Attribute> starting_attributes(std::string_view version, const std::optional<std::string>& description) {
  std::string os = "undefined", os_version = "undefined";
  if (description) {
    std::istringstream words(*description);
    std::string first, second;
    if (words >> first >> second) {
      for (auto& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      os = first;
      os_version = second;
    }
  }
  return {{"version", std::string(version)},
          {"session_id", session_id()},
          {"sys_arch", std::string("x86_64")},
          {"sys_os", os},
          {"sys_version", os_version}};
}

// An empty name gives nullopt. A name with an empty release gives one word and a trailing space,
// which starting_attributes then treats as undefined.
std::optional<std::string> os_description() {
  const auto system = platform::host_system();
  if (system.name.empty()) return std::nullopt;
  return fmt::format("{} {}", system.name, system.release);
}

// The match is exact and case-sensitive: "dev" turns the console on, "prod" or an unset variable
// leaves it off, and other valid text, "Dev" or an empty value included, is an error that stops
// start-up.
base::Result<bool, OptlError> console_from_app_env() {
  // A value that is not UTF-8 counts as unset: production.
  const char* value = std::getenv("APP_ENV");  // NOLINT(concurrency-mt-unsafe): read once, at start
  if (value == nullptr || !strict_json::is_valid_utf8(value)) return false;
  const std::string text = value;
  if (text == "dev") return true;
  if (text == "prod") return false;
  return base::fail(error(fmt::format("unsupported app env: '{}'", text)));
}

// Joins service name, start stamp and session id with underscores; build_file_layer appends ".log"
// and ".trace" to the result.
std::string base_file_name(std::string_view service_name, std::chrono::system_clock::time_point start) {
  const std::string stamp = file_name_stamp(start);
  return fmt::format("{}_{}_{}", service_name, stamp, session_id());
}

// Validates, builds the export pipelines, then adds the layers one by one. An error at any step
// returns before the subscriber is handed out, so a caller never gets a partial one.
base::Result<BuiltSubscriber, OptlError> build_subscriber(OptlBuilder b) {
  if (!b.endpoint) return base::fail(error("endpoint must be set"));
  if (!b.service_name) return base::fail(error("service name must be set"));
  const ResourceDescription resource{*b.service_name, b.attributes};
  // The pipelines come before the file layer, so an unusable endpoint fails before log files are
  // opened.
  auto pipelines = otlp::build_otlp_pipelines(*b.endpoint, build_otlp_resource(resource), *b.service_name);
  if (!pipelines) return std::unexpected(std::move(pipelines.error()));

  const std::string level = level_directive(b.level);
  BuiltSubscriber built;
  auto sub = std::make_shared<logging::Subscriber>();
  if (b.console)
    sub->add_layer(std::make_shared<ConsoleLayer>(), filter_of(fmt::format("{},{}=error", level, kTelemetryTarget)));
  // The telemetry target is off in the files, while the console above still shows its errors.
  const logging::Filter file_filter = filter_of(fmt::format("{},{}=off", level, kTelemetryTarget));
  auto file = build_file_layer(b, file_filter);
  if (!file) return std::unexpected(std::move(file.error()));
  sub->add_layer(file->layer, file_filter);
  // The core layers sit inside reloadable wrappers; their slots are what the reload functions
  // below exchange.
  auto traces = std::make_shared<OtlpTracesLayer>(pipelines->traces_layer);
  sub->add_layer(traces, otlp_filter(level));
  auto logs = std::make_shared<OtlpLogsLayer>(pipelines->logs_layer);
  sub->add_layer(logs, otlp_filter(level));
  built.state.guards.push_back(std::move(file->log_guard));
  built.state.guards.push_back(std::move(file->trace_guard));
  if (*b.service_name == kDesktopServiceName) {
    auto event_log = build_event_log_layer(b);
    if (!event_log) return std::unexpected(std::move(event_log.error()));
    // The layer sees info and more verbose whatever the level setting; it
    // picks client events and other events itself (EventLogLayer).
    const bool verbose = b.level.level && *b.level.level < logging::Level::Info;
    sub->add_layer(event_log->layer, filter_of(fmt::format("{},{}=off,{}=off", verbose ? level : "info",
                                                           kTelemetryTarget, kDropReportTarget)));
    built.state.guards.push_back(std::move(event_log->guard));
  }
  built.state.drop_reporter = std::make_unique<DropReporter>(b.drop_report_interval);
  built.subscriber = std::move(sub);
  built.state.endpoint = *b.endpoint;
  built.state.service_name = *b.service_name;
  // A reload reads endpoint, service name and resource back from the state to build replacement
  // pipelines, so they must describe the pipelines now in use.
  built.state.resource = resource;
  built.state.logger_provider = pipelines->logger_provider;
  built.state.tracer_provider = pipelines->tracer_provider;
  built.state.logs_reload = replace_function(logs->slot());
  built.state.traces_reload = replace_function(traces->slot());
  return built;
}

// Can succeed once per process; a second successful build aborts. A build that fails returns
// before the once flag is touched, so it may be tried again. The caller must keep the returned
// state, which owns the writer guards and the reload functions.
base::Result<OptlState, OptlError> build_optl_subscriber(const std::filesystem::path& log_folder,
                                                         std::string_view service_name, std::string_view version) {
  OptlBuilder b;
  b.level = level_setting();
  b.endpoint = endpoint_setting();
  b.service_name = std::string(service_name);
  b.attributes = starting_attributes(version, os_description());
  b.directory = log_folder;
  b.file_name = base_file_name(service_name, std::chrono::system_clock::now());
  b.file_layer = true;
  auto console = console_from_app_env();
  if (!console) return std::unexpected(std::move(console.error()));
  b.console = *console;
  auto built = build_subscriber(std::move(b));
  if (!built) return std::unexpected(std::move(built.error()));
  static std::once_flag installed;
  bool first = false;
  // The lambda runs for one caller only, and `first` is local, so with concurrent calls exactly
  // one sees true.
  std::call_once(installed, [&] { first = true; });
  if (!first) {
    std::fputs("failed to set global default subscriber\n", stderr);
    std::abort();
  }
  logging::set_default_subscriber(std::move(built->subscriber));
  // Comes after the default subscriber is set, so that anything it logs reaches the new layers.
  log_endpoint_override();
  return std::move(built->state);
}

}  // namespace optl
