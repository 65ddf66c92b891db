#include "optl/writer.hpp"

namespace optl {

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

void NonBlockingWriter::reopen_if_gone() {
  if (!reopen_path_) return;
  if (file_.is_open()) {
    auto open_file = file_.information();
    auto named = platform::file_information(*reopen_path_);
    if (open_file && named && open_file->volume == named->volume && open_file->index == named->index) return;
  }
  auto file = open_for_append(*reopen_path_);
  if (!file) return;  // the lines are lost; the next batch tries again
  file_ = std::move(*file);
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
    queue_.push_back(std::move(text));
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
    std::deque<std::string> batch;
    batch.swap(queue_);
    const std::uint64_t through = queued_;
    lock.unlock();
    {
      std::unique_lock<std::mutex> file_guard;
      if (file_lock_ != nullptr) file_guard = std::unique_lock(*file_lock_);
      reopen_if_gone();
      // A failed write loses the line; the emitter is not told.
      for (const auto& line : batch) (void)file_.write_all(line);
    }
    lock.lock();
    written_ = through;
    drained_.notify_all();
  }
  finished_ = true;
  drained_.notify_all();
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
