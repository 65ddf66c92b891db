// The real processor: CPUID, the time-stamp counter, the monotonic clock as
// the performance counter and interrupt time, and the thread's CPU affinity.
#include "linux/host_processor.hpp"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

namespace platform::host {

namespace {

// Counts from an unspecified start and is not moved by changes of the wall clock: 2 s and 5 ns
// give 2,000,000,005. The performance counter and the interrupt time both derive from it, so they
// advance together.
std::uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Bit i stands for CPU i: CPUs 0 and 2 give 5. CPUs from 64 up do not fit in the mask and are left
// out.
std::uint64_t mask_of(const cpu_set_t& set) {
  std::uint64_t mask = 0;
  for (int i = 0; i < 64; ++i)
    if (CPU_ISSET(i, &set)) mask |= std::uint64_t{1} << i;
  return mask;
}

class HostProcessor final : public Processor {
 public:
  CpuidResult cpuid(Dword leaf, Dword subleaf) override {
    // On other architectures the result keeps its default values.
    CpuidResult r;
#if defined(__x86_64__) || defined(__i386__)
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
#else
    (void)leaf;
    (void)subleaf;
#endif
    return r;
  }

  std::uint64_t rdtsc() override {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    // Without a time-stamp counter instruction the clock stands in, so the rate here is one tick
    // per nanosecond.
    return monotonic_ns();
#endif
  }

  std::uint64_t rdtscp() override {
#if defined(__x86_64__) || defined(__i386__)
    // The instruction also delivers a processor-specific value, which the interface has no place
    // for; it is dropped.
    unsigned aux = 0;
    return __rdtscp(&aux);
#else
    return monotonic_ns();
#endif
  }

  void lfence() override {
#if defined(__x86_64__) || defined(__i386__)
    _mm_lfence();
#endif
  }

  // Must match the unit of query_performance_counter, which returns nanoseconds: a difference of
  // 5,000,000 divided by this is 0.005 s.
  OsResult<std::int64_t> query_performance_frequency() override { return 1'000'000'000; }
  OsResult<std::int64_t> query_performance_counter() override { return static_cast<std::int64_t>(monotonic_ns()); }
  // Interrupt time counts in units of 100 ns, so one second is 10,000,000.
  std::uint64_t query_interrupt_time() override { return monotonic_ns() / 100; }

  // The processor group is ignored: the count covers all online CPUs. A failed sysconf returns -1,
  // which becomes 0.
  Dword get_active_processor_count(std::uint16_t) override {
    auto n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<Dword>(n) : 0;
  }

  void sleep(Dword milliseconds) override { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

  OsResult<ProcessMachines> is_wow64_process2() override {
#if defined(__aarch64__)
    // Unknown as the first machine says that the process runs natively, not under WOW64; the
    // second names the host.
    return ProcessMachines{kImageFileMachineUnknown, kImageFileMachineArm64};
#else
    return ProcessMachines{kImageFileMachineUnknown, kImageFileMachineAmd64};
#endif
  }

  OsResult<std::uint16_t> process_machine_type_info() override {
#if defined(__aarch64__)
    return kImageFileMachineArm64;
#else
    return kImageFileMachineAmd64;
#endif
  }

  OsResult<std::uint64_t> query_thread_affinity(Handle thread) override {
    // Other handles are refused because the call below can only ask about pthread_self().
    if (thread != kCurrentThreadPseudoHandle) return std::unexpected(OsError(hresult_from_nt(kStatusInvalidParameter)));
    cpu_set_t set;
    CPU_ZERO(&set);
    if (pthread_getaffinity_np(pthread_self(), sizeof set, &set) != 0)
      return std::unexpected(OsError(hresult_from_nt(kStatusAccessDenied)));
    return mask_of(set);
  }

  OsResult<void> set_thread_affinity(Handle thread, std::uint64_t mask) override {
    // An empty mask would leave the thread no CPU to run on, so it is refused before the system
    // call.
    if (thread != kCurrentThreadPseudoHandle || mask == 0)
      return std::unexpected(OsError(hresult_from_nt(kStatusInvalidParameter)));
    cpu_set_t set;
    CPU_ZERO(&set);
    // The reverse of mask_of: 5 selects CPUs 0 and 2. CPUs from 64 up cannot be named, so a thread
    // that sets its mask gives them up.
    for (int i = 0; i < 64; ++i)
      if (mask & (std::uint64_t{1} << i)) CPU_SET(i, &set);
    // The kernel refuses a mask in which no CPU is usable, hence the invalid-parameter status.
    if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0)
      return std::unexpected(OsError(hresult_from_nt(kStatusInvalidParameter)));
    return {};
  }

  OsResult<ProcessAffinity> get_process_affinity_mask() override {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 selects the caller.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return os_fail(kErrorAccessDenied);
    auto mask = mask_of(set);
    // Both fields get the same mask, so neither shows CPUs that the caller may not use.
    return ProcessAffinity{mask, mask};
  }
};

}  // namespace

// The processor object holds no state of its own, so separate instances behave alike.
std::shared_ptr<Processor> make_host_processor() { return std::make_shared<HostProcessor>(); }

}  // namespace platform::host
