// The records the logging stack drops (a full OTLP batch queue, a full file
// writer queue, a line a file writer could not write, what a shutdown could
// not send in time), counted per queue for the whole process and reported as
// one WARN event at most once per interval with the counts since the report
// before. OTLP exports that timed out or were cancelled are counted apart:
// the collector may have received them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace optl {

// The report's target: kept out of the event-log file.
inline constexpr std::string_view kDropReportTarget = "optl::dropped_records";

enum class DropSource { OtlpLogs, OtlpSpans, LogFile, TraceFile, EventLog };

// Counts `n` dropped records of `source`, except on a thread that is
// writing the report: its own dropped records are not counted.
void count_drops(DropSource source, std::uint64_t n = 1);
// Counts `n` records of an OTLP queue whose export timed out or was
// cancelled: sent, but not confirmed by the collector.
void count_not_confirmed(DropSource source, std::uint64_t n);
// True while this thread writes the report or a text of the folder's state.
bool reporting_drops_here();
// True while this thread writes the report of the counts.
bool reporting_drop_counts_here();

struct DropCounts {
  std::uint64_t otlp_logs = 0;
  std::uint64_t otlp_spans = 0;
  std::uint64_t log_file = 0;
  std::uint64_t trace_file = 0;
  std::uint64_t event_log = 0;
  std::uint64_t otlp_logs_not_confirmed = 0;
  std::uint64_t otlp_spans_not_confirmed = 0;
  bool any() const {
    return otlp_logs + otlp_spans + log_file + trace_file + event_log + otlp_logs_not_confirmed +
               otlp_spans_not_confirmed >
           0;
  }
  bool operator==(const DropCounts&) const = default;
};
// The counts since the last take, which start again at zero.
DropCounts take_drop_counts();
// The report's counts as one line on standard error ("log records dropped:
// otlp_logs=N ..."), for a report its file could not take.
void report_drops_to_standard_error(const DropCounts& counts);

// The folder of the log files cannot be written (`file`: "log_file",
// "trace_file" or "event_log", `err`: the system's text), or can be again:
// one line on standard error and one event of the drop report's target.
// Their records, when they cannot be written, are not counted.
void report_folder_unwritable(std::string_view file, std::string_view err);
void report_folder_writable();

// Writes the WARN event "log records dropped" (fields `otlp_logs`,
// `otlp_spans`, `log_file`, `trace_file`, `event_log`,
// `otlp_logs_not_confirmed`, `otlp_spans_not_confirmed`) at the end of every
// interval that had drops, and when it stops, whatever the interval, if
// there were drops since the last report.
class DropReporter {
 public:
  explicit DropReporter(std::chrono::milliseconds interval);
  ~DropReporter();
  DropReporter(const DropReporter&) = delete;
  DropReporter& operator=(const DropReporter&) = delete;

  // Writes the last report and ends the thread: the counts of that report,
  // none when there were no drops to report (or it had stopped before).
  std::optional<DropCounts> stop();

 private:
  void run();

  const std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::optional<DropCounts> last_counts_;  // of the report at the stop
  std::thread thread_;
};

}  // namespace optl
