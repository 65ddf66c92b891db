// Uploads of event-log files to the test exam server.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <thread>

#include "base_test/read_file.hpp"
#include "exam_server/exam_server.hpp"
#include "exam_server/loopback_addresses.hpp"
#include "logging/capture.hpp"
#include "optl/legacy/batch_stream.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

#include "event/service/v1/event_service.pb.h"

namespace optl::legacy {
namespace {

using base_test::read_file;
using exam_server::Method;
using exam_server::Reply;
using network_manager::NetworkManager;
using network_manager::SharedNetworkManager;
using namespace std::chrono_literals;

// The process's scratch folder, removed when the process ends.
struct ScratchDir {
  std::filesystem::path path;
  ~ScratchDir() {
    std::error_code ignored;
    // The overload with an error code is used because an exception leaving a destructor would end
    // the process.
    std::filesystem::remove_all(path, ignored);
  }
};

std::filesystem::path scratch_dir() {
  static const ScratchDir dir = [] {
    // The process id keeps test processes that run at the same time out of each other's folders.
    // Ids are reused, so whatever an earlier process left under this name is removed first.
    auto d = std::filesystem::temp_directory_path() / ("hv-batch-stream-" + std::to_string(::getpid()));
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    // Returned as a prvalue and so built directly in the static: there is no temporary whose
    // destructor would remove the folder just made.
    return ScratchDir{d};
  }();
  return dir.path;
}

const exam_server::TestPki& trusted_pki() { return exam_server::process_trusted_pki(); }

void point_addresses_at(const std::string& uri) { exam_server::point_server_addresses_at(uri); }

// The index goes into the message, the seconds and the index field, so an entry can be recognised
// in what the server received: entry(3) has "Prüfung 3" and 1700000003 seconds. The umlaut puts a
// multi-byte character into every message.
ClientLogEntry entry(std::int64_t index) {
  ClientLogEntry e;
  e.session_id = "session-1";
  e.exam_id = 77;
  e.event = protocol::event::log::v1::ClientEvent::LockdownWarning;
  e.message = "Prüfung " + std::to_string(index);
  e.timestamp = protocol::Timestamp{1'700'000'000 + index, 5};
  e.index = index;
  return e;
}

// An event-log file of `count` entries, indexes 0 to count - 1.
std::filesystem::path event_log(const std::string& name, std::size_t count, std::string extra = "") {
  // A file of the same name is overwritten. The extra text follows the entries exactly as given,
  // so a caller that wants a complete last line brings its own line feed. The stream closes on
  // return, which puts everything in the file before the path is used.
  auto path = scratch_dir() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (std::size_t i = 0; i < count; ++i)
    out << *protocol::event::log::v1::serialize_client_log_entry(entry(static_cast<std::int64_t>(i))) << '\n';
  out << extra;
  return path;
}

// The entry indexes of every StreamClientLog call, in the order the calls
// arrived.
std::vector<std::vector<std::int64_t>> streamed_indexes(const exam_server::ExamServer& server) {
  std::vector<std::vector<std::int64_t>> out;
  for (const auto& call : server.calls(Method::StreamClientLog)) {
    auto& indexes = out.emplace_back();
    for (const auto& request : call.decoded<::event::service::v1::StreamClientLogRequest>())
      indexes.push_back(request.entry().index());
  }
  return out;
}

using Batches = std::vector<std::vector<std::int64_t>>;

// Half-open: range(200, 201) holds 200 alone, and equal bounds give an empty list.
std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> out;
  for (auto i = from; i < to; ++i) out.push_back(i);
  return out;
}

// Keeps only the upload's own target, so that events logged by other code during the capture do
// not disturb the exact lists and counts the tests compare.
std::vector<std::string> messages(const logging::CaptureLayer& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.events())
    if (e.target == kBatchStreamTarget) out.push_back(e.message);
  return out;
}

// Turns a result into text, so that a failed comparison prints the error itself and not just that
// there was one.
std::string outcome_text(const BatchStreamResult& r) { return r ? "ok" : r.error().text(); }

class BatchStream : public ::testing::Test {
 protected:
  void SetUp() override { runtime_ = std::move(*runtime::Runtime::create(4)); }
  void TearDown() override {
    // Tests that start no server leave the pointer null. The shutdown comes while the runtime
    // still exists, as members are destroyed only after TearDown.
    if (server_) server_->shutdown();
  }

