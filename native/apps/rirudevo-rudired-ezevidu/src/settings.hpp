// The names and version of the service program.
#pragma once

namespace service {

// The service's name with the service control manager.
inline constexpr const char* kServiceName = "HalvarinWindowsService";
inline constexpr char16_t kServiceNameUtf16[] = u"HalvarinWindowsService";
// The name and version its logs and telemetry carry.
inline constexpr const char* kLoggingServiceName = "rirudevo-rudired-ezevidu";
inline constexpr const char* kVersion = "1.2.45";

}  // namespace service
