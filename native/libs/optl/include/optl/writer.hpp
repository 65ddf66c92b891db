// Non-blocking file writers: each line is queued and written by one
// background thread; a full queue drops new lines instead of waiting.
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
  // Lines it drops count towards `drops` when given.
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
  std::size_t dropped() const;

 private:
  void run();
  void reopen_if_gone();

  platform::HostFile file_;
  const std::size_t capacity_;
  std::mutex* file_lock_;
  std::optional<std::filesystem::path> reopen_path_;
  const std::optional<DropSource> drops_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::string> queue_;
  std::size_t dropped_ = 0;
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
