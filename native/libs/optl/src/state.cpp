/*
 * Keeps the process-wide telemetry settings and carries out the shutdown of the export and the
 * file writers. The session id, level and endpoint are computed on first use and then stay fixed,
 * while the region table and the event-log path can be replaced under their mutexes. The endpoint
 * may be taken from the region table on that first use, so a later set_region_endpoints no longer
 * changes it. OptlState's destructor shuts the export down first and then flushes the writers on
 * both sides of the last drop report.
 */
#include "optl/state.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "base/uuid.hpp"
#include "logging/log.hpp"
#include "optl/drops.hpp"
#include "optl/otlp/endpoint.hpp"
#include "optl/otlp/pipelines.hpp"
#include "optl/settings.hpp"
#include "optl/writer.hpp"
#include "platform/random.hpp"
#include "strict_json/utf8.hpp"

namespace optl {
namespace {

constexpr std::string_view kStateTarget = "optl::optl_builder";

// The process's identity has no error to carry: without random bytes the
// program stops.
std::string new_uuid_v4() {
  base::UuidBytes b{};
  if (!platform::gen_random(b)) std::terminate();
  return base::uuid_text(base::uuid_v4(b));
}

// An unset variable and one that is not valid UTF-8 look the same to the caller: both give none.
std::optional<std::string> utf8_variable(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read once, at start
  if (value == nullptr || !strict_json::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::mutex g_regions_mutex;
std::vector<std::string> g_regions(settings::kRegionEndpoints.begin(), settings::kRegionEndpoints.end());

struct EndpointSetting {
  std::string endpoint;
  std::optional<std::string> override_value;
  bool override_valid = false;
};

const EndpointSetting& endpoint_value() {
  static const EndpointSetting value = [] {
    EndpointSetting s;
    s.override_value = utf8_variable("OPTL_ENDPOINT");
    s.override_valid = s.override_value && otlp::parse_endpoint(*s.override_value).has_value();
    // An override counts only when it parses. A rejected one stays in override_value, so that
    // log_endpoint_override can name it beside the default.
    s.endpoint = s.override_valid ? *s.override_value : region_endpoint(network_manager::Region::EU);
    return s;
  }();
  return value;
}

std::mutex g_event_log_mutex;
std::optional<std::filesystem::path> g_event_log_path;

// Shortest text that reads back to the same double, plain notation.
std::string plain_double(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // The longest fixed texts belong to the doubles nearest zero: a sign, "0." and about 324
  // decimals, some 327 characters. The largest double needs 309 digits, so the buffer holds
  // either.
  std::array<char, 400> buf{};
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  return std::string(buf.data(), r.ptr);
}

std::string scalar_text(const AttributeScalar& v, bool quote_strings) {
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) return quote_strings ? "\"" + x + "\"" : x;
        else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, double>) return plain_double(x);
        else return std::to_string(x);
      },
      v);
}

using Guards = std::vector<std::unique_ptr<WriterGuard>>;

void flush_writers(Guards& guards) {
  // Blocks on one writer after another; each flush covers the lines queued before its own call.
  for (auto& guard : guards) guard->writer().flush();
}

// Lines of the drop report that the files did not take, so far.
std::uint64_t lost_report_lines(Guards& guards) {
  std::uint64_t lost = 0;
  for (auto& guard : guards) lost += guard->writer().lost_reports();
  return lost;
}

}  // namespace

const std::string& session_id() {
  static const std::string id = new_uuid_v4();
  return id;
}

// Digits 0 to 5 run from off to trace, so "3" gives info; names match in any case. Empty text
// gives error, and unknown text, such as "7" or "verbose", gives info.
LevelSetting parse_level_setting(std::string_view text) {
  using logging::Level;
  static constexpr std::array<std::optional<Level>, 6> kByDigit = {std::nullopt, Level::Error, Level::Warn,
                                                                   Level::Info,  Level::Debug, Level::Trace};
  if (text.empty()) return {Level::Error};
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return {kByDigit[text[0] - '0']};
  std::string lower(text);
  // The unsigned char parameter keeps bytes above 127 from reaching tolower as negative values,
  // which is undefined behaviour.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "off") return {std::nullopt};
  if (lower == "error") return {Level::Error};
  if (lower == "warn") return {Level::Warn};
  if (lower == "info") return {Level::Info};
  if (lower == "debug") return {Level::Debug};
  if (lower == "trace") return {Level::Trace};
  return {Level::Info};
}

