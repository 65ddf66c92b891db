// Non-blocking file writers: each line is queued and written by one
// background thread; a full queue drops new lines instead of waiting. A
// line the file does not take whole is lost and counted like a dropped
// one, and the next line starts a line of its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "optl/drops.hpp"
#include "platform/host_files.hpp"

namespace optl {

class NonBlockingWriter {
 public:
  // Owns the open `file` (appending). `file_lock`, when given,
  // is held around every write to the file, so that another handle can cut
  // the file safely.
  // With `reopen_path`, a file deleted or replaced under that path is
  // created again before the next write.
  // Lines it drops or cannot write count towards `drops` when given, except
  // the drop report's own (`reporting_drops_here()` when queued).
  NonBlockingWriter(platform::HostFile file, std::size_t capacity, std::mutex* file_lock = nullptr,
                    std::optional<std::filesystem::path> reopen_path = std::nullopt,
                    std::optional<DropSource> drops = std::nullopt);
  ~NonBlockingWriter();
  NonBlockingWriter(const NonBlockingWriter&) = delete;
  NonBlockingWriter& operator=(const NonBlockingWriter&) = delete;

  // Queues one piece of text; false when the queue was full (dropped) or the
  // writer has stopped.
  bool write(std::string text);
  // Waits until every line queued before the call is in the file (or the
  // writer has stopped).
  void flush();
  // Flushes and ends the thread; later writes are dropped.
  void stop();
  // Lines dropped or not written.
  std::size_t dropped() const;
  // Lines of the drop report (`reporting_drop_counts_here()` when queued)
  // dropped or not written.
  std::uint64_t lost_reports() const;

 private:
  struct Line {
    std::string text;
    bool counted;      // not a line of the drop report or the folder's state
    bool drop_report;  // a line of the report of the counts
  };
  // What one turn at the file did.
  struct Written {
    std::uint64_t lost = 0;          // counted lines not written
    std::uint64_t lost_reports = 0;  // report lines not written
  };

  void run();
  Written write_batch(const std::deque<Line>& batch);
  void write_line(const Line& line, std::optional<std::uint64_t>& end, Written& written);
  // The writer's state and the folder's after a line went in, or failed.
  void note_written(std::size_t length);
  void note_failure(std::size_t length, const std::error_code& error);
  platform::HostResult<void> reopen_if_gone();

  platform::HostFile file_;
  const std::size_t capacity_;
  std::mutex* file_lock_;
  std::optional<std::filesystem::path> reopen_path_;
  const std::optional<DropSource> drops_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<Line> queue_;
  std::size_t dropped_ = 0;
  std::uint64_t lost_reports_ = 0;
  // Only the thread's: a torn line is at the file's end; this file fails,
  // and the shortest line that failed since: it writes again when as many
  // bytes have gone in since its last failure (not a short line that fits
  // the last bytes of a full disk); the folder's mark it has seen, and the
  // bytes it has written since that mark and its own last failure.
  bool torn_ = false;
  bool failing_ = false;
  std::size_t failed_length_ = 0;
  std::size_t written_since_failure_ = 0;
  std::uint64_t seen_mark_ = 0;
  std::size_t written_since_mark_ = 0;
  std::uint64_t queued_ = 0;   // lines taken so far
  std::uint64_t written_ = 0;  // of them, lines written (or given up)
  bool stopping_ = false;
  bool finished_ = false;
  std::thread thread_;
};

// Flushes and stops a writer when it ends (the `guards` of OptlState).
class WriterGuard {
 public:
  explicit WriterGuard(std::shared_ptr<NonBlockingWriter> writer) : writer_(std::move(writer)) {}
  ~WriterGuard() { writer_->stop(); }
  WriterGuard(const WriterGuard&) = delete;
  WriterGuard& operator=(const WriterGuard&) = delete;
  NonBlockingWriter& writer() { return *writer_; }

 private:
  std::shared_ptr<NonBlockingWriter> writer_;
};

// The desktop program's event-log writer, while it runs: the upload after a
// panic flushes it before it reads the file.
void set_event_log_writer(std::weak_ptr<NonBlockingWriter> writer);
void flush_event_log_writer();

// Opens `path` for appending, creating it when missing (the user's alone; a
// link in its place is refused).
platform::HostResult<platform::HostFile> open_for_append(const std::filesystem::path& path);

}  // namespace optl
