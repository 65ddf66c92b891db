/*
 * Runs the real recovery log worker against files in a private folder and reads back what it left
 * on disk. Tests start a worker, queue actions through its sender, and drop the sender to make it
 * finish; only then is the file's final state settled. The entries are the undo operations still
 * owed, so the cases check when an entry is added, removed, carried over or kept from a clear.
 * Others cover faults, fallback folders, symbolic links, damaged content and a full queue.
 * Passphrase functions at namespace scope let a test break or hold the worker in the middle of a
 * write.
 */
#include "lockdown_core/recovery_log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "logging/capture.hpp"
#include "recovery_fixture.hpp"

namespace lockdown_core {
namespace {

using namespace lockdown_core::testing;
using A = RecoveryLogAction;

// Atomic because the test thread sets it while the worker's thread reads it.
std::atomic<bool> g_passphrase_fails{false};
// The test passphrase, or a throw while g_passphrase_fails is set.
SecretBytes failing_passphrase() {
  if (g_passphrase_fails) throw std::runtime_error("passphrase store gone");
  return test_passphrase();
}

// Sends actions from a runtime task and waits for the worker to finish them.
class WorkerTest : public ::testing::Test {
 protected:
  // Returns once the queue has taken the action, which may be before the worker handles it. Call
  // finish() or wait for the written report before looking at the file.
  void send(RecoveryLogAction action) {
    auto result = rt->block_on(send_one(*sender, std::move(action)));
    ASSERT_TRUE(result);
  }
  // The sender is held by reference and must outlive the coroutine, while the action is moved into
  // the coroutine's own frame.
  static asio::awaitable<bool> send_one(RecoveryLogSender& sender, RecoveryLogAction action) {
    auto sent = co_await sender.send(std::move(action));
    co_return sent.has_value();
  }
  // Ends the worker (drops the sender) and waits for its thread.
  void finish() {
    // With the sender gone the worker handles what is still queued and then ends. The ten-second
    // limit turns a hang into a failure.
    sender.reset();
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  // May be called again after finish() to run a second worker on the same folder; carried holds
  // the entries that the new log begins with.
  void start(RecoveryLogLocation location, std::vector<ApplicableOperation> carried = {}) {
    auto worker = spawn_recovery_log_worker(location, std::move(carried));
    ASSERT_TRUE(worker) << worker.error().text();
    sender.emplace(std::move(worker->sender));
    finished = worker->finished;
    path = worker->path;
  }

  // Members are destroyed in reverse order, so the sender goes before the runtime and the folder
  // is removed last.
  RecoveryFolder folder;
  std::unique_ptr<runtime::Runtime> rt = make_runtime(2);
  std::optional<RecoveryLogSender> sender;
  std::shared_future<void> finished;
  fs::path path;
};

TEST_F(WorkerTest, MissingAndEmptyFilesGiveNoOperations) {
  logging::LogCapture cap;
  // The data folder does not exist yet, so this covers a missing folder as well as a missing file.
  auto none = find_operations_to_roll_back("hv_recovery_log", folder.data(), &test_passphrase);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(cap->contains("no recovery log file found"));
  fs::create_directories(folder.data());
  // Zero bytes is what a cleared log looks like, so it must read as no operations and not as a
  // failed decryption.
  write_bytes(folder.data() / "hv_recovery_log", {});
  auto empty = find_operations_to_roll_back("hv_recovery_log", folder.data(), &test_passphrase);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(cap->contains("recovery log file was empty"));
}

TEST_F(WorkerTest, StartEmptiesTheFileAndActionsRewriteItWhole) {
  fs::create_directories(folder.data());
  // Two entries of an earlier run. They are not passed to start() as carried over, so the new
  // worker must drop them.
  write_log(folder.data() / "hv_recovery_log", {logged_operation(-1), logged_operation(-2)});
  start(folder.location());
  EXPECT_EQ(path, folder.data() / "hv_recovery_log");
  EXPECT_EQ(fs::file_size(path), 0u);

  auto a = logged_operation(-10), b = logged_operation(-11);
  // If the shorter rewrite left old bytes at the end, the file would no longer decrypt to exactly
  // the list with b.
  a.description = std::string(300, 'x');  // longer than what remains later
  send({A::OperationStarted{a, std::nullopt}});
  send({A::OperationStarted{b, std::nullopt}});
  send({A::OperationRolledBack{-10}});
  send({A::OperationRolledBack{-99}});  // no such entry: the file stays as it is
  finish();
  std::string b_json;
  ASSERT_TRUE(protocol::lockdown::lifecycle::v1::write_applicable_operation_json(b, b_json));
  // Compares the exact text: the log is one JSON array with the remaining entry, and nothing
  // before or after it.
  EXPECT_EQ(log_plaintext(path), "[" + b_json + "]");
  auto back = find_operations_to_roll_back("hv_recovery_log", folder.data(), &test_passphrase);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::vector<ApplicableOperation>{b});
}

// Traces one list: two entries with id -1, then one after the first removal, then none after the
// discard. The clear that arrives in between is remembered until the list is empty.
TEST_F(WorkerTest, LastRemovalLeavesAnEmptyListAndClearCutsTheFile) {
  logging::LogCapture cap;
  start(folder.location());
  send({A::OperationStarted{logged_operation(-1), std::nullopt}});
  send({A::OperationStarted{logged_operation(-1), std::nullopt}});
  send({A::OperationRolledBack{-1}});  // removes only the earlier of the two
  send({A::ClearLog{}});               // an undo still pending: kept
  send({A::OperationRolledBack{-5}});
  // A discarded undo leaves the list just as a completed one does. Because a clear is waiting, the
  // file is cut to zero bytes and no empty list is written.
  send({A::RollbackDiscarded{-1}});    // the last one gone: the clear happens now
  finish();
  EXPECT_EQ(fs::file_size(path), 0u);
  // Two appends and one removal rewrote the file; the clear with an entry
  // left and the unknown id did not.
  int rewrites = 0;
  // Counts the spans that a rewrite opens, which shows writes that the final file cannot.
  for (const auto& span : cap->spans()) rewrites += span.name == "update_encrypted_file";
  EXPECT_EQ(rewrites, 3);
  EXPECT_TRUE(cap->contains("recovery log keeps operations that are not rolled back yet"));
  auto missing = cap->find("no recovery log entry found for rolled back operation");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].field("id"), "-5");

