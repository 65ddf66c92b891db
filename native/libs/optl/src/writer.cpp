#include "optl/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace optl {
namespace {

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed write loses the line; the emitter is not told
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int open_for_append(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  return fd < 0 ? -errno : fd;
}

NonBlockingWriter::NonBlockingWriter(int fd, std::size_t capacity, std::mutex* file_lock,
                                     std::optional<std::filesystem::path> reopen_path,
                                     std::optional<DropSource> drops)
    : fd_(fd),
      capacity_(capacity),
      file_lock_(file_lock),
      reopen_path_(std::move(reopen_path)),
      drops_(drops),
      thread_([this] { run(); }) {}

void NonBlockingWriter::reopen_if_gone() {
  if (!reopen_path_) return;
  struct stat open_file {}, named {};
  const bool same = fd_ >= 0 && ::fstat(fd_, &open_file) == 0 && ::stat(reopen_path_->c_str(), &named) == 0 &&
                    open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
  if (same) return;
  const int fd = open_for_append(*reopen_path_);
  if (fd < 0) return;  // the lines are lost; the next batch tries again
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

NonBlockingWriter::~NonBlockingWriter() {
  stop();
  if (fd_ >= 0) ::close(fd_);
}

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
      for (const auto& line : batch) write_all(fd_, line);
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
