// Processor models with nominal base clock (MHz) and logical processor count.
// The Ultra table is complete; the other series hold the models the tests
// name and a few common ones, typed in from the makers' public data sheets.
#include <array>

#include "lockdown_windows/vm_detection/cpu.hpp"

namespace lockdown_windows::vm_detection {

namespace {

constexpr CpuEntry kUltra[] = {
    {"125H", 18, 1200},  {"185H", 22, 2300},  {"155U", 14, 1700}, {"288V", 8, 3300},  {"265K", 20, 3900},
    {"245KF", 14, 4200}, {"285K", 24, 3700},  {"268V", 8, 3300},  {"258V", 8, 2200},  {"135U", 14, 1600},
    {"135H", 18, 1700},  {"265KF", 20, 3900}, {"155H", 22, 1400}, {"125U", 14, 1300}, {"165H", 22, 1400},
    {"245K", 14, 4200},  {"165U", 14, 1700},
};

constexpr CpuEntry kISeries[] = {
    {"i5-10400", 12, 2900}, {"i9-11950H", 16, 2600}, {"i5-4402E", 4, 1600},  {"i3-10100", 8, 3600},
    {"i5-10500", 12, 3100}, {"i7-10700", 16, 2900},  {"i7-8700", 12, 3200},  {"i5-8250U", 8, 1600},
    {"i5-8500", 6, 3000},   {"i7-9700", 8, 3000},    {"i9-9900K", 16, 3600}, {"i5-1135G7", 8, 2400},
    {"i7-1165G7", 8, 2800}, {"i5-12400", 12, 2500},  {"i5-13400", 16, 2500}, {"i7-12700", 20, 2100},
};

constexpr CpuEntry kXeon[] = {
    {"D-1521", 8, 2400},  {"E-2276G", 12, 3800}, {"w5-3535X", 40, 3200}, {"E-2224", 4, 3400},
    {"E-2236", 12, 3400}, {"W-2245", 16, 3900},  {"W-2123", 8, 3600},
};

constexpr CpuEntry kRyzen[] = {
    {"7940hs", 16, 4000}, {"5625u", 12, 2300}, {"a4-5000", 4, 1500}, {"3600", 12, 3600},  {"3700x", 16, 3600},
    {"5600x", 12, 3700},  {"5800x", 16, 3800}, {"5900x", 24, 3700},  {"7950x", 32, 4500}, {"5500u", 12, 2100},
};

template <std::size_t N>
CpuTable make_table(const CpuEntry (&rows)[N]) {
  CpuTable table;
  for (const auto& row : rows) table.emplace(row.name, row);
  return table;
}

}  // namespace

const CpuTable& cpu_table(CpuSeries series) {
  static const std::array<CpuTable, 4> kTables = {make_table(kUltra), make_table(kISeries), make_table(kXeon),
                                                  make_table(kRyzen)};
  return kTables[static_cast<std::size_t>(series)];
}

}  // namespace lockdown_windows::vm_detection
