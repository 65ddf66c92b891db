/*
 * Counts lost log records per source in process-wide atomics and turns the counts into log records
 * at intervals. Taking the counts also zeroes them, so a loss is reported once. Thread-local flags
 * mark the records that the reports themselves write; a loss among those is not counted, since
 * otherwise a failing report would give rise to the next one. DropReporter's thread makes the
 * periodic report and a last one when it is stopped.
 */
#include "optl/drops.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "logging/log.hpp"

namespace optl {
namespace {

// Indexed by the value of DropSource, so the enumerators must stay within 0 to 4.
std::array<std::atomic<std::uint64_t>, 5> g_counts{};
std::array<std::atomic<std::uint64_t>, 5> g_not_confirmed{};
// Per thread, so the flags hold only where the record is made. A writer's background thread does
// not see them, which is why the answer has to be taken when a line is queued.
thread_local bool t_reporting = false;
thread_local bool t_reporting_counts = false;

// The records written in its scope are the report's own (`counts`: the
// report of the counts, not a text of the folder's state).
class ReportingScope {
 public:
  // The outer values are kept so that a nested scope gives them back at its end instead of
  // clearing them.
  explicit ReportingScope(bool counts = false) : outer_(t_reporting), outer_counts_(t_reporting_counts) {
    t_reporting = true;
    t_reporting_counts = counts;
  }
  ~ReportingScope() {
    t_reporting = outer_;
    t_reporting_counts = outer_counts_;
  }
  ReportingScope(const ReportingScope&) = delete;
  ReportingScope& operator=(const ReportingScope&) = delete;

 private:
  bool outer_;
  bool outer_counts_;
};

void report(const DropCounts& counts) {
  ReportingScope scope(/*counts=*/true);
  HV_WARN(kDropReportTarget, "log records dropped", {"otlp_logs", counts.otlp_logs}, {"otlp_spans", counts.otlp_spans},
          {"log_file", counts.log_file}, {"trace_file", counts.trace_file}, {"event_log", counts.event_log},
          {"otlp_logs_not_confirmed", counts.otlp_logs_not_confirmed},
          {"otlp_spans_not_confirmed", counts.otlp_spans_not_confirmed});
}

void to_standard_error(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

void count_drops(DropSource source, std::uint64_t n) {
  if (t_reporting || n == 0) return;
  g_counts[static_cast<std::size_t>(source)].fetch_add(n, std::memory_order_relaxed);
}

void count_not_confirmed(DropSource source, std::uint64_t n) {
  if (t_reporting || n == 0) return;
  g_not_confirmed[static_cast<std::size_t>(source)].fetch_add(n, std::memory_order_relaxed);
}

bool reporting_drops_here() { return t_reporting; }

bool reporting_drop_counts_here() { return t_reporting_counts; }

void report_drops_to_standard_error(const DropCounts& counts) {
  to_standard_error(
      fmt::format("log records dropped: otlp_logs={} otlp_spans={} log_file={} trace_file={} "
                  "event_log={} otlp_logs_not_confirmed={} otlp_spans_not_confirmed={}\n",
                  counts.otlp_logs, counts.otlp_spans, counts.log_file, counts.trace_file, counts.event_log,
                  counts.otlp_logs_not_confirmed, counts.otlp_spans_not_confirmed));
}

void report_folder_unwritable(std::string_view file, std::string_view err) {
  // Standard error comes first because it does not depend on the folder that has just failed.
  to_standard_error(fmt::format("log folder cannot be written ({}): {}\n", file, err));
  ReportingScope scope;
  HV_ERROR(kDropReportTarget, "log folder cannot be written", {"file", std::string(file)}, {"err", std::string(err)});
}

void report_folder_writable() {
  to_standard_error("log folder can be written again\n");
  ReportingScope scope;
  HV_WARN(kDropReportTarget, "log folder can be written again");
}

DropCounts take_drop_counts() {
  // exchange reads and zeroes in one step: with 7 counted, a drop arriving at the same moment is
  // either in this result as 8 or left as 1 for the next. The counters are taken one after
  // another, not as one snapshot.
  auto take = [](DropSource s) { return g_counts[static_cast<std::size_t>(s)].exchange(0, std::memory_order_relaxed); };
  DropCounts c;
  c.otlp_logs = take(DropSource::OtlpLogs);
  c.otlp_spans = take(DropSource::OtlpSpans);
  c.log_file = take(DropSource::LogFile);
  c.trace_file = take(DropSource::TraceFile);
  c.event_log = take(DropSource::EventLog);
  auto take_unconfirmed = [](DropSource s) {
    return g_not_confirmed[static_cast<std::size_t>(s)].exchange(0, std::memory_order_relaxed);
  };
  c.otlp_logs_not_confirmed = take_unconfirmed(DropSource::OtlpLogs);
  c.otlp_spans_not_confirmed = take_unconfirmed(DropSource::OtlpSpans);
  return c;
}

// The thread starts inside the initializer list, so every member that run() uses must be declared
// before thread_.
DropReporter::DropReporter(std::chrono::milliseconds interval) : interval_(interval), thread_([this] { run(); }) {}

DropReporter::~DropReporter() { (void)stop(); }

// After the join no other thread touches last_counts_, so it is read without the lock. A second
// call, such as the destructor's, finds nothing to join and returns nullopt.
std::optional<DropCounts> DropReporter::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  return std::exchange(last_counts_, std::nullopt);
}

void DropReporter::run() {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> last_report;
  std::unique_lock lock(mutex_);
  for (;;) {
    const bool stopped = wake_.wait_for(lock, interval_, [this] { return stopping_; });
    const auto now = Clock::now();
    // At the end whatever the interval: nothing reports them later.
    if (stopped || !last_report || now - *last_report >= interval_) {
      const DropCounts counts = take_drop_counts();
      if (counts.any()) {
        last_report = now;
        // Logging may take long, and stop() needs this mutex. If stop() comes in meanwhile, the
        // next wait_for sees stopping_ at once and one last turn takes what has been counted
        // since.
        lock.unlock();
        report(counts);
        lock.lock();
        // Set only by the final turn, and left empty when that turn had nothing to report.
        if (stopped) last_counts_ = counts;
      }
    }
    if (stopped) break;
  }
}

}  // namespace optl