  // Redirects the server addresses as well as starting the server. Tests that need both call this
  // before make_manager, so that the manager is created with the addresses already pointing here.
  exam_server::ExamServer& start_server() {
    server_ = std::make_unique<exam_server::ExamServer>(exam_server::ServerOptions{
        trusted_pki(), exam_server::Certificate::Good, exam_server::ServerMode::Generated, 0});
    point_addresses_at(server_->uri());
    return *server_;
  }

  // A manager of the test's own, built before any test clock is paused.
  SharedNetworkManager make_manager() {
    // Called for its effect alone: the process's PKI is in place before the manager is created,
    // also in tests that never start a server.
    trusted_pki();
    return std::make_shared<runtime::AsyncLocked<NetworkManager>>(run(NetworkManager::create()));
  }

  // Blocks the test's thread until the upload has ended. Tests that must act while it runs spawn
  // send_client_log_batch themselves.
  BatchStreamResult upload(const std::filesystem::path& path, SharedNetworkManager manager) {
    return run(send_client_log_batch(path, std::move(manager)));
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    return runtime_->block_on(std::move(work));
  }

  std::unique_ptr<runtime::Runtime> runtime_;
  std::unique_ptr<exam_server::ExamServer> server_;
};

TEST_F(BatchStream, TwoHundredEntriesGoInOneStreamInFileOrder) {
  auto& server = start_server();
  auto manager = make_manager();
  logging::LogCapture capture;
  EXPECT_EQ(outcome_text(upload(event_log("two-hundred", 200), manager)), "ok");

  // 200 entries are exactly one full batch. Within a stream the file's order is kept, so the
  // indexes are compared unsorted.
  ASSERT_EQ(streamed_indexes(server), (Batches{range(0, 200)}));
  const auto call = server.calls(Method::StreamClientLog)[0];
  // The upload carries no authorization metadata.
  EXPECT_EQ(call.metadata_value("authorization"), std::nullopt);
  const auto first = call.message<::event::service::v1::StreamClientLogRequest>(0).entry();
  EXPECT_EQ(first.session_id(), "session-1");
  EXPECT_EQ(first.message(), "Prüfung 0");
  EXPECT_EQ(first.event(), ::event::log::v1::CLIENT_EVENT_LOCKDOWN_WARNING);
  EXPECT_EQ(first.timestamp().seconds(), 1'700'000'000);

  auto logged = messages(*capture);
  // The fourth line holds the elapsed time, which differs from run to run. It is checked by its
  // beginning and taken out, and the other five are compared whole and in order.
  ASSERT_EQ(logged.size(), 6u);
  EXPECT_TRUE(logged[3].starts_with("Log streaming complete in ")) << logged[3];
  logged.erase(logged.begin() + 3);
  EXPECT_EQ(logged,
            (std::vector<std::string>{"Processing 200 log entries", "Split into 1 batches of up to 200 entries each",
                                      "Successfully sent batch 1 (200 entries)", "Failed batches 0",
                                      "Sent 200/200 entries (100.0% success rate)"}));
}

TEST_F(BatchStream, TwoHundredAndOneEntriesMakeASecondBatchOfOne) {
  auto& server = start_server();
  auto manager = make_manager();
  logging::LogCapture capture;
  EXPECT_EQ(outcome_text(upload(event_log("two-hundred-one", 201), manager)), "ok");
  auto streamed = streamed_indexes(server);
  // The two batches may arrive in either order. Sorting the lists compares their first indexes, so
  // the batch that starts at 0 comes first.
  std::sort(streamed.begin(), streamed.end());
  EXPECT_EQ(streamed, (Batches{range(0, 200), range(200, 201)}));
  EXPECT_TRUE(capture->contains("Successfully sent batch 2 (1 entries)"));
  EXPECT_TRUE(capture->contains("Sent 201/201 entries (100.0% success rate)"));
}

// 200 entries that together pass the batch's bytes go in more than one
// stream, each within them, in file order; the tally names each size.
TEST_F(BatchStream, BatchesAreCutBySizeAsWellAsByCount) {
  auto& server = start_server();
  auto manager = make_manager();
  const auto path = scratch_dir() / "large-entries";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::int64_t i = 0; i < 200; ++i) {
      auto e = entry(i);
      // 30 KiB are added to each message, so the 200 entries carry over 6,000,000 bytes while
      // their count still fits one batch. A second stream can then come only from the limit on
      // bytes.
      e.message += std::string(std::size_t{30} << 10, 'x');
      out << *protocol::event::log::v1::serialize_client_log_entry(e) << '\n';
    }
  }
  logging::LogCapture capture;
  EXPECT_EQ(outcome_text(upload(path, manager)), "ok");
  auto calls = server.calls(Method::StreamClientLog);
  // Sorting by the first entry's index restores the file's order, whatever order the streams
  // arrived in. From here on calls[k] is batch k + 1, the number its log line must carry.
  std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) {
    return a.template message<::event::service::v1::StreamClientLogRequest>(0).entry().index() <
           b.template message<::event::service::v1::StreamClientLogRequest>(0).entry().index();
  });
  ASSERT_GE(calls.size(), 2u);
  std::vector<std::int64_t> joined;
  for (std::size_t k = 0; k < calls.size(); ++k) {
    std::size_t bytes = 0;
    for (const auto& m : calls[k].messages) bytes += m.size();
    EXPECT_LE(bytes, kBatchRequestBytes) << k;
    // A batch must also be as full as it can be: with the first entry of the next one added it
    // would pass the limit. The last batch has no successor and may be of any smaller size.
    if (k + 1 < calls.size()) {
      EXPECT_GT(bytes + calls[k + 1].messages.front().size(), kBatchRequestBytes) << k;
    }
    for (const auto& r : calls[k].decoded<::event::service::v1::StreamClientLogRequest>())
      joined.push_back(r.entry().index());
    EXPECT_TRUE(
        capture->contains(fmt::format("Successfully sent batch {} ({} entries)", k + 1, calls[k].messages.size())))
        << k;
  }
  // Joined in batch order the indexes must run from 0 to 199, which rules out lost, repeated and
  // reordered entries at the cuts.
  EXPECT_EQ(joined, range(0, 200));
  EXPECT_TRUE(capture->contains(fmt::format("Split into {} batches of up to 200 entries each", calls.size())));
}

