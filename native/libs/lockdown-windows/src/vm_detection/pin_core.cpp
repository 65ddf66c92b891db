/*
 * Ties the calling thread to one core and undoes that when a guard object dies. pin_to_core saves
 * the old affinity, sets a one-core mask and passes the saved mask to a CoreAffinityGuard, whose
 * destructor puts it back. Failures are logged and give an empty optional, so a caller has to test
 * the result and keep the guard alive for as long as the pinning matters.
 */
#include <utility>

#include "lockdown_windows/util.hpp"
#include "lockdown_windows/vm_detection/timing.hpp"
#include "logging/log.hpp"
#include "platform/backends.hpp"

namespace lockdown_windows::vm_detection {

namespace {

constexpr const char* kPinCoreTarget = "lockdown_windows::vm_detection::x86_64::util::pin_core";

void close_thread_handle(platform::Handle thread) {
  // The calling thread's pseudo handle needs no closing.
  if (thread != platform::kCurrentThreadPseudoHandle)
    util::log_winapi_error_in_drop(platform::handles()->close_handle(thread));
}

}  // namespace

// Zeroing the source's mask matters because pin_to_core moves a temporary guard into its optional;
// otherwise the temporary's destructor would undo the pinning at once.
CoreAffinityGuard::CoreAffinityGuard(CoreAffinityGuard&& other) noexcept
    : thread_(other.thread_),
      previous_mask_(std::exchange(other.previous_mask_, 0)),
      owns_handle_(std::exchange(other.owns_handle_, false)) {}

CoreAffinityGuard::~CoreAffinityGuard() {
  if (previous_mask_ != 0) {
    // The pseudo handle means whichever thread is running, so the guard has to die on the thread
    // that was pinned.
    auto reset = platform::processor()->set_thread_affinity(thread_, previous_mask_);
    if (!reset) HV_WARN(kPinCoreTarget, "failed to reset thread affinity", {"err", platform::display(reset.error())});
  }
  if (owns_handle_) close_thread_handle(thread_);
}

std::optional<CoreAffinityGuard> pin_to_core(unsigned core) {
  auto cpu = platform::processor();
  auto thread = platform::kCurrentThreadPseudoHandle;
  auto previous = cpu->query_thread_affinity(thread);
  if (!previous) {
    HV_WARN(kPinCoreTarget, "failed to query thread information", {"err", platform::display(previous.error())});
    close_thread_handle(thread);
    return std::nullopt;
  }
  // The modulo keeps the shift below 64, as a larger one would be undefined: core 70 sets bit 6.
  auto set = cpu->set_thread_affinity(thread, std::uint64_t{1} << (core % 64));
  if (set) return CoreAffinityGuard(thread, *previous, true);
  if (set.error().code() != platform::hresult_from_nt(platform::kStatusInvalidParameter)) {
    HV_WARN(kPinCoreTarget, "failed to set thread affinity", {"err", platform::display(set.error())});
    close_thread_handle(thread);
    return std::nullopt;
  }
  // An invalid-parameter error is the one failure that gets a second try, with a core taken from
  // the process's own mask.
  HV_DEBUG(kPinCoreTarget, "failed to set thread affinity, maybe process can't use the requested core",
           {"err", platform::display(set.error())});
  auto process = cpu->get_process_affinity_mask();
  if (!process) {
    HV_WARN(kPinCoreTarget, "failed to get process core affinity", {"err", platform::display(process.error())});
    close_thread_handle(thread);
    return std::nullopt;
  }
  if (process->process_mask == 0) {
    HV_WARN(kPinCoreTarget, "no process affinity found", {"system_affinity_mask", process->system_mask});
    close_thread_handle(thread);
    return std::nullopt;
  }
  // Isolates the lowest set bit: for mask 0b1100 the negation ends in 0100, and the AND leaves
  // 0b0100. The thread may thus end up on a core other than the requested one.
  auto lowest = process->process_mask & (~process->process_mask + 1);
  auto second = cpu->set_thread_affinity(thread, lowest);
  if (second) return CoreAffinityGuard(thread, *previous, true);
  HV_WARN(kPinCoreTarget, "failed to set thread affinity (second try)", {"err", platform::display(second.error())});
  close_thread_handle(thread);
  return std::nullopt;
}

}  // namespace lockdown_windows::vm_detection
