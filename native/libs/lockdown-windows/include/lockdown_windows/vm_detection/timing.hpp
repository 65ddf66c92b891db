// "Timer": the time-stamp counter timed against the system's clocks, and the
// latency of CPUID, which a hypervisor must intercept.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/processor.hpp"

namespace lockdown_windows::vm_detection {

// The calling thread pinned to one processor until the guard goes, when the
// thread's previous affinity comes back.
class CoreAffinityGuard {
 public:
  CoreAffinityGuard(platform::Handle thread, std::uint64_t previous_mask, bool owns_handle)
      : thread_(thread), previous_mask_(previous_mask), owns_handle_(owns_handle) {}
  CoreAffinityGuard(CoreAffinityGuard&& other) noexcept;
  CoreAffinityGuard& operator=(CoreAffinityGuard&&) = delete;
  CoreAffinityGuard(const CoreAffinityGuard&) = delete;
  ~CoreAffinityGuard();

  std::uint64_t previous_mask() const { return previous_mask_; }

 private:
  platform::Handle thread_;
  std::uint64_t previous_mask_ = 0;
  bool owns_handle_ = false;
};

std::optional<CoreAffinityGuard> pin_to_core(unsigned core);

bool run_timing_test();

using Workload = void (*)(platform::Processor&);
// Reads the counter; combines two constants. Both fold into a per-thread sink.
void rdtsc_workload(platform::Processor& cpu);
void plain_workload(platform::Processor& cpu);
// Counter ticks per 100 ns of interrupt time over `count` calls of `workload`.
std::uint64_t measure_tsc_rate(std::uint64_t count, Workload workload);
// 1000 counter differences across one CPUID each.
std::vector<std::uint64_t> collect_vmexit_samples();
// The robust latency estimate: the mean (or median) of the fastest cluster.
std::uint64_t timing_sample_statistics(std::vector<std::uint64_t> samples);
// An unpredictable count in [low, high] without modulo bias.
std::uint64_t random_in_range(std::uint64_t low, std::uint64_t high);

// The test's decisions on what it measured.
bool tsc_frequency_implausible(double mhz);
// Margin below the base clock: 250 MHz with an invariant counter, else 650.
double base_clock_margin_mhz();
bool latency_is_virtual(std::uint64_t latency, std::uint64_t limit);

}  // namespace lockdown_windows::vm_detection
