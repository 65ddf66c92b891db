// The program's operator new, with each block's size kept before it so that
// the bytes held are known at every moment. Kept in a unit of its own, away
// from the code that allocates.
#include "peak_bytes.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr std::size_t kHeader = alignof(std::max_align_t);
std::atomic<std::size_t> g_held{0};
std::atomic<std::size_t> g_start{0};
std::atomic<std::size_t> g_peak{0};
std::atomic<bool> g_watching{false};

}  // namespace

void* operator new(std::size_t n) {
  auto* block = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (!block) throw std::bad_alloc();
  std::memcpy(block, &n, sizeof n);
  const std::size_t held = g_held.fetch_add(n, std::memory_order_relaxed) + n;
  if (g_watching.load(std::memory_order_relaxed)) {
    std::size_t peak = g_peak.load(std::memory_order_relaxed);
    while (held > peak && !g_peak.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
    }
  }
  return block + kHeader;
}

void operator delete(void* p) noexcept {
  if (!p) return;
  auto* block = static_cast<unsigned char*>(p) - kHeader;
  std::size_t n = 0;
  std::memcpy(&n, block, sizeof n);
  g_held.fetch_sub(n, std::memory_order_relaxed);
  std::free(block);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace plugin_io_test {

PeakBytes::PeakBytes() {
  g_start = g_held.load();
  g_peak = g_start.load();
  g_watching = true;
}

PeakBytes::~PeakBytes() { g_watching = false; }

std::size_t PeakBytes::peak() const { return g_peak.load() - g_start.load(); }

}  // namespace plugin_io_test
