#include "optl/writer.hpp"

#include <algorithm>
#include <string_view>

#include "base/os_error_text.hpp"

namespace optl {
namespace {

std::string_view file_name(const std::optional<DropSource>& source) {
  if (!source) return "file";
  switch (*source) {
    case DropSource::LogFile: return "log_file";
    case DropSource::TraceFile: return "trace_file";
    case DropSource::EventLog: return "event_log";
    default: return "file";
  }
}

// The writers that last failed: the folder is said to be unwritable when
// the first of them fails and writable again when the last one recovers.
// Said under the lock, so the two texts never cross.
std::mutex g_folder_mutex;
std::size_t g_failing_writers = 0;

}  // namespace

platform::HostResult<platform::HostFile> open_for_append(const std::filesystem::path& path) {
  return platform::HostFile::open(path, {platform::FileOpen::Append, /*refuse_links=*/true, /*owner_only=*/true});
}

NonBlockingWriter::NonBlockingWriter(platform::HostFile file, std::size_t capacity, std::mutex* file_lock,
                                     std::optional<std::filesystem::path> reopen_path, std::optional<DropSource> drops)
    : file_(std::move(file)),
      capacity_(capacity),
      file_lock_(file_lock),
      reopen_path_(std::move(reopen_path)),
      drops_(drops),
      thread_([this] { run(); }) {}

platform::HostResult<void> NonBlockingWriter::reopen_if_gone() {
  if (!reopen_path_) return {};
  if (file_.is_open()) {
    auto open_file = file_.information();
    auto named = platform::file_information(*reopen_path_);
    if (open_file && named && open_file->volume == named->volume && open_file->index == named->index) return {};
  }
  // The old handle's lines would be lost unseen: none go there.
  file_ = platform::HostFile();
  auto file = open_for_append(*reopen_path_);
  if (!file) return std::unexpected(file.error());  // the next batch tries again
  file_ = std::move(*file);
  torn_ = false;
  return {};
}

NonBlockingWriter::~NonBlockingWriter() { stop(); }

bool NonBlockingWriter::write(std::string text) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= capacity_) {
      // The drop report's own lines are not counted.
      if (reporting_drops_here()) return false;
      ++dropped_;
      if (drops_) count_drops(*drops_);
      return false;
    }
    queue_.push_back({std::move(text), !reporting_drops_here()});
    ++queued_;
  }
  wake_.notify_one();
  return true;
}

void NonBlockingWriter::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = queued_;
  drained_.wait(lock, [&] { return written_ >= target || finished_; });
}

void NonBlockingWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::size_t NonBlockingWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void NonBlockingWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty() && stopping_) break;
    std::deque<Line> batch;
    batch.swap(queue_);
    const std::uint64_t through = queued_;
    lock.unlock();
    const Written written = write_batch(batch);
    if (written.lost > 0 && drops_) count_drops(*drops_, written.lost);
    tell_folder_state(written);
    lock.lock();
    dropped_ += written.lost;
    written_ = through;
    drained_.notify_all();
  }
  finished_ = true;
  drained_.notify_all();
  if (failing_) {
    std::lock_guard folder(g_folder_mutex);
    --g_failing_writers;
  }
}

NonBlockingWriter::Written NonBlockingWriter::write_batch(const std::deque<Line>& batch) {
  std::unique_lock<std::mutex> file_guard;
  if (file_lock_ != nullptr) file_guard = std::unique_lock(*file_lock_);
  Written written;
  if (auto reopened = reopen_if_gone(); !reopened) {
    for (const auto& line : batch) written.lost += line.counted ? 1 : 0;
    note_failure(0, reopened.error(), written);
    return written;
  }
  // Where the file ends, to cut a torn line back; nobody else changes the
  // file while the lock is held.
  std::optional<std::uint64_t> end;
  if (auto info = file_.information()) end = info->size;
  for (const auto& line : batch) write_line(line, end, written);
  return written;
}

// A write that fails part-way leaves a torn line: it is cut back, or, when
// the file cannot be cut, the next line begins with a line feed, so that
// only this line is lost.
void NonBlockingWriter::write_line(const Line& line, std::optional<std::uint64_t>& end, Written& written) {
  const std::string text = torn_ ? "\n" + line.text : std::string();
  const std::string_view bytes = torn_ ? std::string_view(text) : std::string_view(line.text);
  auto result = file_.write_all(bytes);
  if (result) {
    torn_ = false;
    if (end) *end += bytes.size();
    written_since_failure_ += bytes.size();
    if (failing_ && written_since_failure_ >= failed_length_) {
      failing_ = false;
      written.changes.emplace_back(std::nullopt);
    }
    return;
  }
  written.lost += line.counted ? 1 : 0;
  note_failure(bytes.size(), result.error(), written);
  if (end && file_.set_end_of_file(*end)) return;
  torn_ = true;
  end.reset();
}

void NonBlockingWriter::note_failure(std::size_t length, const std::error_code& error, Written& written) {
  written_since_failure_ = 0;
  if (failing_) {
    failed_length_ = std::min(failed_length_, length);
    return;
  }
  failing_ = true;
  failed_length_ = length;
  written.changes.emplace_back(base::os_error_text(error));
}

void NonBlockingWriter::tell_folder_state(const Written& written) {
  if (written.changes.empty()) return;
  std::lock_guard folder(g_folder_mutex);
  for (const auto& change : written.changes) {
    if (change) {
      if (g_failing_writers++ == 0) report_folder_unwritable(file_name(drops_), *change);
    } else {
      if (--g_failing_writers == 0) report_folder_writable();
    }
  }
}

namespace {
std::mutex g_event_log_writer_mutex;
std::weak_ptr<NonBlockingWriter> g_event_log_writer;
}  // namespace

void set_event_log_writer(std::weak_ptr<NonBlockingWriter> writer) {
  std::lock_guard lock(g_event_log_writer_mutex);
  g_event_log_writer = std::move(writer);
}

void flush_event_log_writer() {
  std::shared_ptr<NonBlockingWriter> writer;
  {
    std::lock_guard lock(g_event_log_writer_mutex);
    writer = g_event_log_writer.lock();
  }
  if (writer) writer->flush();
}

}  // namespace optl
