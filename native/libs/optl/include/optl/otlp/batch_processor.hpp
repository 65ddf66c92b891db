// A batch processor of the OTLP export: items are queued from any thread
// and exported in batches by one background thread, after a delay or when a
// batch is full. A full queue drops new items. Shutdown exports what is
// queued and ends the thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace optl::otlp {

struct BatchSettings {
  std::size_t max_queue_size = 2048;
  std::size_t max_export_batch_size = 512;
  std::chrono::milliseconds scheduled_delay{1000};
  std::chrono::milliseconds export_timeout{30'000};
};
// The OpenTelemetry SDK's defaults: logs every 1 s, spans every 5 s.
inline BatchSettings log_batch_settings() { return {}; }
inline BatchSettings span_batch_settings() { return {2048, 512, std::chrono::milliseconds(5000), std::chrono::milliseconds(30'000)}; }

template <class Item>
class BatchProcessor {
 public:
  // `export_batch` runs on the processor's thread; false: the batch failed.
  using ExportFn = std::function<bool(std::vector<Item>&&, std::chrono::milliseconds timeout)>;

  BatchProcessor(BatchSettings settings, ExportFn export_batch)
      : settings_(settings), export_(std::move(export_batch)), thread_([this] { run(); }) {}
  ~BatchProcessor() { shutdown(); }
  BatchProcessor(const BatchProcessor&) = delete;
  BatchProcessor& operator=(const BatchProcessor&) = delete;

  // False when the item was dropped (queue full or shut down).
  bool push(Item item) {
    std::unique_lock lock(mutex_);
    if (stopping_ || queue_.size() >= settings_.max_queue_size) {
      ++dropped_;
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

  // Exports what is queued and ends the thread; false when already shut down.
  bool shutdown() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    return true;
  }

  std::size_t dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      const auto deadline = std::chrono::steady_clock::now() + settings_.scheduled_delay;
      wake_.wait_until(lock, deadline, [&] {
        return stopping_ || flush_requested_ > flush_done_ || queue_.size() >= settings_.max_export_batch_size;
      });
      const bool stop = stopping_;
      const std::uint64_t flush_ticket = flush_requested_;
      // A flush or a stop drains the whole queue; a tick one batch at a time.
      bool ok = true;
      do {
        std::vector<Item> batch;
        const std::size_t n = std::min(queue_.size(), settings_.max_export_batch_size);
        for (std::size_t i = 0; i < n; ++i) {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
        if (batch.empty()) break;
        lock.unlock();
        ok = export_(std::move(batch), settings_.export_timeout) && ok;
        lock.lock();
      } while (stop || flush_ticket > flush_done_);
      if (flush_ticket > flush_done_) {
        flush_done_ = flush_ticket;
        last_flush_ok_ = ok;
        done_.notify_all();
      }
      if (stop) break;
    }
    done_.notify_all();
  }

  const BatchSettings settings_;
  ExportFn export_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Item> queue_;
  std::size_t dropped_ = 0;
  std::uint64_t flush_requested_ = 0;
  std::uint64_t flush_done_ = 0;
  bool last_flush_ok_ = true;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace optl::otlp