  // In this second run the list is already empty when the clear arrives, so it takes effect at
  // once.
  start(folder.location());
  send({A::OperationStarted{logged_operation(-3), std::nullopt}});
  send({A::OperationRolledBack{-3}});
  send({A::ClearLog{}});
  finish();
  // After the last removal (and before the clear) the file held "[]".
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_TRUE(cap->contains("clearing recovery log"));
}

TEST_F(WorkerTest, CarriedOverEntriesAreWrittenAtStartAndSurviveClear) {
  // No action is sent before the first read, so the carried entry must be on disk by the time the
  // worker has been spawned.
  start(folder.location(), {logged_operation(-7)});
  EXPECT_EQ(find_operations_to_roll_back("hv_recovery_log", folder.data(), &test_passphrase).value(),
            std::vector<ApplicableOperation>{logged_operation(-7)});
  send({A::OperationStarted{logged_operation(-8), std::nullopt}});
  send({A::OperationRolledBack{-8}});
  // The entry -7 still waits for its undo, so this clear must not lose it, although -8 is done.
  send({A::ClearLog{}});
  finish();
  EXPECT_EQ(find_operations_to_roll_back("hv_recovery_log", folder.data(), &test_passphrase).value(),
            std::vector<ApplicableOperation>{logged_operation(-7)});
}

TEST_F(WorkerTest, StartedActionTellsWhenWritten) {
  start(folder.location());
  // The sending half travels inside the action and the worker answers through it, so a caller can
  // hold back a change until its undo is on disk.
  auto [tx, rx] = runtime::oneshot::channel<bool>();
  send({A::OperationStarted{logged_operation(-4), std::move(tx)}});
  auto written = rt->block_on([](runtime::oneshot::Receiver<bool> r) -> asio::awaitable<bool> {
    // No value means the sending half was dropped without an answer, which counts as not written.
    auto v = co_await r.recv();
    co_return v.has_value() && *v;
  }(std::move(rx)));
  EXPECT_TRUE(written);
  // Already on disk when told.
  EXPECT_EQ(find_operations_to_roll_back("hv_recovery_log", folder.data(), &test_passphrase)->size(), 1u);
  finish();
}

// Whether the worker reported the run's undo as written.
bool written_after(runtime::Runtime& rt, runtime::oneshot::Receiver<bool> rx) {
  // Gives false both when the worker reports a failure and when it drops the channel unanswered.
  return rt.block_on([](runtime::oneshot::Receiver<bool> r) -> asio::awaitable<bool> {
    auto v = co_await r.recv();
    co_return v.has_value() && *v;
  }(std::move(rx)));
}

