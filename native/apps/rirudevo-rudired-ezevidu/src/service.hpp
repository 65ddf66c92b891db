// The spine of the service program: the process entry that hands the
// service to the dispatcher, the service entry the dispatcher calls, the
// service main with its status reports, the control handler and the panic
// hook.
#pragma once

#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "lifecycle/service_status.hpp"
#include "lifecycle/stop_channel.hpp"
#include "platform/types.hpp"

namespace service {

inline constexpr const char* kServiceTarget = "service::service";

// The process entry: 0, or 1 after the dispatcher's failure on standard error.
int service_program_main();

// The service entry point given to the dispatcher.
void service_entry(platform::Dword argc, char16_t** argv);

asio::awaitable<ServiceResult> service_main();

// The control handler's context: the stop channel's sender and the flag.
struct ControlContext {
  StopChannel::Sender stop_sender;
  StopFlag stop_flag;
};

// The HandlerEx callback.
platform::Dword handle_service_control(platform::Dword control, platform::Dword event_type, void* event_data,
                                       void* context);

// What a failed task or thread of the service reports: its payload and where.
struct PanicInfo {
  std::string payload;
  std::string info;
};
void service_panic_hook(const PanicInfo& panic);

}  // namespace service
