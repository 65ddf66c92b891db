#include "optl/legacy/batch_stream.hpp"

#include <algorithm>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "base/os_error_text.hpp"
#include "logging/log.hpp"
#include "optl/state.hpp"
#include "platform/host_files.hpp"
#include "protocol_client/event_service.hpp"
#include "runtime/task.hpp"
#include "strict_json/utf8.hpp"

namespace optl::legacy {
namespace {

using network_manager::BatchOutcome;

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r\n") == std::string_view::npos; }

BatchStreamError io_error(const std::error_code& code) {
  return {BatchStreamError::Kind::Io, base::os_error_text(code)};
}

// Pieces of the file read at a time: an upload holds a few of them and the
// batches in flight, never the whole file.
constexpr std::size_t kReadPiece = std::size_t{256} * 1024;

// The part of the event-log file that an upload covers: from the start to
// where the file ended when the upload began. The end is taken under the
// event-log file's lock, so a line the writer is appending is in the part
// whole or not at all; the part is then read in pieces without the lock
// (the writer only appends behind it, and only the upload that read it cuts
// the file).
class LogFilePart {
 public:
  static std::expected<std::shared_ptr<LogFilePart>, BatchStreamError> open(const std::filesystem::path& path) {
    std::lock_guard file_lock(event_log_file_lock());
    auto file = platform::HostFile::open(path, {platform::FileOpen::ExistingForReading});
    if (!file) return std::unexpected(io_error(file.error()));
    auto info = file->information();
    if (!info) return std::unexpected(io_error(info.error()));
    return std::make_shared<LogFilePart>(std::move(*file), info->size);
  }
  LogFilePart(platform::HostFile file, std::uint64_t end) : file_(std::move(file)), end_(end) {}

  std::uint64_t end() const { return end_; }

  // The next line of the part (without its line feed); none at its end.
  std::expected<std::optional<std::string>, BatchStreamError> next_line() {
    std::string line;
    for (;;) {
      const auto feed = piece_.find('\n', at_);
      if (feed != std::string::npos) {
        line.append(piece_, at_, feed - at_);
        at_ = feed + 1;
        return line;
      }
      line.append(piece_, at_);
      at_ = piece_.size();
      if (read_ >= end_) {
        if (line.empty()) return std::nullopt;
        return line;
      }
      piece_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, end_ - read_)));
      auto n = file_.read_at(read_, std::span(reinterpret_cast<std::uint8_t*>(piece_.data()), piece_.size()));
      if (!n) return std::unexpected(io_error(n.error()));
      if (*n == 0) end_ = read_;  // cut shorter meanwhile: the part ends here
      piece_.resize(*n);
      read_ += *n;
      at_ = 0;
    }
  }

  void rewind() {
    piece_.clear();
    at_ = 0;
    read_ = 0;
  }

 private:
  platform::HostFile file_;
  std::uint64_t end_;
  std::uint64_t read_ = 0;  // offset of the next piece
  std::string piece_;
  std::size_t at_ = 0;  // in `piece_`
};

using PartResult = std::expected<std::shared_ptr<LogFilePart>, BatchStreamError>;

// The bytes of the entry's StreamClientLog request, as the service counts
// them against its limit.
std::size_t request_length(ClientLogEntry& entry) {
  protocol::event::service::v1::StreamClientLogRequest request{std::move(entry)};
  std::string bytes;
  protocol::event::service::v1::encode_client_log_request(request, bytes);
  entry = std::move(*request.entry);
  return bytes.size();
}

// Where the batches end: at kBatchSize entries, or before an entry whose
// request would take the batch past kBatchRequestBytes.
class BatchCut {
 public:
  // True when the entry of `length` request bytes starts a new batch.
  bool add(std::size_t length) {
    const bool starts = entries_ == 0 || entries_ == kBatchSize || bytes_ + length > kBatchRequestBytes;
    if (starts) {
      entries_ = 0;
      bytes_ = 0;
    }
    ++entries_;
    bytes_ += length;
    return starts;
  }

 private:
  std::size_t entries_ = 0;
  std::size_t bytes_ = 0;
};

struct LineCount {
  std::vector<std::size_t> batch_sizes;
  std::size_t entries = 0;
  std::size_t dropped_lines = 0;
};
using CountResult = std::expected<LineCount, BatchStreamError>;