LevelSetting level_setting() {
  static const LevelSetting value = [] {
    auto text = utf8_variable("LOG_LEVEL_FILTER");
    // Unset means info, but a variable that is set and empty reaches the parser as empty text and
    // means error.
    return parse_level_setting(text ? *text : "info");
  }();
  return value;
}

std::string region_endpoint(network_manager::Region region) {
  std::lock_guard lock(g_regions_mutex);
  // The region's numeric value is the index, and at throws when it is out of range. The caller
  // gets a copy, since the table may be replaced once the lock is released.
  return g_regions.at(static_cast<std::size_t>(region));
}

void set_region_endpoints(std::vector<std::string> endpoints) {
  std::lock_guard lock(g_regions_mutex);
  // Regions index the table by position, so a list of another length is ignored and the old table
  // stays.
  if (endpoints.size() == g_regions.size()) g_regions = std::move(endpoints);
}

const std::string& endpoint_setting() { return endpoint_value().endpoint; }

void log_endpoint_override() {
  static std::once_flag once;
  // However often this is called, the override is reported at most once per process.
  std::call_once(once, [] {
    const auto& s = endpoint_value();
    if (!s.override_value) return;
    if (s.override_valid) {
      HV_WARN(kStateTarget, "collector endpoint overridden by the environment", {"variable", "OPTL_ENDPOINT"},
              {"endpoint", *s.override_value});
    } else {
      HV_WARN(kStateTarget, "invalid collector endpoint in the environment, using the default",
              {"variable", "OPTL_ENDPOINT"}, {"endpoint", *s.override_value}, {"default", s.endpoint});
    }
  });
}

std::optional<std::filesystem::path> event_log_path() {
  std::lock_guard lock(g_event_log_mutex);
  return g_event_log_path;
}

void set_event_log_path(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(g_event_log_mutex);
  g_event_log_path = std::move(path);
}

std::mutex& event_log_file_lock() {
  static std::mutex lock;
  return lock;
}

// Strings are quoted inside a list but bare on their own: a list of the string a and the number 1
// gives ["a",1], while the string a alone gives a.
std::string attribute_text(const AttributeValue& value) {
  if (const auto* list = std::get_if<std::vector<AttributeScalar>>(&value)) {
    std::string out = "[";
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (i > 0) out += ',';
      out += scalar_text((*list)[i], true);
    }
    return out + "]";
  }
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // Lists have returned above; this branch is there because the visitor must compile for
        // every alternative.
        if constexpr (std::is_same_v<T, std::vector<AttributeScalar>>) return {};
        else return scalar_text(AttributeScalar(x), false);
      },
      value);
}

std::vector<Attribute> build_otlp_resource(const ResourceDescription& description) {
  std::vector<Attribute> out = {
      {"telemetry.sdk.language", std::string("cpp")},
      {"telemetry.sdk.name", std::string("optl")},
      {"telemetry.sdk.version", std::string("1.0.0")},
      {"service.name", description.service_name},
  };
  // A key already present has its value replaced in place, so keys stay unique, the last duplicate
  // wins, and a description can override even service.name.
  for (const auto& a : description.attributes) {
    auto it = std::find_if(out.begin(), out.end(), [&](const Attribute& o) { return o.key == a.key; });
    if (it != out.end()) it->value = a.value;
    else out.push_back(a);
  }
  return out;
}

OptlState::OptlState() = default;
// The export is flushed while the process still runs, not at the static
// destruction of the subscriber that holds the providers too.
OptlState::~OptlState() {
  otlp::shutdown_together(logger_provider.get(), tracer_provider.get());
  // The last report follows everything the export and the writers lost;
  // the writers stop after it, with its line. With the export shut down,
  // its file is its only way out: when the file does not take it, its
  // counts go to standard error as well.
  flush_writers(guards);
  // Counted after a flush, so earlier losses are already in it. If it is 2 here and 3 after the
  // second flush, a writer lost a line of the last report, and the counts go to standard error.
  const std::uint64_t lost_before = lost_report_lines(guards);
  const std::optional<DropCounts> last = drop_reporter ? drop_reporter->stop() : std::nullopt;
  drop_reporter.reset();
  flush_writers(guards);
  if (last && lost_report_lines(guards) > lost_before) report_drops_to_standard_error(*last);
}

OptlState::OptlState(OptlState&&) noexcept = default;
OptlState& OptlState::operator=(OptlState&&) noexcept = default;

}  // namespace optl
