/*
 * Holds the fixed names of services and regions and works out which address a service is reached
 * at. Lookups go from an enum value to its table row, and from a name back to the enum by a
 * search. server_uri prefers the service's environment variable and otherwise builds an https
 * address from the labels, while a separate call logs such overrides once per process.
 */
#include "network_manager/service.hpp"

#include <cstdlib>
#include <mutex>

#include "logging/log.hpp"
#include "network_manager/settings.hpp"
#include "strict_json/utf8.hpp"

namespace network_manager {
namespace {

struct ServiceRow {
  std::string_view name;
  std::string_view label;
  std::string_view variable;
};

// row() uses the enum's numeric value as the index with no bounds check, so the rows must stand in
// the order of the Service enumerators, and a new enumerator needs its row here.
constexpr std::array<ServiceRow, 5> kServiceRows = {{
    {"Assignment", "assignment", "ASSIGNMENT_GRPC_SERVER_URI"},
    {"Event", "event", "EVENT_GRPC_SERVER_URI"},
    {"Lockdown", "lockdown", "LOCKDOWN_GRPC_SERVER_URI"},
    {"IAM", "iam", "IAM_GRPC_SERVER_URI"},
    {"LIS", "lis", "LIS_GRPC_SERVER_URI"},
}};

struct RegionRow {
  std::string_view name;
  std::string_view label;
};

// Indexed by Region in the same way. The label becomes part of host names, also in
// oauth_token_url.
constexpr std::array<RegionRow, 4> kRegionRows = {{
    {"EU", "eu"},
    {"US", "us"},
    {"Staging", "staging"},
    {"Dev", "dev"},
}};

const ServiceRow& row(Service s) { return kServiceRows[static_cast<std::size_t>(s)]; }
const RegionRow& row(Region r) { return kRegionRows[static_cast<std::size_t>(r)]; }

}  // namespace

std::string_view name(Service service) { return row(service).name; }
std::string_view name(Region region) { return row(region).name; }
std::string_view label(Service service) { return row(service).label; }
std::string_view label(Region region) { return row(region).label; }
std::string_view address_variable(Service service) { return row(service).variable; }

// Matches the name exactly, case included, and not the label: "IAM" is found, "iam" gives nullopt.
std::optional<Service> service_from_name(std::string_view text) {
  for (auto s : kServices)
    if (name(s) == text) return s;
  return std::nullopt;
}

std::optional<Region> region_from_name(std::string_view text) {
  for (auto r : kRegions)
    if (name(r) == text) return r;
  return std::nullopt;
}

// For the IAM service in the EU region the host is "iam.api.eu." followed by the base domain.
std::string default_host(Service service, Region region) {
  std::string host(label(service));
  host += ".api.";
  host += label(region);
  host += '.';
  host += settings::kBaseDomain;
  return host;
}

// An override is taken whole, scheme and port included, and is not parsed here. Service and region
// are still the ones asked for, so only the address changes. A value that is not valid UTF-8 is
// passed over for the default.
ServerUri server_uri(Service service, Region region) {
  const std::string variable(address_variable(service));
  const char* value = std::getenv(variable.c_str());  // NOLINT(concurrency-mt-unsafe): nothing sets it while we run
  if (value != nullptr && strict_json::is_valid_utf8(value)) {
    return {value, service, region};
  }
  return {"https://" + default_host(service, region), service, region};
}

void log_address_overrides() {
  for (auto s : kServices) {
    const std::string variable(address_variable(s));
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing sets it while we run
    if (const char* value = std::getenv(variable.c_str()); value != nullptr) {
      HV_WARN("grpc::network_manager", "server address overridden by the environment", {"variable", variable},
              {"uri", std::string(value)});
    }
  }
}

void warn_about_address_overrides() {
  // Callers that arrive while the first is still logging wait for it; later calls do nothing.
  static std::once_flag once;
  std::call_once(once, log_address_overrides);
}

}  // namespace network_manager
