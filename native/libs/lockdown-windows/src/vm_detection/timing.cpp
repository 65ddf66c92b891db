/*
 * Judges from time stamp counter behaviour whether a hypervisor sits beneath the process.
 * run_timing_test first rules out binary translation and picks a latency limit from the Hyper-V
 * state. While pinned to a core, it then checks the counter's frequency and compares its rate
 * under two workloads. If that settles nothing, it times CPUID many times and reduces the samples
 * to one latency. A test that cannot be carried out reports no detection.
 */
#include "lockdown_windows/vm_detection/timing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "lockdown_windows/vm_detection/cpu.hpp"
#include "lockdown_windows/vm_detection/processor.hpp"
#include "logging/log.hpp"
#include "platform/backends.hpp"

namespace lockdown_windows::vm_detection {

namespace {

constexpr const char* kTimingTarget = "lockdown_windows::vm_detection::x86_64::timing";
constexpr std::size_t kSamples = 1000;

// Being volatile, the sink forces the workloads' reads and writes to happen, so the compiler
// cannot drop the measured loops.
thread_local volatile std::uint64_t t_sink = 0;

// Mixed from addresses of this program's stack and data, finished with one
// xorshift64* step: differs from run to run, predictable by nobody in advance.
std::uint64_t next_random() {
  thread_local std::uint64_t state = 0;
  if (state == 0) {
    int local = 0;
    state = reinterpret_cast<std::uintptr_t>(&local) ^ (reinterpret_cast<std::uintptr_t>(&state) << 17) ^
            reinterpret_cast<std::uintptr_t>(&next_random) ^ platform::processor()->rdtsc();
    // An xorshift state of zero would stay zero forever, so a nonzero constant replaces it.
    if (state == 0) state = 0x9E3779B97F4A7C15ull;
  }
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 0x2545F4914F6CDD1Dull;
}

// Expects ascending values and k of at least 1, since an even k reads index k / 2 - 1. For k = 4
// it averages indices 1 and 2.
std::uint64_t median_of_first(const std::vector<std::uint64_t>& sorted, std::size_t k) {
  if (k % 2 == 1) return sorted[k / 2];
  return (sorted[k / 2 - 1] + sorted[k / 2]) / 2;
}

}  // namespace

void rdtsc_workload(platform::Processor& cpu) { t_sink = t_sink ^ cpu.rdtsc(); }

void plain_workload(platform::Processor&) {
  volatile std::uint64_t a = 0x5DEECE66Dull, b = 0xB5026F5AA96619E9ull;
  t_sink = t_sink ^ (a ^ b);
}

// Returns counter ticks per unit of interrupt time, rounded down. The rate should barely depend on
// the workload, because a steady counter advances with time and not with the work done.
std::uint64_t measure_tsc_rate(std::uint64_t count, Workload workload) {
  auto cpu = platform::processor();
  auto time_start = cpu->query_interrupt_time();
  auto tsc_start = cpu->rdtsc();
  for (std::uint64_t i = 0; i < count; ++i) workload(*cpu);
  auto time_end = cpu->query_interrupt_time();
  auto tsc_end = cpu->rdtsc();
  // If the clock has not advanced there is no rate to compute, and this also avoids a division by
  // zero.
  if (time_end <= time_start) return 0;
  return (tsc_end - tsc_start) / (time_end - time_start);
}

std::vector<std::uint64_t> collect_vmexit_samples() {
  auto cpu = platform::processor();
  std::vector<std::uint64_t> samples(kSamples, 0);
  cpu->sleep(1);
  // Untimed warm-up rounds run the same instructions, so that first-use costs stay out of the
  // samples.
  for (int i = 0; i < 128; ++i) {
    cpu->lfence();
    (void)cpu->rdtsc();
    (void)cpu->cpuid(0, 0);
    (void)cpu->rdtsc();
    cpu->lfence();
  }
  for (auto& sample : samples) {
    // The fences keep neighbouring work from overlapping the timed CPUID, which normally traps to
    // a hypervisor if one is present.
    cpu->lfence();
    auto t0 = cpu->rdtsc();
    (void)cpu->cpuid(0, 0);
    auto t1 = cpu->rdtsc();
    cpu->lfence();
    sample = t1 - t0;
  }
  return samples;
}

// Estimates the typical undisturbed latency. Interrupts and similar delays push samples upward, so
// it sorts them, keeps the cluster below the first large gap and averages that without its
// extremes. Up to four samples give the smallest one, and no samples give 0.
std::uint64_t timing_sample_statistics(std::vector<std::uint64_t> samples) {
  const auto n = samples.size();
  if (n == 0) return 0;
  if (n == 1) return samples[0];
  std::sort(samples.begin(), samples.end());
  if (n <= 4) return samples[0];
  std::vector<std::uint64_t> gaps(n - 1);
  for (std::size_t i = 0; i + 1 < n; ++i) gaps[i] = samples[i + 1] - samples[i];
  auto sorted_gaps = gaps;
  auto middle = sorted_gaps.begin() + static_cast<std::ptrdiff_t>((n - 1) / 2);
  std::nth_element(sorted_gaps.begin(), middle, sorted_gaps.end());
  // A gap counts as large at five times the median gap, capped at 50: a median of 4 gives 20, a
  // median of 30 gives 50.
  auto threshold = static_cast<std::uint64_t>(std::min(std::ceil(5.0 * static_cast<double>(*middle)), 50.0));
  auto fallback = std::min(std::max<std::size_t>(n / 10, 1), n);
  std::size_t k = fallback;
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    if (gaps[i] >= threshold) {
      k = i + 1;
      break;
    }
  }
  k = std::min(k, n);
  // A cluster under 5% of the samples is too small to trust, so the lowest tenth is used. With
  // 1000 samples and a median gap of 0, the first gap already meets the threshold, k becomes 1 and
  // is raised to 100.
  if (static_cast<double>(k) / static_cast<double>(n) < 0.05) k = fallback;
  if (k < 10) return median_of_first(samples, k);
  // Drops a tenth at either end: for k = 100, indices 10 to 89 are averaged. The added 0.5 makes
  // the final conversion round to nearest.
  auto trim = k / 10;
  double sum = 0;
  for (std::size_t i = trim; i < k - trim; ++i) sum += static_cast<double>(samples[i]);
  double mean = sum / static_cast<double>(k - 2 * trim) + 0.5;
  if (mean >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(mean);
}

// Both bounds are inclusive and low must not exceed high. Draws at or above the largest usable
// multiple of the range are repeated, as a bare modulo would favour the smaller results.
std::uint64_t random_in_range(std::uint64_t low, std::uint64_t high) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  auto range = high - low + 1;
  if (range == 0) return next_random();  // the whole 64-bit range
  auto limit = kMax - kMax % range;
  std::uint64_t value = 0;
  do value = next_random();
  while (value >= limit);
  return low + value % range;
}

