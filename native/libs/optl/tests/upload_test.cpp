// Uploads of the event-log file: one run, the command, the periodic
// schedule on the test clock, and lines appended during an upload.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base_test/read_file.hpp"
#include "exam_server/exam_server.hpp"
#include "logging/capture.hpp"
#include "optl/commands.hpp"
#include "optl/legacy/batch_stream.hpp"
#include "optl/legacy/upload.hpp"
#include "optl/state.hpp"
#include "optl/writer.hpp"
#include "protocol_client/event_log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

#include "event/service/v1/event_service.pb.h"

namespace optl::legacy {
namespace {

using base_test::read_file;

namespace fs = std::filesystem;
using exam_server::Method;
using exam_server::Reply;
using network_manager::NetworkManager;
using network_manager::SharedNetworkManager;
using namespace std::chrono_literals;

// The text ends in a newline because the event log holds one entry per line. Tests also compare
// whole file contents with this result, so the same index has to serialize to the same bytes each
// time.
std::string entry_line(std::int64_t index) {
  protocol::event::log::v1::ClientLogEntry e;
  e.session_id = "s";
  e.index = index;
  return *protocol::event::log::v1::serialize_client_log_entry(e) + "\n";
}

// Calls are numbered from 0 in the order the server got them. at() throws when there was no such
// call, so a missing upload fails the test instead of reading past the end.
std::vector<std::int64_t> indexes_of_call(const exam_server::ExamServer& server, std::size_t call) {
  std::vector<std::int64_t> out;
  for (const auto& r :
       server.calls(Method::StreamClientLog).at(call).decoded<::event::service::v1::StreamClientLogRequest>())
    out.push_back(r.entry().index());
  return out;
}

class Upload : public ::testing::Test {
 protected:
  // The order matters: block_on needs the runtime, uri() needs a server, and the addresses are
  // redirected before the manager is created, so it can't pick up any others.
  void SetUp() override {
    runtime_ = std::move(*runtime::Runtime::create(4));
    // The process id separates test processes running at the same time, the counter separates
    // tests within one process.
    dir_ = fs::temp_directory_path() / fmt::format("optl-upload-{}-{}", getpid(), counter_++);
    fs::create_directories(dir_);
    path_ = dir_ / "event-log";
    server_ = std::make_unique<exam_server::ExamServer>(exam_server::ServerOptions{
        exam_server::process_trusted_pki(), exam_server::Certificate::Good, exam_server::ServerMode::Generated, 0});
    exam_server::point_server_addresses_at(server_->uri());
    manager_ = std::make_shared<runtime::AsyncLocked<NetworkManager>>(runtime_->block_on(NetworkManager::create()));
    set_event_log_path(path_);
  }
  // The event-log path is set through a free function and outlives the fixture, so it is cleared
  // here; otherwise the next test would start with a path into a removed directory.
  void TearDown() override {
    server_->shutdown();
    set_event_log_path(std::nullopt);
    fs::remove_all(dir_);
  }
  // Append mode creates the file if it is missing, and the stream closes on return, so the text is
  // in the file before the caller's next step.
  void write(const std::string& text) {
    std::ofstream out(path_, std::ios::binary | std::ios::app);
    out << text;
  }
  UploadResult once() { return runtime_->block_on(stream_client_logs_once(manager_)); }
  // The server can count a call as ended before the client has shortened the file, so the content
  // is polled, for at most about 10 s.
  bool wait_for_file(const std::string& content) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (read_file(path_) != content) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }

