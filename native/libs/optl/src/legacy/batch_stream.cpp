#include "optl/legacy/batch_stream.hpp"

#include <exception>
#include <expected>

#include <fmt/format.h>

#include "base/os_error_text.hpp"
#include "logging/log.hpp"
#include "optl/state.hpp"
#include "platform/host_files.hpp"
#include "runtime/task.hpp"
#include "strict_json/utf8.hpp"

namespace optl::legacy {
namespace {

using network_manager::BatchOutcome;
using ReadResult = std::expected<std::string, BatchStreamError>;

BatchStreamError io_error(const std::error_code& code) {
  return {BatchStreamError::Kind::Io, base::os_error_text(code)};
}

// The whole file as bytes; whether they are text is decided line by line.
// Read under the event-log file's lock, so that a line the writer is
// appending is read whole or not at all.
ReadResult read_whole_file(const std::filesystem::path& path) {
  std::lock_guard file_lock(event_log_file_lock());
  auto file = platform::HostFile::open(path, {platform::FileOpen::ExistingForReading});
  if (!file) return std::unexpected(io_error(file.error()));
  auto bytes = file->read_rest();
  if (!bytes) return std::unexpected(io_error(bytes.error()));
  return std::move(*bytes);
}

// The read on the blocking pool; a worker that gives no result is
// "background task failed".
asio::awaitable<ReadResult> read_on_worker(std::filesystem::path path) {
  auto work = [path = std::move(path)] { return read_whole_file(path); };
  try {
    co_return co_await runtime::spawn_blocking(std::move(work));
  } catch (const std::exception&) {
    co_return std::unexpected(BatchStreamError{BatchStreamError::Kind::BackgroundTask, "background task failed"});
  }
}

asio::awaitable<std::vector<BatchOutcome>> stream_batches(network_manager::SharedNetworkManager shared,
                                                          std::vector<std::vector<ClientLogEntry>> batches) {
  if (!shared) {
    auto process_wide = co_await network_manager::network_manager();
    shared = std::move(process_wide);
  }
  auto manager = co_await shared->lock();
  co_return co_await network_manager::batch_query_event_client(*manager, std::move(batches), stream_log_batch);
}

asio::awaitable<BatchStreamResult> send_text(std::string text, network_manager::SharedNetworkManager manager) {
  auto parsed = parse_client_log_lines(text);
  text.clear();
  if (parsed.dropped_lines > 0) {
    HV_WARN(kBatchStreamTarget, fmt::format("Dropped {} unreadable log lines", parsed.dropped_lines));
  }
  if (parsed.entries.empty()) {
    HV_TRACE(kBatchStreamTarget, "No log entries to stream");
    co_return BatchStreamResult{};
  }
  const std::size_t entry_count = parsed.entries.size();
  HV_DEBUG(kBatchStreamTarget, fmt::format("Processing {} log entries", entry_count));
  auto batches = split_into_batches(parsed.entries);
  HV_DEBUG(kBatchStreamTarget,
           fmt::format("Split into {} batches of up to {} entries each", batches.size(), kBatchSize));
  const auto started = runtime::Clock::now();
  const auto outcomes = co_await stream_batches(std::move(manager), std::move(batches));
  if (!log_batch_tally(outcomes, entry_count, started)) {
    HV_ERROR(kBatchStreamTarget, "Failed to send log entries successfully");
    co_return base::fail(
        BatchStreamError{BatchStreamError::Kind::SendFailed, "Failed to send log entries successfully"});
  }
  co_return BatchStreamResult{};
}

asio::awaitable<SentFile> upload(std::filesystem::path path, network_manager::SharedNetworkManager manager) {
  auto text = co_await read_on_worker(std::move(path));
  if (!text) {
    BatchStreamResult failed = base::fail(std::move(text.error()));
    co_return SentFile{std::move(failed), 0};
  }
  const std::size_t bytes_read = text->size();
  // Named first: g++ 12 mishandles a co_await inside a braced initializer.
  auto result = co_await send_text(std::move(*text), std::move(manager));
  co_return SentFile{std::move(result), bytes_read};
}

asio::awaitable<BatchStreamResult> result_only(asio::awaitable<SentFile> sent) {
  SentFile outcome = co_await std::move(sent);
  BatchStreamResult result = std::move(outcome.result);
  co_return result;
}

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

std::string display(const BatchStreamError& error) { return error.message; }

// Not coroutines themselves: the path is copied into the upload's frame
// here, so the caller's path may end before the upload starts.
asio::awaitable<BatchStreamResult> send_client_log_batch(const std::filesystem::path& path) {
  return send_client_log_batch(path, network_manager::SharedNetworkManager());
}

asio::awaitable<BatchStreamResult> send_client_log_batch(const std::filesystem::path& path,
                                                         network_manager::SharedNetworkManager manager) {
  std::filesystem::path copy = path;
  return result_only(send_client_log_file(copy, std::move(manager)));
}

asio::awaitable<SentFile> send_client_log_file(const std::filesystem::path& path,
                                               network_manager::SharedNetworkManager manager) {
  std::filesystem::path copy = path;
  return upload(std::move(copy), std::move(manager));
}

ParsedLogLines parse_client_log_lines(std::string_view text) {
  ParsedLogLines parsed;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (is_blank(line)) continue;
    if (!strict_json::is_valid_utf8(line)) {
      ++parsed.dropped_lines;
      continue;
    }
    auto entry = protocol::event::log::v1::deserialize_client_log_entry(line);
    if (entry) {
      parsed.entries.push_back(std::move(*entry));
    } else {
      ++parsed.dropped_lines;
    }
  }
  return parsed;
}

asio::awaitable<std::pair<server_calls::EventServiceClient, BatchOutcome>> stream_log_batch(
    server_calls::EventServiceClient client, std::vector<ClientLogEntry> batch) {
  std::vector<protocol::event::service::v1::StreamClientLogRequest> requests;
  requests.reserve(batch.size());
  for (auto& entry : batch) requests.push_back({std::move(entry)});
  auto reply = co_await client.stream_client_log(std::move(requests));
  BatchOutcome outcome;
  if (!reply) outcome = std::unexpected(std::move(reply.error()));
  co_return std::pair{std::move(client), std::move(outcome)};
}

std::vector<std::vector<ClientLogEntry>> split_into_batches(const std::vector<ClientLogEntry>& entries) {
  std::vector<std::vector<ClientLogEntry>> batches;
  batches.reserve((entries.size() + kBatchSize - 1) / kBatchSize);
  for (std::size_t start = 0; start < entries.size(); start += kBatchSize) {
    const auto end = std::min(entries.size(), start + kBatchSize);
    batches.emplace_back(entries.begin() + static_cast<std::ptrdiff_t>(start),
                         entries.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return batches;
}

bool log_batch_tally(const std::vector<BatchOutcome>& outcomes, std::size_t entry_count, runtime::TimePoint started) {
  const std::size_t batch_count = (entry_count + kBatchSize - 1) / kBatchSize;
  const std::size_t last_size = entry_count - (batch_count == 0 ? 0 : (batch_count - 1) * kBatchSize);
  std::size_t sent = 0;
  std::size_t failed = 0;
  for (std::size_t k = 0; k < outcomes.size(); ++k) {
    const std::size_t n = k + 1;
    if (outcomes[k]) {
      const std::size_t size = n == batch_count ? last_size : kBatchSize;
      HV_DEBUG(kBatchStreamTarget, fmt::format("Successfully sent batch {} ({} entries)", n, size));
      sent += size;
    } else {
      HV_WARN(kBatchStreamTarget, fmt::format("Failed to send batch {}: {}", n, display(outcomes[k].error())));
      ++failed;
    }
  }
  HV_DEBUG(kBatchStreamTarget,
           fmt::format("Log streaming complete in {}", elapsed_text(runtime::Clock::now() - started)));
  HV_DEBUG(kBatchStreamTarget, fmt::format("Failed batches {}", failed));
  const double rate = entry_count == 0 ? 0.0 : static_cast<double>(sent) / static_cast<double>(entry_count) * 100.0;
  HV_DEBUG(kBatchStreamTarget, fmt::format("Sent {}/{} entries ({:.1f}% success rate)", sent, entry_count, rate));
  return failed == 0;
}

std::string elapsed_text(runtime::Duration elapsed) {
  const double ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  if (ns >= 1e9) return fmt::format("{:.2f}s", ns / 1e9);
  if (ns >= 1e6) return fmt::format("{:.2f}ms", ns / 1e6);
  if (ns >= 1e3) return fmt::format("{:.2f}µs", ns / 1e3);
  return fmt::format("{:.2f}ns", ns);
}

}  // namespace optl::legacy
