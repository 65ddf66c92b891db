// bench-deps: platform
// bench-private-includes: native/libs/platform/src
// Enumerating the values of a large key on the simulated machine. Each
// RegEnumValueW is one machine call, as each RegQueryValueExW is: the floor
// of an enumeration of N values is N queries of a value by its name, measured
// at 1,000 and 10,000 values (a linear enumeration keeps its ratio to the
// floor at both sizes). And `hv-platform reg query` of 10,000 values as a
// process (one enumeration and two queries per value) beside its floor of
// three calls per value in this process.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "platform/backends.hpp"
#include "platform/reg_data.hpp"
#include "platform/sim/test_machine.hpp"
#include "platform/utf16.hpp"
#include "sim/service_link.hpp"

namespace {

using platform::Dword;
using platform::Hkey;

constexpr std::u16string_view kKeyPath = u"SOFTWARE\\Large";

// One machine per size, seeded once: a key of `count` DWORD values.
struct LargeKey {
  explicit LargeKey(int count) : count(count) {
    auto reg = platform::registry();
    auto key = reg->create_key(platform::kHkeyLocalMachine, kKeyPath, 0, platform::kKeyAllAccess);
    if (!key) std::abort();
    for (int i = 0; i < count; ++i)
      if (!reg->set_value(key->key, name(i), platform::kRegDword, platform::reg_data::dword(i))) std::abort();
    (void)reg->close_key(key->key);
  }
  static std::u16string name(int i) { return platform::to_utf16(fmt::format("value{}", i)); }

  platform::sim::TestMachine machine;
  int count;
};

LargeKey& large_key(int count) {
  static std::unique_ptr<LargeKey> current;
  if (!current || current->count != count) {
    current.reset();  // one machine installed at a time
    current = std::make_unique<LargeKey>(count);
  }
  return *current;
}

Hkey open_large_key() {
  auto key = platform::registry()->open_key(platform::kHkeyLocalMachine, kKeyPath, 0, platform::kKeyRead);
  if (!key) std::abort();
  return *key;
}

void enumerate_values(benchmark::State& state) {
  auto& large = large_key(static_cast<int>(state.range(0)));
  auto reg = platform::registry();
  for (auto _ : state) {
    Hkey key = open_large_key();
    int listed = 0;
    for (Dword i = 0;; ++i) {
      auto v = reg->enum_value(key, i);
      if (!v) break;
      ++listed;
    }
    (void)reg->close_key(key);
    if (listed != large.count) state.SkipWithError("not every value was listed");
  }
  state.SetItemsProcessed(state.iterations() * large.count);
}

void query_each_value(benchmark::State& state) {
  auto& large = large_key(static_cast<int>(state.range(0)));
  auto reg = platform::registry();
  for (auto _ : state) {
    Hkey key = open_large_key();
    for (int i = 0; i < large.count; ++i) {
      Dword size = 0;
      if (!reg->query_value(key, LargeKey::name(i), nullptr, nullptr, &size)) state.SkipWithError("query failed");
    }
    (void)reg->close_key(key);
  }
  state.SetItemsProcessed(state.iterations() * large.count);
}

void three_calls_per_value(benchmark::State& state) {
  auto& large = large_key(static_cast<int>(state.range(0)));
  auto reg = platform::registry();
  for (auto _ : state) {
    Hkey key = open_large_key();
    for (int i = 0; i < large.count; ++i)
      for (int call = 0; call < 3; ++call) {
        Dword size = 0;
        if (!reg->query_value(key, LargeKey::name(i), nullptr, nullptr, &size)) state.SkipWithError("query failed");
      }
    (void)reg->close_key(key);
  }
  state.SetItemsProcessed(state.iterations() * large.count);
}

void tool_query(benchmark::State& state) {
  auto& large = large_key(static_cast<int>(state.range(0)));
  const auto command = fmt::format("'{}' --machine '{}' reg query 'HKLM\\SOFTWARE\\Large' > /dev/null",
                                   platform::sim::service_manager_program().string(), large.machine.dir().string());
  for (auto _ : state)
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the benchmark runs on one thread
    if (std::system(command.c_str()) != 0) state.SkipWithError("reg query failed");
  state.SetItemsProcessed(state.iterations() * large.count);
}

// The machine of one size is made between the benchmarks of that size.
BENCHMARK(enumerate_values)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(query_each_value)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(enumerate_values)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(query_each_value)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(three_calls_per_value)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(tool_query)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void print(const char* what, const bench_support::FigureReporter& r, const std::string& a, const std::string& b) {
  auto x = r.time(a), y = r.time(b);
  auto ratio = r.ratio(a, b);
  if (!x || !y || !ratio) return;
  std::printf("%s: %.1f ms, floor %.1f ms; ratio %.2f\n", what, *x, *y, *ratio);
}

}  // namespace

int main(int argc, char** argv) {
  return bench_support::run_benchmarks(argc, argv, bench_support::Clock::Real, [](const auto& r) {
    print("RegEnumValueW over 1,000 values", r, "enumerate_values/1000/real_time", "query_each_value/1000/real_time");
    print("RegEnumValueW over 10,000 values", r, "enumerate_values/10000/real_time",
          "query_each_value/10000/real_time");
    print("hv-platform reg query of 10,000 values", r, "tool_query/10000/iterations:3/real_time",
          "three_calls_per_value/10000/iterations:3/real_time");
  });
}
