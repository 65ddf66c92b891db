// A batch processor of the OTLP export: items are queued from any thread
// and exported in batches by one background thread, after a delay or when a
// batch is full. A full queue drops new items. Shutdown exports what is
// queued until its deadline, cancels an export still running then, drops
// what is left and ends the thread. Dropped items and those of failed
// batches are counted towards the drop report; those of an export that
// timed out or was cancelled are counted apart, as not confirmed.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "optl/drops.hpp"
#include "optl/settings.hpp"

namespace optl::otlp {

struct BatchSettings {
  std::size_t max_queue_size = 2048;
  std::size_t max_export_batch_size = 512;
  std::chrono::milliseconds scheduled_delay{1000};
  std::chrono::milliseconds export_timeout{30'000};
};
// The OpenTelemetry SDK's defaults: logs every 1 s, spans every 5 s.
inline BatchSettings log_batch_settings() { return {}; }
inline BatchSettings span_batch_settings() {
  return {2048, 512, std::chrono::milliseconds(5000), std::chrono::milliseconds(30'000)};
}

// What became of one export.
enum class ExportOutcome {
  Sent,          // the collector confirmed it
  Failed,        // not sent, or refused
  NotConfirmed,  // timed out or cancelled: the collector may have it
};

template <class Item>
class BatchProcessor {
 public:
  using Clock = std::chrono::steady_clock;
  // `export_batch` runs on the processor's thread.
  using ExportFn = std::function<ExportOutcome(std::vector<Item>&&, std::chrono::milliseconds timeout)>;
  // Ends the export in flight at once, and every later one (shutdown).
  using CancelFn = std::function<void()>;

  BatchProcessor(BatchSettings settings, ExportFn export_batch, CancelFn cancel = {},
                 std::optional<DropSource> drops = std::nullopt)
      : settings_(settings),
        export_(std::move(export_batch)),
        cancel_(std::move(cancel)),
        drops_(drops),
        thread_([this] { run(); }) {}
  ~BatchProcessor() { shutdown(); }
  BatchProcessor(const BatchProcessor&) = delete;
  BatchProcessor& operator=(const BatchProcessor&) = delete;

  // False when the item was dropped (queue full or shut down).
  bool push(Item item) {
    std::unique_lock lock(mutex_);
    if (stopping_ || queue_.size() >= settings_.max_queue_size) {
      lock.unlock();
      count_dropped(1);
      return false;
    }
    queue_.push_back(std::move(item));
    const bool full = queue_.size() >= settings_.max_export_batch_size;
    lock.unlock();
    if (full) wake_.notify_one();
    return true;
  }

  // Exports everything queued so far; false when an export failed.
  bool force_flush() {
    std::unique_lock lock(mutex_);
    if (!thread_.joinable() || stopping_) return false;
    const std::uint64_t ticket = ++flush_requested_;
    wake_.notify_one();
    done_.wait(lock, [&] { return flush_done_ >= ticket || stopping_; });
    return last_flush_ok_;
  }

  // Starts the shutdown: what is queued is exported until `deadline`.
  void begin_shutdown(Clock::time_point deadline) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      deadline_ = deadline;
    }
    wake_.notify_one();
  }

  // Shuts down by `deadline` (or the one of an earlier `begin_shutdown`):
  // an export still running then is cancelled, what is left is dropped.
  // False when already shut down.
  bool shutdown(Clock::time_point deadline) {
    begin_shutdown(deadline);
    std::unique_lock lock(mutex_);
    if (shut_down_) return false;
    shut_down_ = true;
    if (!done_.wait_until(lock, deadline_, [&] { return finished_; })) {
      lock.unlock();
      if (cancel_) cancel_();
    } else {
      lock.unlock();
    }
    if (thread_.joinable()) thread_.join();
    return true;
  }

  bool shutdown() { return shutdown(Clock::now() + settings::kExportShutdownTimeout); }

 private:
  void count_dropped(std::size_t n) {
    if (drops_) count_drops(*drops_, n);
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      const auto deadline = Clock::now() + settings_.scheduled_delay;
      wake_.wait_until(lock, deadline, [&] {
        return stopping_ || flush_requested_ > flush_done_ || queue_.size() >= settings_.max_export_batch_size;
      });
      const bool stop = stopping_;
      const std::uint64_t flush_ticket = flush_requested_;
      // A flush or a stop drains the whole queue; a tick one batch at a time.
      bool ok = true;
      do {
        auto timeout = settings_.export_timeout;
        if (stop) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
          if (left <= std::chrono::milliseconds::zero()) break;
          timeout = std::min(timeout, left);
        }
        std::vector<Item> batch;
        const std::size_t n = std::min(queue_.size(), settings_.max_export_batch_size);
        for (std::size_t i = 0; i < n; ++i) {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
        if (batch.empty()) break;
        lock.unlock();
        // A failed batch is lost like a dropped one.
        const ExportOutcome outcome = export_(std::move(batch), timeout);
        if (outcome == ExportOutcome::Failed) count_dropped(n);
        if (outcome == ExportOutcome::NotConfirmed && drops_) count_not_confirmed(*drops_, n);
        ok = outcome == ExportOutcome::Sent && ok;
        lock.lock();
      } while (stop || flush_ticket > flush_done_);
      if (flush_ticket > flush_done_) {
        flush_done_ = flush_ticket;
        last_flush_ok_ = ok;
        done_.notify_all();
      }
      if (stop) break;
    }
    // What the shutdown could not send in time.
    const std::size_t left = queue_.size();
    queue_.clear();
    finished_ = true;
    lock.unlock();
    count_dropped(left);
    done_.notify_all();
  }

  const BatchSettings settings_;
  ExportFn export_;
  CancelFn cancel_;
  const std::optional<DropSource> drops_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Item> queue_;
  std::uint64_t flush_requested_ = 0;
  std::uint64_t flush_done_ = 0;
  bool last_flush_ok_ = true;
  bool stopping_ = false;
  bool finished_ = false;
  bool shut_down_ = false;
  Clock::time_point deadline_{};
  std::thread thread_;
};

}  // namespace optl::otlp
