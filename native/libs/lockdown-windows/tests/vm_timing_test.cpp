// The timing test: its statistic on recorded samples, the model tables, the
// thread pinning and whole runs on simulated processors.
#include <chrono>
#include <cmath>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "lockdown_windows/vm_detection/cpu.hpp"
#include "lockdown_windows/vm_detection/timing.hpp"
#include "logging/capture.hpp"
#include "platform/backends.hpp"
#include "platform/sim/processor_admin.hpp"
#include "platform/sim/test_machine.hpp"

namespace {

using namespace lockdown_windows::vm_detection;
namespace admin = platform::sim::admin;

// Gives count values from from upwards, step apart: range_of(0, 100, 100) is 0, 100 and so on up
// to 9900.
std::vector<std::uint64_t> range_of(std::uint64_t from, std::size_t count, std::uint64_t step = 1) {
  std::vector<std::uint64_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = from + i * step;
  return out;
}

// Appends without sorting, so the statistic has to order the samples itself.
std::vector<std::uint64_t> joined(std::vector<std::uint64_t> a, const std::vector<std::uint64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(TimingStatistic, RecordedSamples) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> samples;
    std::uint64_t expected;
  };
  // Trimming drops a tenth at both ends before the mean is taken. From 0 to 999 the fastest 100
  // are 0 to 99, which leaves 10 to 89 with the mean 49.5, rounded to 50. In the 5 % row the
  // fastest 100 are 100 to 129 and 1000 to 1069; without ten at each end the remaining 80 add up
  // to 64160, which gives 802. In the row with steps of 100, the ten fastest lose 0 and 900, and
  // 100 to 800 average 450.
  const std::vector<Case> cases = {
      {"none", {}, 0},
      {"one", {7}, 7},
      {"up to four: the smallest", {5, 3, 9, 1}, 1},
      {"a clear fastest cluster of 200", joined(std::vector<std::uint64_t>(200, 150), range_of(5000, 800)), 150},
      {"no gap reaches the threshold: fastest 10 %, trimmed", range_of(0, 1000), 50},
      {"equal samples", std::vector<std::uint64_t>(1000, 100), 100},
      {"a cluster under 5 %: the fastest 100 instead", joined(range_of(100, 30), range_of(1000, 970)), 802},
      {"the threshold is capped at 50", range_of(0, 100, 100), 450},
      {"small even cluster: integer mean of the middle two", joined({13, 10, 12, 11}, range_of(100, 16)), 11},
      {"small odd cluster: its middle", joined({10, 13, 11}, range_of(100, 17)), 11},
  };
  // The small clusters use the median instead: 10, 11, 12, 13 give (11 + 12) / 2 = 11 in integers,
  // and 10, 11, 13 give 11.
  for (const auto& c : cases) EXPECT_EQ(timing_sample_statistics(c.samples), c.expected) << c.what;
  // Adding just two of these values overflows 64 bits, so a plain sum would give a wrong mean; the
  // result must still be the value itself.
  std::vector<std::uint64_t> huge(20, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(timing_sample_statistics(huge), std::numeric_limits<std::uint64_t>::max());
}

// A plausible frequency is at least 800 and below 7000 MHz. A latency is virtual from the
// threshold upwards, and also at 20 cycles or less, which is too fast to be believed.
TEST(TimingDecisions, FrequencyLatencyAndRandomRounds) {
  EXPECT_TRUE(tsc_frequency_implausible(7000.0));
  EXPECT_TRUE(tsc_frequency_implausible(799.99));
  EXPECT_FALSE(tsc_frequency_implausible(800.0));
  EXPECT_FALSE(tsc_frequency_implausible(6999.9));
  // Comparisons with NaN are false, so a check for too low or too high would let it through; it
  // has to count as implausible.
  EXPECT_TRUE(tsc_frequency_implausible(std::nan("")));
  EXPECT_TRUE(latency_is_virtual(20, 800));
  EXPECT_FALSE(latency_is_virtual(21, 800));
  EXPECT_TRUE(latency_is_virtual(800, 800));
  EXPECT_FALSE(latency_is_virtual(3499, 3500));
  platform::sim::TestMachine tm;
  for (int i = 0; i < 1000; ++i) {
    // Both bounds belong to the range, so a range of a single number, as below, must give that
    // number.
    auto n = random_in_range(30'000'000, 40'000'000);
    ASSERT_GE(n, 30'000'000u);
    ASSERT_LE(n, 40'000'000u);
  }
  EXPECT_EQ(random_in_range(5, 5), 5u);
}

TEST(CpuModels, SeriesFromTheBrand) {
  struct Case {
    const char* brand;
    CpuMaker maker;
    std::optional<CpuSeries> series;
  };
  // Ultra takes precedence over an i5 number in the same brand. The E that ends i5-4402E does not
  // make it a Xeon, while E-2276G does count as one. Xeon Gold, Pentium and Athlon belong to no
  // series here and give nullopt.
  const Case cases[] = {
      {"Intel(R) Core(TM) Ultra 7 155H", CpuMaker::Intel, CpuSeries::Ultra},
      {"Intel(R) Core(TM) Ultra i5-10400 E", CpuMaker::Intel, CpuSeries::Ultra},
      {"Intel(R) Core(TM) i5-10400 CPU @ 2.90GHz", CpuMaker::Intel, CpuSeries::ISeries},
      {"Intel(R) Core(TM) i5-4402E CPU @ 1.60GHz", CpuMaker::Intel, CpuSeries::ISeries},
      {"Intel(R) Xeon(R) E-2276G CPU @ 3.80GHz", CpuMaker::Intel, CpuSeries::Xeon},
      {"Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz", CpuMaker::Intel, std::nullopt},
      {"Intel(R) Pentium(R) CPU", CpuMaker::Intel, std::nullopt},
      {"AMD Ryzen 7 7940HS w/ Radeon 780M Graphics", CpuMaker::Amd, CpuSeries::Ryzen},
      {"AMD Athlon", CpuMaker::Amd, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cpu_series(c.brand, c.maker), c.series) << c.brand;
}

TEST(CpuModels, EntriesByTheLongestTokenOfTheBrand) {
  auto intel =
      find_cpu_entry("Intel(R) Core(TM) i5-10400 CPU @ 2.90GHz", CpuMaker::Intel, cpu_table(CpuSeries::ISeries));
  ASSERT_TRUE(intel);
  // The clock is printed with one decimal even for a whole number, so the text shows 2900.0.
  EXPECT_EQ(debug_text(*intel), "CpuEntry { name: \"i5-10400\", threads: 12, base_clock_mhz: 2900.0 }");
  EXPECT_FALSE(find_cpu_entry("Intel(R) Core(TM) I5-10400", CpuMaker::Intel, cpu_table(CpuSeries::ISeries)));
  auto amd = find_cpu_entry("AMD Ryzen 7 7940HS w/ Radeon", CpuMaker::Amd, cpu_table(CpuSeries::Ryzen));
  ASSERT_TRUE(amd);
  EXPECT_EQ(amd->base_clock_mhz, 4000);
  EXPECT_EQ(cpu_table(CpuSeries::Ultra).size(), 17u);
  EXPECT_EQ(cpu_table(CpuSeries::Xeon).at("w5-3535X").threads, 40u);

  // This key is in the table and in the brand, yet the lookup below must fail, because a token of
  // 33 characters is too long to be tried.
  const std::string long_key(33, 'x');
  CpuTable table{
      {"abc", {"abc", 1, 1000}}, {"xyz", {"xyz", 2, 2000}}, {"ab", {"ab", 3, 3000}}, {long_key, {long_key, 4, 4000}}};
  // The brand is split at spaces, brackets and the @ sign, and the longest token with an entry
  // wins. Here xyz and abc are equally long and the result is abc, which stands later in the
  // brand; the shorter ab loses although it comes first.
  EXPECT_EQ(find_cpu_entry("ab xyz abc(ab)", CpuMaker::Intel, table)->name, "abc");
  EXPECT_EQ(find_cpu_entry("ab@xyz", CpuMaker::Intel, table)->name, "xyz");
  EXPECT_FALSE(find_cpu_entry(long_key + " nothing", CpuMaker::Intel, table));
}

TEST(CpuModels, TheSimulatedProcessorIsFoundAndMeasured) {
  platform::sim::TestMachine tm;
  auto entry = lookup_cpu_entry();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "i5-10400");
  // Both counters follow the monotonic clock: a thread preempted between a
  // counter read and its time-stamp read counts cycles beyond the counter's
  // window, at most in the ratio of the whole call to the 50 ms sleep.
  auto before = std::chrono::steady_clock::now();
  auto mhz = measure_tsc_mhz();
  // The length of the whole call sets the upper bound. If it took 60 ms, the limit would be 2900 *
  // 60 / 50 + 30 = 3510 MHz, while an undisturbed call stays near 2930.
  double call_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
  ASSERT_TRUE(mhz);
  EXPECT_GE(*mhz, 2900 - 30);
  EXPECT_LE(*mhz, 2900 * call_seconds / 0.050 + 30);
  // The margin is how far a measured clock may lie from the base clock in the table. It is 250 MHz
  // for this profile and 650 MHz for the changed one below.
  EXPECT_EQ(base_clock_margin_mhz(), 250);

  auto p = admin::physical_processor();
  p.vendor = "HygonGenuine";
  p.invariant_tsc = false;
  ASSERT_TRUE(admin::set_processor(tm.machine(), p));
  logging::LogCapture capture;
  // The vendor belongs to neither known maker, so there is no table to search and the lookup ends
  // without an entry.
  EXPECT_FALSE(lookup_cpu_entry());
  EXPECT_TRUE(capture->contains("unknown CPU brand: HygonGenuine"));
  EXPECT_EQ(base_clock_margin_mhz(), 650);
  tm.fail_next("processor", "QueryPerformanceFrequency", platform::kErrorAccessDenied);
  EXPECT_FALSE(measure_tsc_mhz());
}

TEST(PinToCore, PinsAndRestoresTheThreadsAffinity) {
  platform::sim::TestMachine tm;
  auto cpu = platform::processor();
  auto thread = platform::kCurrentThreadPseudoHandle;
  // Starts from processors 2 and 3, a mask that pinning to processor 0 would not produce, so a
  // missed restore shows up.
  ASSERT_TRUE(cpu->set_thread_affinity(thread, 0b1100));
  {
    // The guard owns the pinning: the old affinity comes back when it goes out of scope, so it
    // must live as long as the measurement it protects.
    auto guard = pin_to_core(0);
    ASSERT_TRUE(guard);
    EXPECT_EQ(*cpu->query_thread_affinity(thread), 1u);
  }
  EXPECT_EQ(*cpu->query_thread_affinity(thread), 0b1100u);

  // A processor the process may not use: the first one it may.
  tm.fail_next_hresult("processor", "NtSetInformationThread",
                       platform::hresult_from_nt(platform::kStatusInvalidParameter));
  {
    // One planned failure refuses processor 70. The second attempt goes through and takes the
    // lowest processor of the allowed mask, which is processor 0 and gives mask 1.
    auto guard = pin_to_core(70);
    ASSERT_TRUE(guard);
    EXPECT_EQ(*cpu->query_thread_affinity(thread), 1u);
  }
  logging::LogCapture capture;
  // Being denied access is not answered with a second try; that is kept for an invalid processor.
  tm.fail_next("processor", "NtSetInformationThread", platform::kErrorAccessDenied);
  EXPECT_FALSE(pin_to_core(0));
  EXPECT_TRUE(capture->contains("failed to set thread affinity"));
  tm.fail_next("processor", "NtQueryInformationThread", platform::kErrorAccessDenied);
  EXPECT_FALSE(pin_to_core(0));
  EXPECT_TRUE(capture->contains("failed to query thread information"));
  // Two failures in a row refuse the fallback as well, so no guard is returned.
  tm.fail_next_hresult("processor", "NtSetInformationThread",
                       platform::hresult_from_nt(platform::kStatusInvalidParameter), 2);
  EXPECT_FALSE(pin_to_core(0));
  EXPECT_TRUE(capture->contains("failed to set thread affinity (second try)"));
  // The three failed pins must leave the affinity as it was, and this also shows that the guard
  // from the fallback restored it.
  EXPECT_EQ(*cpu->query_thread_affinity(thread), 0b1100u);
}

TEST(TimingTest, CpuidLatencyOfPhysicalAndVirtualProcessors) {
  platform::sim::TestMachine tm;
  // 175 lies between the two limits of latency_is_virtual, 20 and 800, so the physical profile
  // passes.
  EXPECT_EQ(timing_sample_statistics(collect_vmexit_samples()), 175u);
  auto p = admin::physical_processor();
  // 1500 cycles for CPUID put the statistic above the threshold of 800.
  p.cpuid_cycles = 1500;
  ASSERT_TRUE(admin::set_processor(tm.machine(), p));
  EXPECT_TRUE(latency_is_virtual(timing_sample_statistics(collect_vmexit_samples()), 800));
}

TEST(TimingTest, APhysicalPcPassesTheWholeTest) {
  platform::sim::TestMachine tm;
  logging::LogCapture capture(logging::Level::Info);
  EXPECT_FALSE(run_timing_test());
  EXPECT_TRUE(capture->contains("TIMER: VMEXIT latency -> 175"));
}

TEST(TimingTest, VirtualMachinesAreCaught) {
  platform::sim::TestMachine tm;
  struct Case {
    const char* what;
    void (*change)(admin::ProcessorProfile&);
    const char* message;
  };
  // 500 MHz is below the plausible minimum of 800. 2600 MHz is plausible, but 300 below the
  // model's 2900 and so outside the margin of 250; this row names no message to look for. The last
  // row sets the hypervisor bit and leaves the root partition flag alone, which makes it a guest
  // and not a host.
  const Case cases[] = {
      {"a counter far too slow", [](admin::ProcessorProfile& p) { p.tsc_mhz = 500; }, "TIMER: TSC is spoofed"},
      {"slower than the model's base clock", [](admin::ProcessorProfile& p) { p.tsc_mhz = 2600; }, nullptr},
      {"a Hyper-V guest",
       [](admin::ProcessorProfile& p) {
         p.hypervisor_present = true;
         p.hypervisor_max_leaf = 0x4000000B;
       },
       "Hyper-V VM detected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = admin::physical_processor();
    c.change(p);
    ASSERT_TRUE(admin::set_processor(tm.machine(), p));
    logging::LogCapture capture;
    EXPECT_TRUE(run_timing_test());
    if (c.message) {
      EXPECT_TRUE(capture->contains(c.message));
    }
    EXPECT_FALSE(capture->contains("TIMER: VMEXIT latency -> 175"));
  }
  // Without RDTSCP, or under a translator, the test cannot tell.
  auto p = admin::physical_processor();
  p.rdtscp = false;
  ASSERT_TRUE(admin::set_processor(tm.machine(), p));
  EXPECT_FALSE(run_timing_test());
  // Starts again from the physical profile, so that RDTSCP is back and the translator alone
  // accounts for the false.
  p = admin::physical_processor();
  p.native_machine = platform::kImageFileMachineArm64;
  p.process_machine = platform::kImageFileMachineAmd64;
  ASSERT_TRUE(admin::set_processor(tm.machine(), p));
  EXPECT_FALSE(run_timing_test());
}

TEST(TimingTest, InterceptedRdtscIsCaught) {
  platform::sim::TestMachine tm;
  auto p = admin::physical_processor();
  // Each RDTSC now costs 1000 extra cycles, as if a hypervisor took over the instruction.
  p.rdtsc_exit_cycles = 1000;
  ASSERT_TRUE(admin::set_processor(tm.machine(), p));
  logging::LogCapture capture;
  EXPECT_TRUE(run_timing_test());
  EXPECT_TRUE(capture->contains("TIMER: An hypervisor has been detected intercepting RDTSC"));
}

// A busy machine takes the thread off its core between two reads: no time
// for the simulated processor, whose counter, QPC and interrupt time follow
// the thread's own CPU time and its Sleeps; the hypervisor's extra cycles
// stay in the counter all the same.
TEST(TimingTest, AThreadOffItsCoreLosesNoTimeAndKeepsTheInterceptsCycles) {
  platform::sim::TestMachine tm;
  auto p = admin::physical_processor();
  p.rdtsc_exit_cycles = 1000;
  ASSERT_TRUE(admin::set_processor(tm.machine(), p));
  auto cpu = platform::processor();
  constexpr std::uint64_t kReads = 100'000;
  constexpr std::uint64_t kAway = 5'000'000;  // 500 ms in 100 ns units
  const auto time_before = cpu->query_interrupt_time();
  const auto first = cpu->rdtsc();
  // The values are thrown away; what matters is the extra cycles each read leaves in the counter.
  for (std::uint64_t i = 0; i < kReads; ++i) (void)cpu->rdtsc();
  // This sleep bypasses the simulated processor and uses no CPU time, so it stands for a thread
  // that was taken off its core.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // off its core
  const auto time_after = cpu->query_interrupt_time();
  const auto last = cpu->rdtsc();
  // The thread was away for 5,000,000 units. Less than half of that may appear, which leaves 250
  // ms for the CPU time of the reads themselves.
  EXPECT_LT(time_after - time_before, kAway / 2);
  // The loop's reads and the final one come after first, hence kReads + 1: at least 100,001 * 1000
  // cycles.
  EXPECT_GE(last - first, (kReads + 1) * p.rdtsc_exit_cycles);
  // The processor's own Sleep is time for it.
  const auto counter_before = cpu->query_performance_counter();
  cpu->sleep(50);
  const auto counter_after = cpu->query_performance_counter();
  ASSERT_TRUE(counter_before && counter_after);
  // 50 ms must show up as at least 500,000 ticks, which is a counter of ten ticks per microsecond.
  EXPECT_GE(*counter_after - *counter_before, 500'000);
}

// A real measurement, for the record: its verdict depends on the host.
TEST(TimingTest, SmokeOnTheHostProcessor) {
  platform::sim::TestMachine tm;
  auto p = admin::physical_processor();
  // Takes the readings from the real processor, so the checks below ask for no particular speed or
  // latency, just a positive clock, a full set of samples and a successful pin.
  p.host = true;
  ASSERT_TRUE(admin::set_processor(tm.machine(), p));
  auto mhz = measure_tsc_mhz();
  ASSERT_TRUE(mhz);
  EXPECT_GT(*mhz, 0);
  EXPECT_EQ(collect_vmexit_samples().size(), 1000u);
  EXPECT_TRUE(pin_to_core(0).has_value());
}

}  // namespace