TEST_F(WorkerTest, AFaultingWorkerIsLoggedAndFailsEveryLaterAction) {
  auto location = folder.location();
  location.passphrase = &failing_passphrase;
  // Started while the passphrase still works, so the fault falls on the first action and not on
  // the start.
  start(location);
  logging::LogCapture cap;
  g_passphrase_fails = true;
  auto first = runtime::oneshot::channel<bool>();
  send({A::OperationStarted{logged_operation(-4), std::move(first.first)}});
  EXPECT_FALSE(written_after(*rt, std::move(first.second)));
  // Reset only after the answer has come, when the worker has already met the fault. The flag
  // outlives this test, so it must not stay set.
  g_passphrase_fails = false;
  auto faults = cap->find("recovery log worker failed");
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].field("err"), "passphrase store gone");
  // Later actions are refused, even though the passphrase works again.
  auto second = runtime::oneshot::channel<bool>();
  send({A::OperationStarted{logged_operation(-5), std::move(second.first)}});
  EXPECT_FALSE(written_after(*rt, std::move(second.second)));
  send({A::ClearLog{}});
  finish();
  auto refused = cap->find("recovery log unavailable after a fault of its worker");
  // The two are the started action -5 and the clear. Both carry the text of the first fault, so
  // the cause stays visible in later log lines.
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[1].field("err"), "passphrase store gone");
  // The file is still as the start left it: neither -4 nor -5 reached it.
  EXPECT_EQ(find_operations_to_roll_back("hv_recovery_log", folder.data(), &test_passphrase)->size(), 0u);
}

// With no folder to make and TMPDIR naming no folder, the start fails with
// the RecoveryLog error instead of throwing.
TEST_F(WorkerTest, NoTemporaryFolderFailsTheStart) {
  // A path below a regular file cannot be created whatever rights the user has, so the failure
  // does not depend on who runs the test.
  write_bytes(folder.root() / "plain-file", {});
  // The fixture's destructor puts the earlier TMPDIR back.
  setenv("TMPDIR", (folder.root() / "plain-file").c_str(), 1);  // NOLINT(concurrency-mt-unsafe): the test is alone here
  auto location = folder.location();
  location.folder = folder.root() / "plain-file" / "data";
  auto worker = spawn_recovery_log_worker(location);
  ASSERT_FALSE(worker);
  EXPECT_EQ(worker.error().plain_text(), display(LockdownCoreError(LockdownCoreError::RecoveryLog{})));
}

TEST_F(WorkerTest, UnusableFolderMovesTheLogToTheTemporaryFolder) {
  logging::LogCapture cap;
  write_bytes(folder.root() / "plain-file", {});
  auto location = folder.location();
  location.folder = folder.root() / "plain-file" / "data";
  start(location);
  // TMPDIR still names the fixture's own folder here, so the fallback file stays private to the
  // test.
  EXPECT_EQ(path, folder.temp() / "hv_recovery_log");
  EXPECT_TRUE(cap->contains("failed to access recovery log folder, switching to temp folder"));
  send({A::OperationStarted{logged_operation(-1), std::nullopt}});
  finish();
  EXPECT_EQ(find_operations_to_roll_back("hv_recovery_log", folder.temp(), &test_passphrase)->size(), 1u);
}

TEST_F(WorkerTest, TheServiceLogNeverFallsBackToTheTemporaryFolder) {
  logging::LogCapture cap;
  write_bytes(folder.root() / "plain-file", {});
  auto location = folder.location("service_recovery_log");
  location.folder = folder.root() / "plain-file" / "data";
  // This switch alone decides the outcome: the same unusable folder with the fallback left on
  // moves the log to the temporary folder.
  location.temp_fallback = false;
  auto worker = spawn_recovery_log_worker(location);
  ASSERT_FALSE(worker);
  EXPECT_EQ(worker.error().text(), "recovery log operation failed");
  EXPECT_TRUE(cap->contains("failed to create recovery log"));
  EXPECT_FALSE(fs::exists(folder.temp() / "service_recovery_log"));
  // With the fallback off, places() must list the folder's own file alone, so nothing looks for
  // this log in the temporary folder.
  EXPECT_EQ(location.places(), std::vector<fs::path>{location.folder / "service_recovery_log"});
}