// Written as a negated range test so that NaN, which fails both comparisons, also counts as
// implausible.
bool tsc_frequency_implausible(double mhz) { return !(mhz >= 800.0 && mhz < 7000.0); }

double base_clock_margin_mhz() {
  auto cpu = platform::processor();
  if (cpu->cpuid(0x80000000, 0).eax < 0x80000007) {
    HV_INFO(kTimingTarget, "TIMER: CPU does not support APM");
    return 650;
  }
  if ((cpu->cpuid(0x80000007, 0).edx >> 8) & 1) {
    HV_DEBUG(kTimingTarget, "TIMER: CPU supports invariant TSC");
    return 250;
  }
  HV_INFO(kTimingTarget, "TIMER: CPU does not support invariant TSC");
  return 650;
}

bool latency_is_virtual(std::uint64_t latency, std::uint64_t limit) { return latency >= limit || latency < 21; }

namespace {

// What the test found while the thread was pinned.
struct Pinned {
  enum class Kind { CannotRun, Virtual, Measured } kind;
  std::uint64_t rdtsc_difference = 0;
};

// Pins the thread and checks the counter's rate; the guard is released on
// return, before the RDTSC verdict.
Pinned pinned_checks() {
  constexpr Pinned kCannotRun{Pinned::Kind::CannotRun};
  constexpr Pinned kVirtual{Pinned::Kind::Virtual};
  auto guard = pin_to_core(0);
  if (!guard) return kCannotRun;
  auto cpu = platform::processor();
  if (cpu->cpuid(0x80000000, 0).eax < 0x80000001 || !((cpu->cpuid(0x80000001, 0).edx >> 27) & 1)) {
    HV_WARN(kTimingTarget, "TIMER: Cannot run timer test without rdtscp");
    return kCannotRun;
  }
  if (cpu->get_active_processor_count(platform::kAllProcessorGroups) == 0) return kCannotRun;
  auto mhz = measure_tsc_mhz();
  if (!mhz) return kCannotRun;
  HV_DEBUG(kTimingTarget, fmt::format("TIMER: Current CPU base speed -> {} MHz", *mhz));
  if (tsc_frequency_implausible(*mhz)) {
    HV_ERROR(kTimingTarget, "TIMER: TSC is spoofed");
    return kVirtual;
  }
  // A processor absent from the table skips the base clock comparison but still goes through the
  // rate measurement.
  if (auto entry = lookup_cpu_entry(); !entry) {
    HV_WARN(kTimingTarget, fmt::format("TIMER: CPU not found in table: {}", processor_vendor()));
  } else {
    HV_DEBUG(kTimingTarget, fmt::format("TIMER: CPU specs: {}", debug_text(*entry)));
    auto base = entry->base_clock_mhz;
    if (base == 0) {
      HV_INFO(kTimingTarget, "TIMER: Base clock speed not available", {"cpu_spec", debug_text(*entry)});
    } else if (base < 800) {
      HV_WARN(kTimingTarget, "TIMER: RDTSC is likely intercepted", {"cpu_spec", debug_text(*entry)});
      return kVirtual;
    } else {
      HV_DEBUG(kTimingTarget, fmt::format("TIMER: Processor's true base speed -> {} MHz", base));
      // With a base clock of 3000 and a margin of 250, a measured 2750 MHz or less counts as
      // virtual; with the wider margin of 650 the bound is 2350.
      if (base - base_clock_margin_mhz() >= *mhz) return kVirtual;
    }
  }
  // Random round counts make the length of the loops vary between runs.
  auto rdtsc_rounds = random_in_range(30'000'000, 40'000'000);
  auto plain_rounds = random_in_range(300'000'000, 400'000'000);
  auto r1 = measure_tsc_rate(rdtsc_rounds, rdtsc_workload);
  auto r2 = measure_tsc_rate(plain_rounds, plain_workload);
  // The subtraction follows the larger rate because the values are unsigned and would otherwise
  // wrap.
  auto d = r1 > r2 ? r1 - r2 : r2 - r1;
  HV_INFO(kTimingTarget, fmt::format("TIMER: RDTSC -> {}, QIT -> {}, Ratio: {}", r1, r2, d));
  return {Pinned::Kind::Measured, d};
}

}  // namespace

bool run_timing_test() {
  if (check_translator()) {
    HV_INFO(kTimingTarget, "TIMER: Running inside a binary translation layer");
    return false;
  }
  std::uint64_t limit = 800;
  switch (hyperv_state()) {
    case HyperVState::Virtual: return true;
    case HyperVState::Native:
      HV_DEBUG(kTimingTarget, "TIMER: Hyper-V running in native mode (Type 1)");
      // Under a native Hyper-V host CPUID still traps, so a higher latency is tolerated: 1200
      // passes here but is virtual against the default 800.
      limit = 3500;
      break;
    case HyperVState::Absent: break;
  }
  auto pinned = pinned_checks();
  if (pinned.kind == Pinned::Kind::CannotRun) return false;
  if (pinned.kind == Pinned::Kind::Virtual) return true;
  if (pinned.rdtsc_difference > 100) {
    HV_WARN(kTimingTarget, "TIMER: An hypervisor has been detected intercepting RDTSC");
    return true;
  }
  auto latency = timing_sample_statistics(collect_vmexit_samples());
  HV_INFO(kTimingTarget, fmt::format("TIMER: VMEXIT latency -> {}", latency));
  return latency_is_virtual(latency, limit);
}

}  // namespace lockdown_windows::vm_detection