TEST_F(BatchStream, AtMostEightBatchesRunAtOnce) {
  auto& server = start_server();
  // Exactly eight replies are held, so the first eight streams stay open until they are released
  // and the remaining two batches must wait for a place.
  server.push_replies(Method::StreamClientLog, Reply::ok().held_until_released(), 8);
  auto manager = make_manager();
  logging::LogCapture capture;
  // The path is a temporary that ends before the task starts.
  auto uploading = runtime::spawn(runtime_->executor(), send_client_log_batch(event_log("ten-batches", 1950), manager));

  ASSERT_TRUE(server.wait_for_calls(Method::StreamClientLog, 8, 10s));
  // That no ninth stream comes can only be seen by giving it time to arrive.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server.call_count(Method::StreamClientLog), 8u);
  server.release_held_replies();
  auto result = runtime_->block_on(uploading.join());
  ASSERT_TRUE(result);
  EXPECT_EQ(outcome_text(*result), "ok");

  // Every entry once, each batch in file order, whatever order the batches took.
  auto streamed = streamed_indexes(server);
  // 1950 entries make nine batches of 200, which is 1800, and a tenth of 150.
  ASSERT_EQ(streamed.size(), 10u);
  std::sort(streamed.begin(), streamed.end());
  for (std::size_t b = 0; b < 10; ++b) {
    const auto from = static_cast<std::int64_t>(b * 200);
    // For the last batch, b = 9, the range starts at 1800 and is cut from 2000 to 1950.
    EXPECT_EQ(streamed[b], range(from, std::min<std::int64_t>(from + 200, 1950))) << b;
  }
  std::vector<std::string> successes;
  for (const auto& m : messages(*capture))
    if (m.starts_with("Successfully sent batch")) successes.push_back(m);
  // The success lines are expected in batch order, even though the streams may finish in another.
  // That is why the first and the last can be checked by position.
  ASSERT_EQ(successes.size(), 10u);
  EXPECT_EQ(successes[0], "Successfully sent batch 1 (200 entries)");
  EXPECT_EQ(successes[9], "Successfully sent batch 10 (150 entries)");
  EXPECT_TRUE(capture->contains("Split into 10 batches of up to 200 entries each"));
}

