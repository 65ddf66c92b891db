// Processor models and their nominal base clocks, looked up by the model token
// of the brand text, and the measured rate of the time-stamp counter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lockdown_windows::vm_detection {

struct CpuEntry {
  std::string_view name;      // the model token, equal to its table key
  unsigned threads = 0;       // logical processors
  double base_clock_mhz = 0;  // 0: not known
  friend bool operator==(const CpuEntry&, const CpuEntry&) = default;
};
// CpuEntry { name: "155H", threads: 22, base_clock_mhz: 1400.0 }
std::string debug_text(const CpuEntry& entry);

enum class CpuSeries : std::uint8_t { Ultra = 0, ISeries = 1, Xeon = 2, Ryzen = 3 };
std::string_view display(CpuSeries series);

enum class CpuMaker : std::uint8_t { Intel, Amd };
std::string_view display(CpuMaker maker);

using CpuTable = std::unordered_map<std::string_view, CpuEntry>;
const CpuTable& cpu_table(CpuSeries series);

// Intel or AMD from the last four bytes of the leaf-0 vendor text (ECX).
std::optional<CpuMaker> cpu_maker();
std::optional<CpuSeries> parse_cpu_series(std::string_view brand, CpuMaker maker);
// The entry of the longest token of the brand that is a key (the later one of
// two as long).
std::optional<CpuEntry> find_cpu_entry(std::string_view brand, CpuMaker maker, const CpuTable& table);
// The entry of the processor this code runs on.
std::optional<CpuEntry> lookup_cpu_entry();

// The time-stamp counter's rate in MHz against the performance counter over
// 50 ms; nothing when the performance counter has no frequency.
std::optional<double> measure_tsc_mhz();

}  // namespace lockdown_windows::vm_detection