  static inline int counter_ = 0;
  // Declared first and so destroyed last: the manager and the server go while the runtime still
  // exists.
  std::unique_ptr<runtime::Runtime> runtime_;
  fs::path dir_, path_;
  std::unique_ptr<exam_server::ExamServer> server_;
  SharedNetworkManager manager_;
};

TEST_F(Upload, ASuccessfulRunEmptiesTheFileAndAFailedOneKeepsIt) {
  write(entry_line(0) + entry_line(1));
  ASSERT_TRUE(once());
  EXPECT_EQ(indexes_of_call(*server_, 0), (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(read_file(path_), "");

  write(entry_line(2));
  // The queued reply answers the next call only.
  server_->push_reply(Method::StreamClientLog, Reply::status(grpc::StatusCode::INTERNAL, "no"));
  auto failed = once();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().plain_text(), "Failed to batch stream logs");
  // The alternate text adds the cause after the outer message; the plain text has the outer
  // message alone.
  EXPECT_EQ(failed.error().alternate_text(), "Failed to batch stream logs: Failed to send log entries successfully");
  EXPECT_EQ(read_file(path_), entry_line(2));

  // A file without entries is a success and is emptied.
  fs::resize_file(path_, 0);
  write("not an entry\n");
  ASSERT_TRUE(once());
  EXPECT_EQ(read_file(path_), "");
}

// An entry that alone is over the service's message limit can never be
// sent: it is left out and counted, the rest goes, and the file is emptied.
TEST_F(Upload, AnEntryOverTheServicesLimitIsLeftOutAndTheRestIsSent) {
  // The receive limit is an option given at construction, so the fixture's server is replaced, and
  // the addresses and the manager are set up again for the new one.
  server_->shutdown();
  exam_server::ServerOptions options{exam_server::process_trusted_pki(), exam_server::Certificate::Good,
                                     exam_server::ServerMode::Generated, 0};
  options.max_receive_message = static_cast<int>(kEventServiceMessageLimit);
  server_ = std::make_unique<exam_server::ExamServer>(options);
  exam_server::point_server_addresses_at(server_->uri());
  manager_ = std::make_shared<runtime::AsyncLocked<NetworkManager>>(runtime_->block_on(NetworkManager::create()));
  protocol::event::log::v1::ClientLogEntry large;
  large.session_id = "s";
  large.index = 1;
  // 5 << 20 is 5,242,880 bytes of message text. The entry sits between two small ones, so the test
  // shows that entries on both sides of it survive.
  large.message = std::string(std::size_t{5} << 20, 'x');
  write(entry_line(0) + *protocol::event::log::v1::serialize_client_log_entry(large) + "\n" + entry_line(2));
  logging::LogCapture capture;
  const auto result = once();
  ASSERT_TRUE(result) << result.error().alternate_text();
  ASSERT_EQ(server_->call_count(Method::StreamClientLog), 1u);
  EXPECT_EQ(indexes_of_call(*server_, 0), (std::vector<std::int64_t>{0, 2}));
  EXPECT_EQ(read_file(path_), "");
  const auto dropped = capture->find("Dropped 1 unreadable log lines");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, logging::Level::Warn);
  // The entry left out is not part of the total: of three lines two remain, which gives 2/2 and
  // not 2/3.
  EXPECT_TRUE(capture->contains("Sent 2/2 entries (100.0% success rate)"));
}

TEST_F(Upload, NoPathAndAMissingFile) {
  set_event_log_path(std::nullopt);
  logging::LogCapture capture;
  auto answer = runtime_->block_on(optl::stream_logs(manager_));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "No log directory set");
  auto events = capture->find("stream client log failed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "app_lib::command::logger");
  EXPECT_EQ(events[0].field("error"), "No log directory set");

  set_event_log_path(path_);
  auto missing = runtime_->block_on(optl::stream_logs(manager_));
  EXPECT_EQ(missing.error(), "Failed to batch stream logs");
  // A failed run must not create the file as a side effect.
  EXPECT_FALSE(fs::exists(path_));
}

// The writer appends while the server holds the upload: those lines stay,
// only the part that was read and sent is removed.
TEST_F(Upload, LinesAppendedDuringAnUploadAreKept) {
  write(entry_line(0) + entry_line(1));
  server_->push_reply(Method::StreamClientLog, Reply::ok().held_until_released());
  // The upload is spawned because once() would block this thread, which still has to append lines
  // and release the reply.
  auto run = runtime::spawn(runtime_->executor(), stream_client_logs_once(manager_));
  ASSERT_TRUE(server_->wait_for_calls(Method::StreamClientLog, 1, 10s));
  {
    // This writer takes the shared event-log lock. flush() has to return while the reply is still
    // held, so an upload that kept the lock during its call would hang the test here.
    NonBlockingWriter writer(open_for_append(path_).value(), 16, &event_log_file_lock());
    writer.write(entry_line(2));
    writer.write(entry_line(3));
    writer.flush();
  }
  server_->release_held_replies();
  auto result = runtime_->block_on(run.join());
  // The outer result says that the task finished, the inner one that the upload succeeded.
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(indexes_of_call(*server_, 0), (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(read_file(path_), entry_line(2) + entry_line(3));
  ASSERT_TRUE(once());
  EXPECT_EQ(indexes_of_call(*server_, 1), (std::vector<std::int64_t>{2, 3}));
}

// Runs fall 60 s, 120 s, ... after the start; a run that lasts past ticks
// is followed by the missed runs back to back.
TEST_F(Upload, PeriodicScheduleOnTheTestClock) {
  runtime::TestClock clock;
  write(entry_line(0));
  server_->push_reply(Method::StreamClientLog, Reply::ok().held_until_released());
  // The start time is passed in, so the ticks don't depend on when the detached task first gets to
  // run.
  runtime::spawn_detached(runtime_->executor(), stream_client_logs(manager_, clock.now()));
  clock.advance(59s);
  write(entry_line(1));  // no run so far: the first one sends both lines
  clock.advance(1s);
  ASSERT_TRUE(server_->wait_for_calls(Method::StreamClientLog, 1, 10s));

  // The run lasts until 210 s; the ticks of 120 s and 180 s are due then.
  clock.advance(150s);
  // Written while the first run is held, after that run has read the file, so it is left for the
  // run of the 120 s tick. The run due at 180 s then finds nothing to send and makes no call.
  write(entry_line(2));
  server_->release_held_replies();
  ASSERT_TRUE(server_->wait_for_ended_calls(Method::StreamClientLog, 2, 10s)) << "the missed tick runs at once";
  EXPECT_EQ(indexes_of_call(*server_, 0), (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(indexes_of_call(*server_, 1), (std::vector<std::int64_t>{2}));
  EXPECT_TRUE(wait_for_file(""));

  write(entry_line(3));
  // 60 + 150 + 30 = 240 s, the next regular tick. The call count is cumulative, so this run makes
  // the third call.
  clock.advance(30s);  // 240 s
  ASSERT_TRUE(server_->wait_for_ended_calls(Method::StreamClientLog, 3, 10s));
  EXPECT_EQ(indexes_of_call(*server_, 2), (std::vector<std::int64_t>{3}));
}

// The upload a panic starts flushes the event-log writer before it reads:
// the panic's own line, still in the writer's queue, is sent.
TEST_F(Upload, ThePanicUploadSendsTheLineStillInTheWritersQueue) {
  std::mutex held;  // holds the writer's next write back
  // The writer gets this test's own mutex instead of the shared event-log lock, so the test alone
  // decides when the line may reach the file.
  auto writer = std::make_shared<NonBlockingWriter>(open_for_append(path_).value(), 16, &held);
  set_event_log_writer(writer);
  std::unique_lock hold(held);
  writer->write(entry_line(7));
  // Taken before the task starts, as the baseline: a higher count later means the upload has taken
  // its own reference to the writer.
  const long owners = writer.use_count();
  auto run = runtime::spawn(runtime_->executor(), optl::optl_log_stream_task(manager_));
  // The writer goes on once the upload waits for it, or the upload has
  // read the file without the line.
  while (writer.use_count() == owners && !run.is_finished()) std::this_thread::yield();
  hold.unlock();
  ASSERT_TRUE(runtime_->block_on(run.join()));
  ASSERT_EQ(server_->call_count(Method::StreamClientLog), 1u);
  EXPECT_EQ(indexes_of_call(*server_, 0), (std::vector<std::int64_t>{7}));
  EXPECT_EQ(read_file(path_), "");
  // Drops the registered writer before the local mutex it points to is destroyed.
  set_event_log_writer({});
}

// Either command may be the one that sends the entry. Overlapping runs could both read it and send
// it twice, which the call count of 1 rules out.
TEST_F(Upload, ConcurrentCommandsEachGetTheirAnswer) {
  write(entry_line(0));
  auto a = runtime::spawn(runtime_->executor(), optl::stream_logs(manager_));
  auto b = runtime::spawn(runtime_->executor(), optl::stream_logs(manager_));
  auto ra = runtime_->block_on(a.join());
  auto rb = runtime_->block_on(b.join());
  ASSERT_TRUE(ra && rb);
  EXPECT_TRUE(*ra);
  EXPECT_TRUE(*rb);
  EXPECT_EQ(server_->call_count(Method::StreamClientLog), 1u) << "the second run found the file empty";
}

}  // namespace
}  // namespace optl::legacy

namespace optl {
namespace {

TEST(EventLogWriter, ADeletedFileIsCreatedAgainAtTheNextWrite) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("optl-writer-{}", getpid());
  std::filesystem::create_directories(dir);
  const auto path = dir / "event-log";
  // The path is passed besides the open file so that the writer can open it anew.
  NonBlockingWriter writer(open_for_append(path).value(), 16, &event_log_file_lock(), path);
  writer.write("one\n");
  // Without this flush "one" could still be queued when the file is removed, and would then land
  // in the new file.
  writer.flush();
  // On POSIX systems an open descriptor stays writable after its file is removed, so a writer that
  // kept using it would lose "two" without an error.
  std::filesystem::remove(path);
  writer.write("two\n");
  writer.flush();
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "two\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace optl