// A line that is no entry counts as dropped; a blank one not at all.
std::optional<ClientLogEntry> entry_of(std::string_view line, std::size_t& dropped_lines) {
  if (is_blank(line)) return std::nullopt;
  std::optional<ClientLogEntry> entry;
  if (strict_json::is_valid_utf8(line)) {
    auto parsed = protocol::event::log::v1::deserialize_client_log_entry(line);
    if (parsed) entry = std::move(*parsed);
  }
  if (!entry) ++dropped_lines;
  return entry;
}

// An entry to send with its request's length; one that alone is over the
// service's limit can never be sent and counts as dropped.
std::optional<std::pair<ClientLogEntry, std::size_t>> sendable_entry_of(std::string_view line,
                                                                        std::size_t& dropped_lines) {
  auto entry = entry_of(line, dropped_lines);
  if (!entry) return std::nullopt;
  const std::size_t length = request_length(*entry);
  if (length > kEventServiceMessageLimit) {
    ++dropped_lines;
    return std::nullopt;
  }
  return std::pair{std::move(*entry), length};
}

// The first pass: the counts the texts before the first batch name, and
// where the batches end.
CountResult count_lines(LogFilePart& part) {
  LineCount count;
  BatchCut cut;
  for (;;) {
    auto line = part.next_line();
    if (!line) return std::unexpected(std::move(line.error()));
    const std::optional<std::string>& text = *line;
    if (!text) break;
    auto entry = sendable_entry_of(*text, count.dropped_lines);
    if (!entry) continue;
    ++count.entries;
    if (cut.add(entry->second)) count.batch_sizes.push_back(0);
    ++count.batch_sizes.back();
  }
  part.rewind();
  return count;
}

using BatchResult = std::expected<std::vector<ClientLogEntry>, BatchStreamError>;

// The next batch of the second pass: the `size` entries the first pass
// found for it (fewer at the part's end).
BatchResult read_batch(LogFilePart& part, std::size_t size) {
  std::vector<ClientLogEntry> batch;
  std::size_t dropped = 0;
  while (batch.size() < size) {
    auto line = part.next_line();
    if (!line) return std::unexpected(std::move(line.error()));
    const std::optional<std::string>& text = *line;
    if (!text) break;
    if (auto entry = sendable_entry_of(*text, dropped)) batch.push_back(std::move(entry->first));
  }
  return batch;
}

// Runs `work` on the blocking pool; a worker that gives no result is
// "background task failed".
template <class T, class Work>
asio::awaitable<std::expected<T, BatchStreamError>> on_worker(Work work) {
  try {
    co_return co_await runtime::spawn_blocking(std::move(work));
  } catch (const std::exception&) {
    co_return std::unexpected(BatchStreamError{BatchStreamError::Kind::BackgroundTask, "background task failed"});
  }
}

// The batches of the second pass, read on the blocking pool as the tasks
// take them. A read failure ends them and is kept for the upload's result.
struct PartBatches {
  std::shared_ptr<LogFilePart> part;
  std::shared_ptr<std::optional<BatchStreamError>> failure;
  std::vector<std::size_t> sizes;
  std::size_t next = 0;

  asio::awaitable<std::optional<std::vector<ClientLogEntry>>> operator()() {
    if (*failure || next == sizes.size()) co_return std::nullopt;
    auto work = [p = part, size = sizes[next++]] { return read_batch(*p, size); };
    auto batch = co_await on_worker<std::vector<ClientLogEntry>>(std::move(work));
    if (!batch) {
      *failure = std::move(batch.error());
      co_return std::nullopt;
    }
    if (batch->empty()) co_return std::nullopt;
    co_return std::move(*batch);
  }
};

asio::awaitable<std::vector<BatchOutcome>> stream_batches(network_manager::SharedNetworkManager shared,
                                                          PartBatches batches) {
  if (!shared) {
    auto process_wide = co_await network_manager::network_manager();
    shared = std::move(process_wide);
  }
  auto manager = co_await shared->lock();
  co_return co_await network_manager::batch_query_event_client_from<ClientLogEntry>(*manager, std::move(batches),
                                                                                    stream_log_batch);
}

