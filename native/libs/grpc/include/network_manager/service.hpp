// Server kinds, regions and the server address of a kind in a region.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace network_manager {

enum class Service { Assignment, Event, Lockdown, IAM, LIS };
inline constexpr std::array<Service, 5> kServices = {Service::Assignment, Service::Event, Service::Lockdown,
                                                     Service::IAM, Service::LIS};

enum class Region { EU, US, Staging, Dev };
inline constexpr std::array<Region, 4> kRegions = {Region::EU, Region::US, Region::Staging, Region::Dev};

// Text forms in serialized arguments: "Assignment", "IAM", "EU", "Staging".
std::string_view name(Service service);
std::string_view name(Region region);
std::optional<Service> service_from_name(std::string_view text);
std::optional<Region> region_from_name(std::string_view text);

// Labels, also the display forms: "assignment", "iam", "eu", "staging".
std::string_view label(Service service);
std::string_view label(Region region);
inline std::string display(Service service) { return std::string(label(service)); }
inline std::string display(Region region) { return std::string(label(region)); }

// The environment variable that overrides a kind's address
// ("ASSIGNMENT_GRPC_SERVER_URI").
std::string_view address_variable(Service service);

// "<service>.api.<region>.<base domain>"
std::string default_host(Service service, Region region);

struct ServerUri {
  std::string uri;
  Service service;
  Region region;
};

// The address variable when it is set to valid UTF-8 (used unchanged, even
// when empty), else "https://" and the default host. Read at every call.
ServerUri server_uri(Service service, Region region);

// Logs a warning for each address variable that is set.
void log_address_overrides();
// The same, once per process (at the first manager's creation).
void warn_about_address_overrides();

}  // namespace network_manager
