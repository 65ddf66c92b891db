/*
 * Gathers the detection checks into a map from display name to test, without running them. Each
 * call to vm_tests builds a new map whose hash gets fresh keys, so the hash values of the same
 * names change from one map to the next.
 */
#include "lockdown_windows/vm_detection/vm_tests.hpp"

#include <chrono>
#include <random>

#include "lockdown_windows/vm_detection/firmware.hpp"
#include "lockdown_windows/vm_detection/processor.hpp"
#include "lockdown_windows/vm_detection/timing.hpp"
#include "lockdown_windows/vm_detection/ud.hpp"

namespace lockdown_windows::vm_detection {

namespace {

constexpr VmTest kProcessorSpecific[] = {
    {"CPU Brand", check_brand_substrings},
    {"CPU Vendor", check_cpuid_vendor},
    {"Timer", run_timing_test},
};

constexpr VmTest kGeneric[] = {
    {"Undefined Instruction", probe_undefined_instruction},
    {"EDID", check_edid},
    {"Kernel Objects", check_kernel_objects},
    {"NVRAM", check_nvram},
};

// Shifts and odd multiplications spread a change in one input bit over the whole word; distinct
// inputs keep distinct results.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  x ^= x >> 33;
  return x;
}

// Per-thread random keys, advanced for every new map.
SeededHash next_hash() {
  thread_local std::uint64_t key0 = std::random_device{}() | (std::uint64_t{std::random_device{}()} << 32);
  thread_local std::uint64_t key1 =
      mix(key0 ^ static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  // Advancing the counter before mixing gives successive maps on a thread different first keys,
  // while key1 stays fixed for that thread.
  ++key0;
  return {mix(key0), key1};
}

}  // namespace

std::size_t SeededHash::operator()(std::string_view text) const {
  std::uint64_t h = key0;
  for (unsigned char c : text) h = mix(h ^ c ^ key1);
  // Adding the length makes the final step depend on it as well as on the characters.
  return static_cast<std::size_t>(mix(h + text.size()));
}

VmTests vm_tests() {
  VmTests tests(16, next_hash());
  for (const auto& t : kProcessorSpecific) tests.emplace(t.name, t);
  for (const auto& t : kGeneric) tests.emplace(t.name, t);
  return tests;
}

}  // namespace lockdown_windows::vm_detection