asio::awaitable<BatchStreamResult> send_part(std::shared_ptr<LogFilePart> part,
                                             network_manager::SharedNetworkManager manager) {
  auto work = [p = part] { return count_lines(*p); };
  auto count = co_await on_worker<LineCount>(std::move(work));
  if (!count) co_return base::fail(std::move(count.error()));
  if (count->dropped_lines > 0) {
    HV_WARN(kBatchStreamTarget, fmt::format("Dropped {} unreadable log lines", count->dropped_lines));
  }
  if (count->entries == 0) {
    HV_TRACE(kBatchStreamTarget, "No log entries to stream");
    co_return BatchStreamResult{};
  }
  HV_DEBUG(kBatchStreamTarget, fmt::format("Processing {} log entries", count->entries));
  HV_DEBUG(kBatchStreamTarget,
           fmt::format("Split into {} batches of up to {} entries each", count->batch_sizes.size(), kBatchSize));
  const auto started = runtime::Clock::now();
  const std::vector<std::size_t> sizes = count->batch_sizes;
  PartBatches batches{part, std::make_shared<std::optional<BatchStreamError>>(), sizes};
  auto failure = batches.failure;
  const auto outcomes = co_await stream_batches(std::move(manager), std::move(batches));
  const bool all_sent = log_batch_tally(outcomes, sizes, started);
  std::optional<BatchStreamError>& read_failure = *failure;
  if (read_failure) co_return base::fail(std::move(*read_failure));  // entries not sent: the file stays
  if (!all_sent) {
    HV_ERROR(kBatchStreamTarget, "Failed to send log entries successfully");
    co_return base::fail(
        BatchStreamError{BatchStreamError::Kind::SendFailed, "Failed to send log entries successfully"});
  }
  co_return BatchStreamResult{};
}

asio::awaitable<SentFile> upload(std::filesystem::path path, network_manager::SharedNetworkManager manager) {
  auto work = [path = std::move(path)] { return LogFilePart::open(path); };
  auto part = co_await on_worker<std::shared_ptr<LogFilePart>>(std::move(work));
  if (!part) {
    BatchStreamResult failed = base::fail(std::move(part.error()));
    co_return SentFile{std::move(failed), 0};
  }
  std::shared_ptr<LogFilePart> held = *part;
  // Named first: g++ 12 mishandles a co_await inside a braced initializer.
  auto result = co_await send_part(std::move(*part), std::move(manager));
  co_return SentFile{std::move(result), static_cast<std::size_t>(held->end())};
}

asio::awaitable<BatchStreamResult> result_only(asio::awaitable<SentFile> sent) {
  SentFile outcome = co_await std::move(sent);
  BatchStreamResult result = std::move(outcome.result);
  co_return result;
}

}  // namespace

std::string display(const BatchStreamError& error) { return error.message; }

// Not coroutines themselves: the path is copied into the upload's frame
// here, so the caller's path may end before the upload starts.
asio::awaitable<BatchStreamResult> send_client_log_batch(const std::filesystem::path& path) {
  return send_client_log_batch(path, network_manager::SharedNetworkManager());
}

asio::awaitable<BatchStreamResult> send_client_log_batch(const std::filesystem::path& path,
                                                         network_manager::SharedNetworkManager manager) {
  return result_only(send_client_log_file(path, std::move(manager)));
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
    if (auto entry = entry_of(line, parsed.dropped_lines)) parsed.entries.push_back(std::move(*entry));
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
  BatchCut cut;
  for (ClientLogEntry entry : entries) {
    const std::size_t length = request_length(entry);
    if (length > kEventServiceMessageLimit) continue;
    if (cut.add(length)) batches.emplace_back();
    batches.back().push_back(std::move(entry));
  }
  return batches;
}

bool log_batch_tally(const std::vector<BatchOutcome>& outcomes, const std::vector<std::size_t>& batch_sizes,
                     runtime::TimePoint started) {
  std::size_t entry_count = 0;
  for (const std::size_t size : batch_sizes) entry_count += size;
  std::size_t sent = 0;
  std::size_t failed = 0;
  for (std::size_t k = 0; k < outcomes.size(); ++k) {
    const std::size_t n = k + 1;
    if (outcomes[k]) {
      const std::size_t size = k < batch_sizes.size() ? batch_sizes[k] : 0;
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
