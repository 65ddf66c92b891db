/*
 * Keeps start-up steps in memory until write_start_trace() is called, then logs them in their
 * stored order, each with the time it was taken; later steps are logged at once. One mutex guards
 * both the `writing` flag and the list. Set the subscriber before that call, because the list is
 * emptied whether or not anything listens.
 */
#include "logging/start_trace.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "logging/log.hpp"

namespace logging {
namespace {

constexpr const char* kStartTraceTarget = "logging::start_trace";

struct StartTrace {
  std::mutex mutex;
  bool writing = false;
  std::vector<std::pair<std::string, std::int64_t>> kept;
};

StartTrace& start_trace() {
  static StartTrace trace;
  return trace;
}

void log_step(const std::string& step, std::int64_t at_us) {
  HV_INFO(kStartTraceTarget, "start step", {"step", step}, {"at_us", at_us});
}

}  // namespace

void start_step(std::string_view step) {
  // Taken before the lock, so that waiting for it does not shift the time.
  const std::int64_t at_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto& trace = start_trace();
  std::unique_lock lock(trace.mutex);
  if (!trace.writing) {
    trace.kept.emplace_back(std::string(step), at_us);
    return;
  }
  // Logging runs layer code, which should not hold up other threads' steps.
  lock.unlock();
  log_step(std::string(step), at_us);
}

void write_start_trace() {
  auto& trace = start_trace();
  std::vector<std::pair<std::string, std::int64_t>> kept;
  {
    std::lock_guard lock(trace.mutex);
    trace.writing = true;
    kept.swap(trace.kept);
  }
  for (const auto& [step, at_us] : kept) log_step(step, at_us);
}

}  // namespace logging
