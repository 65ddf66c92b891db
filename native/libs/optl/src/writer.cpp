#include "optl/writer.hpp"

#include <algorithm>
#include <atomic>
#include <string_view>
#include <utility>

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

// The folder's state, shared by its writers: found unwritable when a writer
// that was writing fails, writable again once any writer has written, since
// then (and since its own last failure), as many bytes as the shortest line
// that failed meanwhile. A writer that keeps failing by itself does not mark
// the folder again until it has written again itself, so one file that
// cannot grow while the others write gives one pair of texts, not one per
// line. Said under the lock, so the two texts never cross.
struct FolderState {
  std::mutex mutex;
  std::atomic<bool> unwritable{false};
  std::uint64_t mark = 0;          // times found unwritable
  std::size_t failed_length = 0;   // since the last mark
  std::size_t writers = 0;         // running; with none left the state is new
};

FolderState& folder() {
  static FolderState state;
  return state;
}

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
      thread_([this] { run(); }) {
  std::lock_guard lock(folder().mutex);
  ++folder().writers;
}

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
      if (reporting_drop_counts_here()) ++lost_reports_;
      if (reporting_drops_here()) return false;
      ++dropped_;
      if (drops_) count_drops(*drops_);
      return false;
    }
    queue_.push_back({std::move(text), !reporting_drops_here(), reporting_drop_counts_here()});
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

std::uint64_t NonBlockingWriter::lost_reports() const {
  std::lock_guard lock(mutex_);
  return lost_reports_;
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
    lock.lock();
    dropped_ += written.lost;
    lost_reports_ += written.lost_reports;
    written_ = through;
    drained_.notify_all();
  }
  finished_ = true;
  drained_.notify_all();
  lock.unlock();
  auto& state = folder();
  std::lock_guard folder_lock(state.mutex);
  if (--state.writers == 0) state.unwritable = false;
}

NonBlockingWriter::Written NonBlockingWriter::write_batch(const std::deque<Line>& batch) {
  std::unique_lock<std::mutex> file_guard;
  if (file_lock_ != nullptr) file_guard = std::unique_lock(*file_lock_);
  Written written;
  if (auto reopened = reopen_if_gone(); !reopened) {
    for (const auto& line : batch) {
      written.lost += line.counted ? 1 : 0;
      written.lost_reports += line.drop_report ? 1 : 0;
    }
    note_failure(0, reopened.error());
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
    note_written(bytes.size());
    return;
  }
  written.lost += line.counted ? 1 : 0;
  written.lost_reports += line.drop_report ? 1 : 0;
  note_failure(bytes.size(), result.error());
  if (end && file_.set_end_of_file(*end)) return;
  torn_ = true;
  end.reset();
}

void NonBlockingWriter::note_written(std::size_t length) {
  written_since_failure_ += length;
  if (failing_ && written_since_failure_ >= failed_length_) failing_ = false;
  auto& state = folder();
  if (!state.unwritable.load()) return;
  std::lock_guard folder_lock(state.mutex);
  if (!state.unwritable) return;
  if (seen_mark_ != state.mark) {
    seen_mark_ = state.mark;
    written_since_mark_ = 0;
  }
  written_since_mark_ += length;
  if (written_since_mark_ < state.failed_length) return;
  state.unwritable = false;
  report_folder_writable();
}

void NonBlockingWriter::note_failure(std::size_t length, const std::error_code& error) {
  const bool was_failing = std::exchange(failing_, true);
  written_since_failure_ = 0;
  failed_length_ = was_failing ? std::min(failed_length_, length) : length;
  auto& state = folder();
  std::lock_guard folder_lock(state.mutex);
  written_since_mark_ = 0;
  if (state.unwritable) {
    seen_mark_ = state.mark;
    state.failed_length = std::min(state.failed_length, length);
    return;
  }
  // Failing still, by its own count: the folder was found writable by
  // another writer meanwhile, and this file alone does not take lines.
  if (was_failing) return;
  state.unwritable = true;
  seen_mark_ = ++state.mark;
  state.failed_length = length;
  report_folder_unwritable(file_name(drops_), base::os_error_text(error));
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
