// The logging package's process values (session id, level setting, endpoint
// setting, the path of the event-log file), the resource description of the
// OTLP export and the logging state a program keeps after its build.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/report.hpp"
#include "logging/level.hpp"
#include "network_manager/service.hpp"

namespace optl {

namespace otlp {
class LoggerProvider;
class TracerProvider;
class LogsCoreLayer;
class TracesCoreLayer;
}  // namespace otlp
class WriterGuard;
class DropReporter;

// The random UUID v4 of this process, 36 lower-case characters.
const std::string& session_id();

// A level filter: a level, or off.
struct LevelSetting {
  std::optional<logging::Level> level;  // none: off
  bool operator==(const LevelSetting&) const = default;
};
// "0".."5" (off, error, warn, info, debug, trace), the names in any case,
// empty: error, anything else: info.
LevelSetting parse_level_setting(std::string_view text);
// LOG_LEVEL_FILTER, read once ("info" when unset or not UTF-8).
LevelSetting level_setting();

// The collector of a region, from the region table.
std::string region_endpoint(network_manager::Region region);
// Tests point the regions at their own collector (eu, us, staging, dev).
void set_region_endpoints(std::vector<std::string> endpoints);
// OPTL_ENDPOINT when set and UTF-8, else the eu endpoint; read once. An
// override is logged once at warn level by `log_endpoint_override`.
const std::string& endpoint_setting();
void log_endpoint_override();

// The path of the desktop program's event-log file, once its subscriber is
// built.
std::optional<std::filesystem::path> event_log_path();
void set_event_log_path(std::optional<std::filesystem::path> path);
// Held by the event-log writer around each write and by the uploads while
// they read or cut the file.
std::mutex& event_log_file_lock();

// An attribute value of the OTLP resource.
using AttributeScalar = std::variant<std::string, bool, std::int64_t, double>;
using AttributeValue = std::variant<std::string, bool, std::int64_t, double, std::vector<AttributeScalar>>;
// The value's text as it enters FileLayerResources ("42", "0.5", "[\"a\",1]").
std::string attribute_text(const AttributeValue& value);

struct Attribute {
  std::string key;
  AttributeValue value;
  bool operator==(const Attribute&) const = default;
};

struct ResourceDescription {
  std::string service_name;
  std::vector<Attribute> attributes;
};

// The OTLP resource: the exporter's defaults, service.name, then the list;
// a later key replaces an earlier one in place.
std::vector<Attribute> build_otlp_resource(const ResourceDescription& description);

// An error of the logging package: its display text.
struct OptlError {
  std::string message;
};
inline std::string display(const OptlError& e) { return e.message; }

// What a program keeps after `build_optl_subscriber`: what a reload of the
// OTLP export needs, and the handles that keep the file writers running.
struct OptlState {
  std::string endpoint;
  std::string service_name;
  ResourceDescription resource;
  std::vector<std::unique_ptr<WriterGuard>> guards;
  std::shared_ptr<otlp::LoggerProvider> logger_provider;
  std::shared_ptr<otlp::TracerProvider> tracer_provider;
  std::function<base::Result<void, OptlError>(std::shared_ptr<otlp::LogsCoreLayer>)> logs_reload;
  std::function<base::Result<void, OptlError>(std::shared_ptr<otlp::TracesCoreLayer>)> traces_reload;
  // Reports dropped records; it ends before the writers stop.
  std::unique_ptr<DropReporter> drop_reporter;

  OptlState();
  ~OptlState();
  OptlState(OptlState&&) noexcept;
  OptlState& operator=(OptlState&&) noexcept;
};

}  // namespace optl