TEST_F(BatchStream, ABatchRejectedMidwayFailsTheUploadWithoutRetry) {
  auto& server = start_server();
  // One rejection is scripted for three batches, and the stream that arrives first takes it. Which
  // batch fails is therefore not fixed, and the test works it out from the calls below.
  server.push_reply(Method::StreamClientLog,
                    Reply::reject_after_messages(100, grpc::StatusCode::PERMISSION_DENIED, "rejected midway"));
  auto manager = make_manager();
  logging::LogCapture capture;
  const auto result = upload(event_log("rejected", 600), manager);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().plain_text(), "Failed to send log entries successfully");

  // PermissionDenied is not tried again: three streams, one cut short.
  const auto calls = server.calls(Method::StreamClientLog);
  ASSERT_EQ(calls.size(), 3u);
  std::size_t failed_batch = 0;
  for (const auto& call : calls) {
    if (call.code == grpc::StatusCode::OK) continue;
    EXPECT_EQ(call.messages.size(), 100u);
    // Batches hold 200 entries and are numbered from 1, so a stream whose first index is 200 is
    // batch 2. The value stays 0 if no call failed, which the assertion after the loop catches.
    failed_batch = static_cast<std::size_t>(
        call.message<::event::service::v1::StreamClientLogRequest>(0).entry().index() / 200 + 1);
  }
  ASSERT_NE(failed_batch, 0u);
  const auto failures =
      capture->find(fmt::format("Failed to send batch {}: status: PermissionDenied, message: "
                                "\"rejected midway\", details: [], metadata: MetadataMap {{ "
                                "headers: {{}} }}",
                                failed_batch));
  ASSERT_EQ(failures.size(), 1u) << fmt::format("{}", fmt::join(messages(*capture), "\n"));
  EXPECT_EQ(failures[0].level, logging::Level::Warn);
  EXPECT_TRUE(capture->contains("Failed batches 1"));
  // The rejected batch counts as wholly unsent although the server had read 100 of its entries:
  // 400 of 600 is 66.7%.
  EXPECT_TRUE(capture->contains("Sent 400/600 entries (66.7% success rate)"));
  const auto error = capture->find("Failed to send log entries successfully");
  ASSERT_EQ(error.size(), 1u);
  EXPECT_EQ(error[0].level, logging::Level::Error);
}

TEST_F(BatchStream, UnavailableIsTriedFourTimesWithWaitsOfOneTwoAndTwoSeconds) {
  auto& server = start_server();
  // Set as the default and not pushed once, so that every attempt gets the same answer.
  server.set_default_reply(Method::StreamClientLog, Reply::unavailable());
  auto manager = make_manager();
  logging::LogCapture capture;
  // Created after the manager and before the upload, so the waits between attempts run on this
  // clock and pass only when the test advances it.
  runtime::TestClock clock;
  auto uploading = runtime::spawn(runtime_->executor(), send_client_log_batch(event_log("unavailable", 5), manager));
  ASSERT_TRUE(server.wait_for_ended_calls(Method::StreamClientLog, 1, 5s));
  // Each pair is a wait and the number of calls there must be once it is over: the second call
  // after 1 s, the third after 2 s more and the fourth after another 2 s.
  for (auto [wait, calls] : {std::pair{1s, 2u}, {2s, 3u}, {2s, 4u}}) {
    // The status has reached the client and its wait has started.
    ASSERT_TRUE(clock.wait_for_timer(wait));
    // Stopping a millisecond short proves that the wait is not shorter than stated. For the first
    // wait the clock moves 999 ms, the count is still 1, and the last millisecond lets the second
    // call start.
    clock.advance(wait - 1ms);
    ASSERT_TRUE(clock.wait_for_timer(1ms));
    EXPECT_EQ(server.call_count(Method::StreamClientLog), calls - 1);
    clock.advance(1ms);
    ASSERT_TRUE(server.wait_for_ended_calls(Method::StreamClientLog, calls, 5s));
  }
  auto result = runtime_->block_on(uploading.join());
  ASSERT_TRUE(result);
  EXPECT_EQ(outcome_text(*result), "Failed to send log entries successfully");
  EXPECT_EQ(server.call_count(Method::StreamClientLog), 4u);
  // The three waits, 1 + 2 + 2 seconds, are the whole elapsed time, because real time spent on the
  // calls does not move the test clock.
  EXPECT_TRUE(capture->contains("Log streaming complete in 5.00s"));
  EXPECT_EQ(capture
                ->find("Failed to send batch 1: status: Unavailable, message: \"scripted unavailable\", details: "
                       "[], metadata: MetadataMap { headers: {} }")
                .size(),
            1u);
  EXPECT_TRUE(capture->contains("Sent 0/5 entries (0.0% success rate)"));
}

