/*
 * Looks the processor up by its brand string in per-series tables of known models, and measures
 * the rate of its time stamp counter. lookup_cpu_entry() runs the chain: the maker from the vendor
 * leaf, the series from marks in the brand text, then the longest model name found in that series'
 * table. Each of these steps can end the chain with no result. measure_tsc_mhz() stands apart and
 * answers in MHz, the unit of the tables' base clock.
 */
#include "lockdown_windows/vm_detection/cpu.hpp"

#include <cctype>

#include <fmt/format.h>

#include "lockdown_windows/vm_detection/processor.hpp"
#include "logging/log.hpp"
#include "platform/backends.hpp"

namespace lockdown_windows::vm_detection {

namespace {

constexpr const char* kCpuTarget = "lockdown_windows::vm_detection::x86_64::util::cpu";

bool is_token_char(char c) {
  auto u = static_cast<unsigned char>(c);
  // The 0x80 bound keeps bytes beyond ASCII out whatever the locale, and isalnum needs a value in
  // unsigned char range.
  return u < 0x80 && (std::isalnum(u) || c == '-');
}

}  // namespace

std::string debug_text(const CpuEntry& e) {
  return fmt::format("CpuEntry {{ name: \"{}\", threads: {}, base_clock_mhz: {:.1f} }}", e.name, e.threads,
                     e.base_clock_mhz);
}

std::string_view display(CpuSeries series) {
  switch (series) {
    case CpuSeries::Ultra: return "Ultra";
    case CpuSeries::ISeries: return "I-Series";
    case CpuSeries::Xeon: return "Xeon";
    case CpuSeries::Ryzen: return "Ryzen";
  }
  return {};
}

std::string_view display(CpuMaker maker) { return maker == CpuMaker::Intel ? "Intel" : "AMD"; }

// CPUID leaf 0 returns the last four letters of the vendor name in ECX, low byte first: 0x6C65746E
// reads "ntel", the end of "GenuineIntel".
std::optional<CpuMaker> cpu_maker() {
  auto ecx = platform::processor()->cpuid(0, 0).ecx;
  std::string tail;
  for (int i = 0; i < 4; ++i) tail += static_cast<char>((ecx >> (8 * i)) & 0xFF);
  if (tail == "ntel" || tail == "otel") return CpuMaker::Intel;
  if (tail == "cAMD") return CpuMaker::Amd;
  return std::nullopt;
}

// The order of the tests matters. "Ultra" comes before the hyphen test because names such as
// "Ultra 7 155H" have none, and "i" comes before the Xeon letters: "i5-10400" gives ISeries, while
// "Xeon(R) CPU E-2224" has no small "i" and falls through to Xeon.
std::optional<CpuSeries> parse_cpu_series(std::string_view brand, CpuMaker maker) {
  auto has = [&](std::string_view chars) { return brand.find_first_of(chars) != std::string_view::npos; };
  if (!has("0123456789")) return std::nullopt;
  if (maker == CpuMaker::Amd) return CpuSeries::Ryzen;
  if (brand.find("Ultra") != std::string_view::npos) return CpuSeries::Ultra;
  if (!has("-")) return std::nullopt;
  if (has("i")) return CpuSeries::ISeries;
  if (has("DEWw")) return CpuSeries::Xeon;
  return std::nullopt;
}

// Tokens are runs of letters, digits and hyphens, and must equal a table key as a whole. "AMD
// Ryzen 5 5600X 6-Core" is lowered first, since that table's keys are lower case, and of its
// tokens only "5600x" is a key. Among several hits the longest name wins, and on a tie the later
// one.
std::optional<CpuEntry> find_cpu_entry(std::string_view brand, CpuMaker maker, const CpuTable& table) {
  std::string text(brand);
  if (maker == CpuMaker::Amd)
    for (auto& c : text)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const CpuEntry* best = nullptr;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_token_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_token_char(text[end])) ++end;
    std::string_view token(text.data() + i, end - i);
    if (token.size() <= 32) {
      auto it = table.find(token);
      if (it != table.end() && (!best || it->second.name.size() >= best->name.size())) best = &it->second;
    }
    i = end;
  }
  if (!best) return std::nullopt;
  return *best;
}

std::optional<CpuEntry> lookup_cpu_entry() {
  // Leaf 0x80000000 returns the highest extended leaf. The brand string fills 0x80000002 to
  // 0x80000004, so a lower answer means there is none to read.
  if (platform::processor()->cpuid(0x80000000, 0).eax < 0x80000004) return std::nullopt;
  auto brand = processor_brand();
  auto maker = cpu_maker();
  if (!maker) {
    HV_WARN(kCpuTarget, fmt::format("unknown CPU brand: {}", processor_vendor()));
    return std::nullopt;
  }
  HV_DEBUG(kCpuTarget, fmt::format("CPU name: {}", brand));
  HV_DEBUG(kCpuTarget, fmt::format("CPU brand: {}", display(*maker)));
  auto series = parse_cpu_series(brand, *maker);
  if (!series) return std::nullopt;
  HV_DEBUG(kCpuTarget, fmt::format("CPU series: {}", display(*series)));
  return find_cpu_entry(brand, *maker, cpu_table(*series));
}

std::optional<double> measure_tsc_mhz() {
  auto cpu = platform::processor();
  auto frequency = cpu->query_performance_frequency();
  if (!frequency) {
    HV_WARN(kCpuTarget, "failed to query performance frequency", {"err", platform::display(frequency.error())});
    return std::nullopt;
  }
  // Both clocks are read around the same sleep, and the performance counter supplies the elapsed
  // time. At a frequency of 10,000,000, a difference of 500,000 is 0.05 s, and 150,000,000 TSC
  // ticks in that time give 3000 MHz.
  auto tsc_start = cpu->rdtsc();
  auto counter_start = cpu->query_performance_counter().value_or(0);
  cpu->sleep(50);
  auto counter_end = cpu->query_performance_counter().value_or(0);
  auto tsc_end = cpu->rdtscp();
  double seconds = static_cast<double>(counter_end - counter_start) / static_cast<double>(*frequency);
  return static_cast<double>(tsc_end - tsc_start) / seconds / 1'000'000.0;
}

}  // namespace lockdown_windows::vm_detection
