#include "lockdown_windows/service.hpp"

#include "lockdown_windows/util.hpp"
#include "platform/backends.hpp"
#include "platform/utf16.hpp"

namespace lockdown_windows::service {

namespace {

// A service-control handle, closed when it goes.
class ServiceHandle {
 public:
  explicit ServiceHandle(platform::Handle handle) : handle_(handle) {}
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  ~ServiceHandle() { util::log_winapi_error_in_drop(platform::service_control()->close_service_handle(handle_)); }
  platform::Handle get() const { return handle_; }

 private:
  platform::Handle handle_;
};

}  // namespace

std::string collapse_double_backslashes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') ++i;
  }
  return out;
}

std::expected<void, WindowsError> start_service_with_args(std::string_view name,
                                                          const std::vector<std::u16string>& arguments) {
  auto scm = platform::service_control();
  auto manager = scm->open_sc_manager(platform::kScManagerConnect);
  if (!manager) return std::unexpected(WindowsError::OpenServiceManagerError(platform::display(manager.error())));
  ServiceHandle manager_handle(*manager);
  auto service = scm->open_service(manager_handle.get(), platform::to_utf16(name), platform::kServiceStart);
  if (!service) return std::unexpected(WindowsError::OpenServiceError(platform::display(service.error())));
  ServiceHandle service_handle(*service);
  auto started = scm->start_service(service_handle.get(), arguments);
  if (!started) return std::unexpected(WindowsError::StartServiceError(platform::display(started.error())));
  return {};
}

}  // namespace lockdown_windows::service