TEST_F(WorkerTest, LinksAreNeitherReadNorWrittenThrough) {
  fs::create_directories(folder.data());
  const fs::path target = folder.root() / "elsewhere";
  // The target is a valid log under the right passphrase, so a read that followed the link would
  // succeed and fail the test.
  write_log(target, {logged_operation(-1)});
  const auto target_bytes = file_bytes(target);
  fs::create_symlink(target, folder.data() / "hv_recovery_log");
  logging::LogCapture cap;
  auto read = find_operations_to_roll_back("hv_recovery_log", folder.data(), &test_passphrase);
  EXPECT_FALSE(read);
  EXPECT_TRUE(cap->contains("failed to access or create recovery file"));

  // A stale rewrite left as a link is removed, not written through either.
  fs::create_symlink(target, folder.data() / "hv_recovery_log.new");
  // Here the link at the log's own path does not stop the start; the worker puts a regular file in
  // its place.
  start(folder.location());
  send({A::OperationStarted{logged_operation(-2), std::nullopt}});
  finish();
  EXPECT_FALSE(fs::is_symlink(path));
  // Comparing all bytes also catches a target that was emptied or rewritten with an equal list.
  EXPECT_EQ(file_bytes(target), target_bytes);
  EXPECT_EQ(find_operations_to_roll_back("hv_recovery_log", folder.data(), &test_passphrase)->size(), 1u);
}

TEST_F(WorkerTest, DamagedOrForeignContentFailsToRead) {
  fs::create_directories(folder.data());
  const fs::path log = folder.data() / "hv_recovery_log";
  logging::LogCapture cap;
  const auto passphrase = test_passphrase();
  // A complete array followed by a stray character: decryption succeeds, and the parser must still
  // refuse the rest.
  std::string text = "[] x";
  write_bytes(log, *age::encrypt_with_passphrase({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                                                 passphrase.view(), 10));
  auto trailing = find_operations_to_roll_back("hv_recovery_log", folder.data(), &test_passphrase);
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().text().starts_with("recovery log operation failed: "));
  EXPECT_TRUE(cap->contains("failed to deserialize operations"));

  // Whitespace around and inside the array is allowed, so only real trailing content counts as
  // damage.
  text = " [ ] \n";
  write_bytes(log, *age::encrypt_with_passphrase({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                                                 passphrase.view(), 10));
  EXPECT_TRUE(find_operations_to_roll_back("hv_recovery_log", folder.data(), &test_passphrase)->empty());

  // Encrypted with the service log's passphrase. The read must report an error, since an empty
  // result would look as if there were nothing to undo.
  write_bytes(log, *encode_recovery_log({logged_operation(-1)}, &settings::service_recovery_log_passphrase, 10));
  auto foreign = find_operations_to_roll_back("hv_recovery_log", folder.data(), &test_passphrase);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(), "recovery log operation failed: incorrect passphrase");
}

// A passphrase source that holds the worker until the test lets it go.
std::mutex gate_mutex;
// Signals changes of gate_open, which is read and written under gate_mutex. The gate begins open,
// so a worker can start without being held.
std::condition_variable gate_changed;
bool gate_open = true;
// Atomic so that the test can poll it without the mutex. Above zero means the worker is inside the
// passphrase call.
std::atomic<int> gate_waiting{0};
SecretBytes gated_passphrase() {
  std::unique_lock lock(gate_mutex);
  ++gate_waiting;
  // Waiting releases the mutex, which lets the test open the gate; the predicate covers early
  // wakeups and a gate that is already open.
  gate_changed.wait(lock, [] { return gate_open; });
  --gate_waiting;
  return test_passphrase();
}

// The worker must hold one action outside the queue before the count begins. Then 64 more fill the
// queue, and the next send has to wait until the gate opens.
TEST_F(WorkerTest, SixtyFourQueuedActionsMakeTheNextSendWait) {
  auto location = folder.location();
  location.passphrase = &gated_passphrase;
  start(location);
  {
    std::lock_guard lock(gate_mutex);
    gate_open = false;
  }
  send({A::OperationStarted{logged_operation(-1), std::nullopt}});  // the worker takes it and waits
  while (gate_waiting.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Ids -100 to -163 match no entry, so once released the worker passes over them without a
  // rewrite or another passphrase call.
  for (int i = 0; i < 64; ++i) send({A::OperationRolledBack{-100 - i}});
  // Spawned as a task, because waiting for this send here would block the test before it could
  // open the gate.
  auto blocked = runtime::spawn(rt->executor(), send_one(*sender, {A::ClearLog{}}));
  // Gives the task time to run; a send that found room would have finished by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(blocked.is_finished());
  {
    // Changed under the mutex so that the worker cannot miss the notification between testing the
    // flag and going to sleep.
    std::lock_guard lock(gate_mutex);
    gate_open = true;
  }
  gate_changed.notify_all();
  auto joined = rt->block_on(blocked.join());
  ASSERT_TRUE(joined);
  // The waiting send must succeed once there is room: a full queue delays an action and does not
  // drop it.
  EXPECT_TRUE(*joined);
  finish();
}

}  // namespace
}  // namespace lockdown_core
