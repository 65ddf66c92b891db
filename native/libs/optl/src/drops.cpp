#include "optl/drops.hpp"

#include <array>
#include <atomic>
#include <optional>

#include "logging/log.hpp"

namespace optl {
namespace {

std::array<std::atomic<std::uint64_t>, 5> g_counts{};
thread_local bool t_reporting = false;

void report(const DropCounts& counts) {
  t_reporting = true;
  HV_WARN(kDropReportTarget, "log records dropped", {"otlp_logs", counts.otlp_logs}, {"otlp_spans", counts.otlp_spans},
          {"log_file", counts.log_file}, {"trace_file", counts.trace_file}, {"event_log", counts.event_log});
  t_reporting = false;
}

}  // namespace

void count_drops(DropSource source, std::uint64_t n) {
  if (t_reporting || n == 0) return;
  g_counts[static_cast<std::size_t>(source)].fetch_add(n, std::memory_order_relaxed);
}

bool reporting_drops_here() { return t_reporting; }

DropCounts take_drop_counts() {
  auto take = [](DropSource s) { return g_counts[static_cast<std::size_t>(s)].exchange(0, std::memory_order_relaxed); };
  DropCounts c;
  c.otlp_logs = take(DropSource::OtlpLogs);
  c.otlp_spans = take(DropSource::OtlpSpans);
  c.log_file = take(DropSource::LogFile);
  c.trace_file = take(DropSource::TraceFile);
  c.event_log = take(DropSource::EventLog);
  return c;
}

DropReporter::DropReporter(std::chrono::milliseconds interval) : interval_(interval), thread_([this] { run(); }) {}

DropReporter::~DropReporter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void DropReporter::run() {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> last_report;
  std::unique_lock lock(mutex_);
  for (;;) {
    const bool stopped = wake_.wait_for(lock, interval_, [this] { return stopping_; });
    const auto now = Clock::now();
    if (!last_report || now - *last_report >= interval_) {
      const DropCounts counts = take_drop_counts();
      if (counts.any()) {
        last_report = now;
        lock.unlock();
        report(counts);
        lock.lock();
      }
    }
    if (stopped) break;
  }
}

}  // namespace optl
