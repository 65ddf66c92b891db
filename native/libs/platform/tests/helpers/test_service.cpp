// A service program for the tests of the simulated service control manager.
// Its first start argument says how it behaves:
//   (none)        StartPending, Running, then StopPending and Stopped on STOP
//   ignore-stop   answers STOP but never reports Stopped
//   exit-running  reports Running and ends without Stopped
//   linger        as (none), but its process stays after the Stopped report
//                 until it gets SIGUSR1 (at most a minute), then exits 0
// Every control its handler gets is appended to controls.txt in its working
// folder: "<control> <event type> <data bytes>".
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/backends.hpp"
#include "platform/guid.hpp"
#include "platform/service_dispatcher.hpp"
#include "platform/utf16.hpp"

namespace {

std::mutex mutex;
std::condition_variable stopped;
bool stop_requested = false;
bool linger = false;
platform::Handle status_handle{};

void report(platform::Dword state, platform::Dword accepted) {
  platform::ServiceStatus s;
  s.service_type = platform::kServiceWin32OwnProcess;
  s.current_state = state;
  s.controls_accepted = accepted;
  (void)platform::service_dispatcher()->set_service_status(status_handle, s);
}

platform::Dword handler(platform::Dword control, platform::Dword event_type, void* data, void*) {
  if (FILE* out = std::fopen("controls.txt", "a")) {
    unsigned length = 0;
    if (data) length = 20 + *reinterpret_cast<const std::uint32_t*>(static_cast<const char*>(data) + 16);
    std::fprintf(out, "%u %u %u\n", control, event_type, length);
    std::fclose(out);
  }
  if (control == platform::kServiceControlStop) {
    std::lock_guard lock(mutex);
    stop_requested = true;
    stopped.notify_all();
    return platform::kErrorSuccess;
  }
  if (control == platform::kServiceControlInterrogate || control == platform::kServiceControlPowerEvent)
    return platform::kErrorSuccess;
  return platform::kErrorCallNotImplemented;
}

void service_main(platform::Dword argc, char16_t** argv) {
  const std::string mode = argc > 1 ? platform::from_utf16_lossy(argv[1]) : "";
  linger = mode == "linger";
  auto registered = platform::service_dispatcher()->register_service_ctrl_handler_ex(argv[0], &handler, nullptr);
  if (!registered) return;
  status_handle = *registered;
  // Lid switch changes reach the handler as power controls.
  const auto lid = *platform::parse_guid("{BA3E0F4D-B817-4094-A2D1-D56379E6A0F3}");
  (void)platform::power()->register_power_setting_notification(status_handle, lid,
                                                               platform::kDeviceNotifyServiceHandle);
  report(platform::kServiceStartPending, 0);
  report(platform::kServiceRunning, platform::kServiceAcceptStop);
  if (mode == "exit-running") ::_exit(3);
  std::unique_lock lock(mutex);
  stopped.wait(lock, [] { return stop_requested; });
  report(platform::kServiceStopPending, 0);
  if (mode == "ignore-stop") {
    stopped.wait(lock, [] { return false; });
  }
  report(platform::kServiceStopped, 0);
}

}  // namespace

int main() {
  // Blocked before any thread starts, so only the wait below takes it.
  sigset_t release;
  sigemptyset(&release);
  sigaddset(&release, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &release, nullptr);
  auto done = platform::service_dispatcher()->start_service_ctrl_dispatcher({{u"TestService", &service_main}});
  if (!done) {
    std::fprintf(stderr, "dispatcher: %s\n", platform::display(done.error()).c_str());
    return 1;
  }
  if (linger) {
    const timespec most{60, 0};
    sigtimedwait(&release, nullptr, &most);
  }
  return 0;
}
