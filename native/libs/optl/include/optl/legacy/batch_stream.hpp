// The client-log batch sender: the entries of the event-log file go to the
// event service in batches of 200, up to 8 batches at a time, each with
// retries of its own. The file itself is never changed here; the caller
// empties it when the upload succeeded.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/report.hpp"
#include "network_manager/batch_query.hpp"
#include "network_manager/network_manager.hpp"
#include "protocol_client/event_log.hpp"
#include "runtime/clock.hpp"
#include "server_calls/service_stubs.hpp"

namespace optl::legacy {

inline constexpr std::string_view kBatchStreamTarget = "optl::legacy::batch_stream";
inline constexpr std::size_t kBatchSize = 200;
// The largest request message the event service reads (grpc++'s default
// limit of a service): an entry whose request is longer can never be sent.
inline constexpr std::size_t kEventServiceMessageLimit = std::size_t{4} * 1024 * 1024;
// The request bytes of one batch, at most (a single entry up to the limit
// makes a batch of its own): an upload holds at most 8 batches in memory,
// and one stream stays short beside the request time-out.
inline constexpr std::size_t kBatchRequestBytes = kEventServiceMessageLimit;

using protocol::event::log::v1::ClientLogEntry;

struct BatchStreamError {
  enum class Kind {
    Io,              // the read of the file failed; `message` is the system's text
    BackgroundTask,  // the worker that reads the file gave no result
    SendFailed,      // at least one batch was not accepted
  };
  Kind kind;
  std::string message;
};
// The I/O text ("No such file or directory (os error 2)"), "background task
// failed" or "Failed to send log entries successfully".
std::string display(const BatchStreamError& error);

using BatchStreamResult = base::Result<void, BatchStreamError>;

// Uploads the entries of the event-log file at `path` on the process-wide
// connection manager, holding its lock from the take of the event client to
// the end of the last batch. An empty file, or one without a readable entry,
// is a success.
asio::awaitable<BatchStreamResult> send_client_log_batch(const std::filesystem::path& path);
// The same on a given manager.
asio::awaitable<BatchStreamResult> send_client_log_batch(const std::filesystem::path& path,
                                                         network_manager::SharedNetworkManager manager);

// The outcome of an upload and the number of bytes it read from the file:
// the part of the file that the outcome covers.
struct SentFile {
  BatchStreamResult result;
  std::size_t bytes_read = 0;
};
// The same upload, telling how much of the file it read. The file is read
// under `event_log_file_lock()`.
asio::awaitable<SentFile> send_client_log_file(const std::filesystem::path& path,
                                               network_manager::SharedNetworkManager manager);

struct ParsedLogLines {
  std::vector<ClientLogEntry> entries;  // in file order
  // Lines with content that are no entry, or not valid UTF-8.
  std::size_t dropped_lines = 0;
};

// One entry per line (split at line feeds; blanks around the object are
// allowed). Blank lines are skipped; every other line that is no entry is
// dropped and counted.
ParsedLogLines parse_client_log_lines(std::string_view text);

// One attempt at one batch: a StreamClientLog stream of one request per
// entry, in order. The client copy comes back with the outcome.
asio::awaitable<std::pair<server_calls::EventServiceClient, network_manager::BatchOutcome>> stream_log_batch(
    server_calls::EventServiceClient client, std::vector<ClientLogEntry> batch);

// The entries in consecutive batches of up to kBatchSize entries and
// kBatchRequestBytes of requests; an entry whose request alone is over
// kEventServiceMessageLimit is left out.
std::vector<std::vector<ClientLogEntry>> split_into_batches(const std::vector<ClientLogEntry>& entries);

// The tally of one upload of batches of `batch_sizes` entries: logs each
// outcome ("Successfully sent batch ...", "Failed to send batch ...") and
// the summary lines; true when no batch failed. `outcomes` are in batch
// order (one single failure when no event client could be had).
bool log_batch_tally(const std::vector<network_manager::BatchOutcome>& outcomes,
                     const std::vector<std::size_t>& batch_sizes, runtime::TimePoint started);

// "5.00s", "12.34ms", "7.50µs", "950.00ns": two decimals in the largest unit
// that is at most the time (seconds from one second up).
std::string elapsed_text(runtime::Duration elapsed);

}  // namespace optl::legacy
