// System messages of the simulated machine: the English texts of the codes its
// facilities return. Unknown codes have no message, as on Windows.
#include <cstdint>
#include <string>

#include "platform/os_error.hpp"

namespace platform {

namespace {

struct SystemMessage {
  std::uint32_t code;
  const char* text;
};

constexpr SystemMessage kMessages[] = {
    {0x00000000, "The operation completed successfully."},
    {0x80004003, "Invalid pointer"},
    {0x80004005, "Unspecified error"},
    {0x8002000B, "Invalid index."},
    {0x800401F0, "CoInitialize has not been called."},
    {0x80070002, "The system cannot find the file specified."},
    {0x80070003, "The system cannot find the path specified."},
    {0x80070005, "Access is denied."},
    {0x80070006, "The handle is invalid."},
    {0x80070008, "Not enough memory resources are available to process this command."},
    {0x8007000D, "The data is invalid."},
    {0x80070015, "The device is not ready."},
    {0x8007001F, "A device attached to the system is not functioning."},
    {0x80070020, "The process cannot access the file because it is being used by another process."},
    {0x80070057, "The parameter is incorrect."},
    {0x8007006F, "The file name is too long."},
    {0x8007007A, "The data area passed to a system call is too small."},
    {0x8007007B, "The filename, directory name, or volume label syntax is incorrect."},
    {0x800700A1, "The specified path is invalid."},
    {0x800700C1, "%1 is not a valid Win32 application."},
    {0x800700EA, "More data is available."},
    {0x80070103, "No more data is available."},
    {0x8007041C, "The requested control is not valid for this service."},
    {0x80070420, "An instance of the service is already running."},
    {0x80070078, "This function is not supported on this system."},
    {0x8007041C, "The requested control is not valid for this service."},
    {0x8007041D, "The service did not respond to the start or control request in a timely fashion."},
    {0x80070425, "The service cannot accept control messages at this time."},
    {0x80070426, "The service has not been started."},
    {0x80070427, "The service process could not connect to the service controller."},
    {0x8007042A, "The service has returned a service-specific error code."},
    {0x8007042B, "The process terminated unexpectedly."},
    {0x8007043B, "The executable program that this service is configured to run in does not implement the service."},
    {0x80070422,
     "The service cannot be started, either because it is disabled or because it has no enabled devices associated "
     "with it."},
    {0x80070424, "The specified service does not exist as an installed service."},
    {0x80070425, "The service cannot accept control messages at this time."},
    {0x80070426, "The service has not been started."},
    {0x80070490, "Element not found."},
    {0x800703F0, "An attempt was made to reference a token that does not exist."},
    {0x800703FA, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {0x80070459, "No mapping for the Unicode character exists in the target multi-byte code page."},
    {0x80070522, "A required privilege is not held by the client."},
    {0x80070534, "No mapping between account names and security IDs was done."},
    {0x80070539, "The security ID structure is invalid."},
    {0x8007054F, "An internal error occurred."},
    {0x800706BA, "The RPC server is unavailable."},
    {0x88890004,
     "The audio endpoint device has been unplugged, or the audio hardware or associated hardware resources have been "
     "reconfigured, disabled, removed, or otherwise made unavailable for use."},
};

}  // namespace

std::string system_message(Hresult code) {
  for (const auto& m : kMessages)
    if (m.code == static_cast<std::uint32_t>(code)) return m.text;
  return {};
}

}  // namespace platform