TEST_F(BatchStream, NoEventClientGivesOneFailureWhateverTheBatchCount) {
  exam_server::RefusingTcpAddress refused;
  point_addresses_at(refused.uri());
  auto manager = make_manager();
  logging::LogCapture capture;
  // 450 entries would make batches of 200, 200 and 50. Without a client the upload gives up at the
  // first, so the client is rebuilt once and one failure is logged, not three.
  EXPECT_EQ(outcome_text(upload(event_log("no-client", 450), manager)), "Failed to send log entries successfully");
  const auto rebuilt = capture->find("client is none, reinitializing...");
  ASSERT_EQ(rebuilt.size(), 1u);
  EXPECT_EQ(rebuilt[0].field("client"), "event_client");
  auto logged = messages(*capture);
  // Seven lines with the elapsed time, which varies and is removed before the other six are
  // compared.
  ASSERT_EQ(logged.size(), 7u);
  logged.erase(logged.begin() + 3);  // the elapsed time
  const std::string failed_batch =
      "Failed to send batch 1: status: Unavailable, message: \"no client available\", details: "
      "[], metadata: MetadataMap { headers: {} }";
  EXPECT_EQ(logged,
            (std::vector<std::string>{"Processing 450 log entries", "Split into 3 batches of up to 200 entries each",
                                      failed_batch, "Failed batches 1", "Sent 0/450 entries (0.0% success rate)",
                                      "Failed to send log entries successfully"}));
}

// Kilobytes of a /proc/self/status line ("VmRSS", "VmHWM").
std::size_t status_kilobytes(std::string_view name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name) && line[name.size()] == ':') return std::stoul(line.substr(name.size() + 1));
  // No such line gives 0.
  return 0;
}

// A large file is read in pieces: the upload's peak memory is a small part
// of the file's size, whether or not an event client can be had.
TEST_F(BatchStream, ALargeFileIsReadInPiecesNotWhole) {
  exam_server::RefusingTcpAddress refused;
  point_addresses_at(refused.uri());
  auto manager = make_manager();
  const auto path = scratch_dir() / "large";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // 48 * 1024 is 49152 entries, the count expected in the log. Each message has 1000 extra
    // bytes, and with its other fields a line averages over 1 KiB, which brings the file above the
    // 48 MiB asserted below.
    for (std::int64_t i = 0; i < std::int64_t{48} * 1024; ++i) {
      auto e = entry(i);
      e.message += std::string(1000, 'x');
      out << *protocol::event::log::v1::serialize_client_log_entry(e) << '\n';
    }
  }
  ASSERT_GT(std::filesystem::file_size(path), 48u << 20);
  // Writing 5 starts the peak resident size again from the current one.
  if (!std::ofstream("/proc/self/clear_refs") || !(std::ofstream("/proc/self/clear_refs") << "5"))
    GTEST_SKIP() << "the peak resident size cannot be reset here";
  // Taken after the peak was reset and the file written, so neither the writing nor earlier tests
  // count towards the upload's share.
  const std::size_t before = status_kilobytes("VmRSS");
  logging::LogCapture capture;
  EXPECT_EQ(outcome_text(upload(path, manager)), "Failed to send log entries successfully");
  const std::size_t peak = status_kilobytes("VmHWM");
  EXPECT_TRUE(capture->contains("Processing 49152 log entries"));
  // The bound is 8 MiB against a file of more than 48 MiB, so holding the whole file in memory
  // would fail it.
  EXPECT_LT(peak - before, 8u * 1024u) << "kilobytes above the resident size before the upload";
}

