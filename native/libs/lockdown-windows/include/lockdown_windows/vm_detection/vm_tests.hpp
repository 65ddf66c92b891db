// The virtual-machine test set: named tests that answer true on a virtual
// machine. A caller runs them in the map's order and stops at the first true.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>

namespace lockdown_windows::vm_detection {

struct VmTest {
  std::string_view name;
  bool (*test)() = nullptr;
};

// A string hash with keys of its own, so that no two maps need iterate alike.
struct SeededHash {
  std::uint64_t key0 = 0;
  std::uint64_t key1 = 0;
  std::size_t operator()(std::string_view text) const;
};

using VmTests = std::unordered_map<std::string_view, VmTest, SeededHash>;

// The processor-specific tests, then the generic ones, in a map seeded anew on
// every call: its iteration order is unspecified.
VmTests vm_tests();

}  // namespace lockdown_windows::vm_detection