TEST_F(BatchStream, FilesWithoutEntriesSendNothing) {
  auto& server = start_server();
  auto manager = make_manager();
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::string> messages;
  };
  // Lines of white space alone are skipped without being counted, while the three lines of the
  // last case are each counted as dropped: text that is not JSON, JSON with a number where the
  // session id should be text, and bytes that are not UTF-8. A file without a usable entry is
  // still a success.
  const Case cases[] = {
      {"empty", "", {"No log entries to stream"}},
      {"blank", "\n \r\n\t\n", {"No log entries to stream"}},
      {"unreadable",
       "garbage\n{\"sessionId\":5}\n\xff\xfe\n",
       {"Dropped 3 unreadable log lines", "No log entries to stream"}},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so its messages are compared without those of the case before.
    logging::LogCapture capture;
    EXPECT_EQ(outcome_text(upload(event_log(c.name, 0, c.content), manager)), "ok") << c.name;
    EXPECT_EQ(messages(*capture), c.messages) << c.name;
  }
  EXPECT_EQ(server.call_count(Method::StreamClientLog), 0u);
}

TEST_F(BatchStream, AnInvalidByteDropsOnlyItsLine) {
  auto& server = start_server();
  auto manager = make_manager();
  // Index 999 lies outside the three good entries, so this line would show up in the streamed
  // indexes if it were sent.
  std::string broken = *protocol::event::log::v1::serialize_client_log_entry(entry(999));
  // The byte C3 opens a two-byte UTF-8 sequence and a parenthesis cannot complete it. The line is
  // thus invalid UTF-8 inside the message, while its JSON structure stays intact.
  broken.insert(broken.find("Pr"), "\xc3(");
  const auto path = event_log("bad-byte", 3, broken + "\n");
  const auto before = read_file(path);
  logging::LogCapture capture;
  EXPECT_EQ(outcome_text(upload(path, manager)), "ok");
  EXPECT_EQ(streamed_indexes(server), (Batches{range(0, 3)}));
  const auto dropped = capture->find("Dropped 1 unreadable log lines");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, logging::Level::Warn);
  EXPECT_EQ(dropped[0].target, kBatchStreamTarget);
  EXPECT_EQ(read_file(path), before);  // the file is left as it was
}

TEST_F(BatchStream, ReadFailuresAreTheResultAndLogNothing) {
  auto manager = make_manager();
  const auto missing = scratch_dir() / "missing";
  const auto folder = scratch_dir() / "a-folder";
  std::filesystem::create_directories(folder);
  // Both paths exist for the loop in different ways: the first names nothing, the second a
  // directory. The numbers in the texts are Linux's error codes for these cases.
  for (const auto& [path, text] :
       {std::pair{missing, "No such file or directory (os error 2)"}, {folder, "Is a directory (os error 21)"}}) {
    logging::LogCapture capture;
    const auto result = upload(path, manager);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), text);
    // The kind sets a read failure apart from a failed send, which gives one fixed text and a
    // series of log lines. Here the system's own text is the result and nothing is logged under
    // the upload's target.
    EXPECT_EQ(result.error()->kind, BatchStreamError::Kind::Io);
    EXPECT_TRUE(messages(*capture).empty());
  }
}

TEST_F(BatchStream, TheProcessWideManagerServesTheUpload) {
  auto& server = start_server();
  // Called without a manager, so the upload falls back to the process-wide one. The server is
  // started first, so the addresses already lead to it.
  EXPECT_EQ(outcome_text(run(send_client_log_batch(event_log("process-wide", 3)))), "ok");
  EXPECT_EQ(streamed_indexes(server), (Batches{range(0, 3)}));
}

}  // namespace
}  // namespace optl::legacy
