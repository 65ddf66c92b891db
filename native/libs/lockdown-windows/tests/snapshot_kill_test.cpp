// The kill policy's kills: the initial tree kill (never of a tree that holds
// the program), the two-pass termination with its waits, and the records of
// what to revive, on seeded simulated machines.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>

#include "snapshot_fixture.hpp"

namespace {

using namespace snapshot_test;
using lockdown_windows::WindowsError;
using lockdown_windows::process::ProcessState;

// The machine's table, except that the listed processes answer a forced
// kill with success and live on (once, or for good).
class StubbornTable : public platform::ProcessTable {
 public:
  // Takes the real table to pass calls on to, and the number of kills that each listed id is to
  // survive.
  StubbornTable(std::shared_ptr<platform::ProcessTable> inner, std::map<platform::Dword, int> survivals)
      : inner_(std::move(inner)), survivals_(std::move(survivals)) {}
  platform::OsResult<std::vector<platform::TableProcess>> list_processes() override { return inner_->list_processes(); }
  platform::OsResult<void> kill_process(platform::Dword pid, platform::Qword start) override {
    // Counts the request before deciding its fate, so a kill that was swallowed is counted too.
    ++kills[pid];
    // A positive count runs down to 0, after which kills get through: with 1 the first is
    // swallowed and the second is real. A count of -1 moves away from 0, so that process survives
    // each kill a test sends.
    if (auto it = survivals_.find(pid); it != survivals_.end() && it->second != 0) {
      --it->second;
      // Reports success although nothing happened, so the caller can learn the truth only by
      // reading the table again.
      return {};
    }
    return inner_->kill_process(pid, start);
  }
  platform::OsResult<std::vector<platform::TreeKillOutcome>> kill_process_tree(platform::Dword root) override {
    // Tree kills go straight through and are neither counted nor withheld. The survivals apply to
    // single kills alone.
    return inner_->kill_process_tree(root);
  }
  platform::OsResult<std::vector<platform::LocalUser>> list_users() override { return inner_->list_users(); }
  std::map<platform::Dword, int> kills;

 private:
  std::shared_ptr<platform::ProcessTable> inner_;
  std::map<platform::Dword, int> survivals_;
};

class TerminateTest : public KillPolicyTest {
 protected:
  // Kept beside the installed set so that a test can read the kill counts afterwards.
  std::shared_ptr<StubbornTable> table;
  std::unique_ptr<platform::ScopedBackends> installed;
  // Processes in `survivals` survive that many kills (-1: every kill).
  void stubborn(std::map<platform::Dword, int> survivals) {
    // Starts from the machine's own backends and swaps one of them, so the other calls still reach
    // the same simulated machine.
    auto set = tm->backends();
    table = std::make_shared<StubbornTable>(set.process_table, std::move(survivals));
    set.process_table = table;
    // The replacement lasts as long as this object. It has to be in place before the test takes
    // its snapshot and kills.
    installed = std::make_unique<platform::ScopedBackends>(std::move(set));
  }
  // Takes the replacement out before the fixture's members are destroyed. In tests that did not
  // call `stubborn` the pointer is null and this does nothing.
  void TearDown() override { installed.reset(); }
};

TEST_F(TerminateTest, AnEmptyKillListWaitsOnceAndSucceeds) {
  // The seeded Windows processes are all exempt, so a snapshot without added ones has nothing to
  // kill.
  auto s = refreshed();
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(terminate(s));
  auto waited = std::chrono::steady_clock::now() - started;
  // One pass waits at least 500 ms even with nothing to kill. The upper bound of 1000 ms rules out
  // a second wait.
  EXPECT_GE(waited, std::chrono::milliseconds(500));
  EXPECT_LT(waited, std::chrono::milliseconds(1000));
  EXPECT_EQ(cap->find("processes to check state of").at(0).field("count"), "0");
}

TEST_F(TerminateTest, KilledProcessesAreGoneAtTheSecondPass) {
  add(9000, u"game.exe");
  add(9004, u"chat.exe");
  auto s = refreshed();
  EXPECT_TRUE(terminate(s));
  EXPECT_FALSE(alive(9000));
  EXPECT_FALSE(alive(9004));
  EXPECT_TRUE(cap->contains("possibly killed process: game.exe"));
  // One message per killed process: the second pass looks for both and finds neither.
  EXPECT_EQ(cap->find("process not found, has probably died").size(), 2u);
  auto first = cap->find("possibly killed process: game.exe").at(0);
  EXPECT_TRUE(first.in_span("terminate_all - first iteration"));
}

TEST_F(TerminateTest, TwoSurvivorsFailTheTermination) {
  add(9000, u"game.exe");
  add(9004, u"chat.exe");
  add(9008, u"late-dier.exe");
  stubborn({{9000, -1}, {9004, -1}, {9008, 1}});  // the third dies at its second kill
  auto s = refreshed();
  auto started = std::chrono::steady_clock::now();
  auto result = terminate(s);
  // Survivors cause a second round with its own wait, so two times 500 ms is the least it can
  // take.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));  // two waits
  ASSERT_FALSE(result);
  // The names are joined by line breaks. late-dier.exe is missing because its second kill worked,
  // so the check after the last wait no longer finds it.
  EXPECT_EQ(result.error(), WindowsError::ProcessesTerminateFailed("game.exe\nchat.exe"));
  EXPECT_EQ(display(result.error()), "Failed to terminate processes: game.exe\nchat.exe");
  EXPECT_TRUE(cap->contains("failed to kill all processes: game.exe\nchat.exe"));
  // One kill in the first pass and one in the second, with no further attempts.
  EXPECT_EQ(table->kills[9008], 2);
  EXPECT_FALSE(alive(9008));
  EXPECT_TRUE(cap->contains("process is still alive, attempting to kill it again: late-dier.exe"));
  // The pass reads the reported executables and never adds to them.
  EXPECT_TRUE(s.seen_executables().empty());

  // A reported executable's kills are no longer logged.
  s.seen_executables().insert(u"C:\\Apps\\game.exe");
  // The first run logged these same messages, so the checks below would read old entries without
  // this.
  cap->clear();
  // The kills still take place and still fail. Being on the list of reported executables changes
  // the logging, not the policy.
  EXPECT_FALSE(terminate(s));
  for (const auto& span : cap->spans()) {
    // `rfind` with position 0 tests for a prefix, which covers the spans of both passes.
    if (span.name.rfind("terminate_all", 0) == 0) {
      EXPECT_NE(span.field("name"), "game.exe");
    }
  }
  EXPECT_FALSE(cap->contains("possibly killed process: game.exe"));
  EXPECT_FALSE(cap->contains("process is still alive, attempting to kill it again: game.exe"));
  // chat.exe was not marked as reported, so its line must still appear. This shows that the
  // silence is per executable.
  EXPECT_TRUE(cap->contains("process is still alive, attempting to kill it again: chat.exe"));
}

TEST_F(TerminateTest, AProcessThatRefusesToDieIsCountedAsBenign) {
  // Access denied is a failed kill: reported, and at the second pass the
  // process is taken for a protected, benign one.
  add(9000, u"guarded.exe");
  // The count of 2 covers both passes. With one failure the second kill would succeed and the
  // benign case would not be reached.
  tm.fail_next("process_table", "KillProcess", platform::kErrorAccessDenied, 2);
  auto s = refreshed();
  // Termination succeeds although the process is alive: a refused kill at the second pass takes it
  // off the list of survivors, unlike a kill that reports success without effect.
  EXPECT_TRUE(terminate(s));
  EXPECT_TRUE(alive(9000));
  EXPECT_TRUE(cap->contains("failed to send kill signal: guarded.exe"));
  EXPECT_TRUE(cap->contains("failed to send kill signal to process, assuming it is benign: guarded.exe"));
  EXPECT_FALSE(cap->contains("possibly killed process: guarded.exe"));
}

TEST_F(TerminateTest, AReusedIdIsAnotherProcess) {
  add(9000, u"game.exe");
  // The old process must outlive the first kill, so that its id is still taken when the newcomer
  // replaces it.
  stubborn({{9000, 1}});
  auto s = refreshed();
  // During the wait the id goes to a new process with another start time.
  std::thread reuse([&] {
    // 200 ms falls inside the 500 ms wait, after the first pass has sent its kills and before the
    // second one looks.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Same id with a start 60 seconds later, which makes it a different key and so a different
    // process.
    add(9000, u"newcomer.exe", {.start = kLate + 60});
  });
  auto first = terminate(s);
  // The thread must be joined before it goes out of scope, since destroying a joinable
  // `std::thread` ends the program.
  reuse.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(cap->contains("process has same PID as one killed, but different start time."));
  // The kill list still holds the old key: the next pass kills nothing.
  cap->clear();
  EXPECT_TRUE(terminate(s));
  EXPECT_EQ(cap->find("start time differs, process PID was reused").at(0).field("new_start_time"),
            std::to_string(kLate + 60));
  EXPECT_TRUE(alive(9000));
}

TEST_F(KillPolicyTest, TreesOfKillRootsAreKilledWhole) {
  // Parent links make one tree of 8000, 8004 and 8008, while 8012 and 8016 stand alone. That gives
  // three roots for five processes.
  add(8000, u"launcher.exe", {.start = kEarly});
  add(8004, u"game.exe", {.parent = 8000});
  add(8008, u"helper.exe", {.parent = 8004});
  add(8012, u"lone.exe");
  add(8016, u"gone-soon.exe");
  auto s = refreshed();
  // The snapshot still lists 8016, so its tree kill finds no such process. The failure is logged
  // and the other trees are still handled.
  ASSERT_TRUE(admin::remove_process(tm.machine(), 8016));  // ended since the refresh
  kill_trees(s);
  EXPECT_EQ(cap->find("failed to kill process tree").at(0).field("pid"), "8016");
  for (platform::Dword pid : {8000u, 8004u, 8008u, 8012u}) EXPECT_FALSE(alive(pid)) << pid;
  auto killed = cap->find("process killed");
  ASSERT_EQ(killed.size(), 4u);
  // Within a tree the root is reported first and its child next, as the parent id 8000 in the
  // second record shows.
  EXPECT_EQ(killed[0].field("name"), "launcher.exe");
  EXPECT_EQ(killed[1].field("parent_pid"), "8000");
  // One attempt per root and not per process: the children go with their root, and 8016 counts
  // although it was gone.
  EXPECT_EQ(cap->find("attempting to kill process tree").size(), 3u);
  EXPECT_TRUE(s.kill_list().contains(key(8004)));  // the snapshot itself is unchanged
}

TEST_F(KillPolicyTest, AFailedTreeIsLoggedAndTheNextFollows) {
  add(8000, u"first.exe");
  add(8004, u"second.exe");
  tm.fail_next("process_table", "KillProcessTree", platform::kErrorAccessDenied);
  auto s = refreshed();
  kill_trees(s);
  EXPECT_EQ(cap->find("failed to kill process tree").at(0).field("err"), "Access is denied. (0x80070005)");
  // One failure was armed for two trees, so exactly one process is left. The sum leaves open which
  // tree came first.
  EXPECT_EQ(alive(8000) + alive(8004), 1);
}

TEST_F(KillPolicyTest, NoTreeThatHoldsTheProgramOrItsAncestorsIsKilled) {
  // A terminal window, its shell, and the desktop program started from it.
  add(8100, u"WindowsTerminal.exe", {.start = kEarly - 60});
  // The start times rise from parent to child, as in a real chain where the parent has to exist
  // first.
  add(8104, u"cmd.exe", {.parent = 8100, .start = kEarly});
  add(8108, u"halvarin.exe", {.parent = 8104});
  // The program that runs the kill, started from another shell.
  add(8200, u"pwsh.exe", {.start = kEarly});
  // Gives the running test its own row under pwsh.exe, so that its ancestors can be found in the
  // table.
  add(self(), u"lockdown-windows-tests.exe", {.parent = 8200});
  add(8300, u"game.exe");
  auto s = refreshed();
  // All three trees are candidates for the kill, including the two that must be spared. Sparing
  // them is therefore the work of the tree kill itself and not of this list.
  ASSERT_EQ(s.exclude_app_parents(), (KeySet{key(8100, kEarly - 60), key(8200, kEarly), key(8300)}));
  kill_trees(s);
  EXPECT_TRUE(alive(8100) && alive(8104) && alive(8108));
  EXPECT_TRUE(alive(8200) && alive(self()));
  // 8300 is the control: it holds neither program, so the guard must not stop its kill.
  EXPECT_FALSE(alive(8300));
  // One message for the tree with halvarin.exe in it and one for the tree with the running
  // program.
  EXPECT_EQ(cap->find("not killing process tree that holds halvarin").size(), 2u);
}

TEST_F(KillPolicyTest, ARealProcessOfThisHostIsNeverSignalled) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    while (true) pause();
  }
  ASSERT_TRUE(admin::register_real_process(tm.machine(), static_cast<platform::Dword>(child)));
  // Relies on the newly registered process being the last row of the table.
  auto record = admin::processes(tm.machine())->back();
  add(8000, u"launcher.exe", {.start = kEarly});
  // Hangs the real process under a simulated launcher, so that killing the launcher's tree reaches
  // it.
  record.parent_pid = 8000;
  record.working_dir = u"C:\\Users\\student";  // even with a working folder on record
  // Writes the changed row back over the registered one, because `record` is just a copy.
  ASSERT_TRUE(admin::put_process(tm.machine(), record));
  auto s = refreshed();
  kill_trees(s);
  // The tree kill meets the real process and is refused with access denied, while the simulated
  // root is still killed.
  EXPECT_EQ(cap->find("process maybe already killed?").at(0).field("err"), "Access is denied. (0x80070005)");
  EXPECT_EQ(::kill(child, 0), 0) << "the host process was signalled";
  EXPECT_FALSE(alive(8000));
  // Calls the table directly, past the policy. The row's start is in 100 ns steps since 1601, so
  // it is divided to seconds and shifted to 1970: 133590372000000000 becomes 13359037200 and then
  // 1714563600.
  auto direct = platform::process_table()->kill_process(
      platform::process_id_of_host(child), static_cast<platform::Qword>(record.start_time / 10000000 - 11644473600));
  EXPECT_FALSE(direct);
  EXPECT_EQ(::kill(child, 0), 0);
  ::kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST_F(KillPolicyTest, RevivableRecordsOfUserAndServiceProcesses) {
  // Three shapes of environment entry: a normal pair, one without an equals sign, which is
  // dropped, and one that begins with it. The last is split at its first equals sign into an empty
  // name and C:=C:\Apps.
  add(9100, u"game.exe", {.environment = {u"EXAM_TOKEN=secret-value", u"NOEQUALS", u"=C:=C:\\Apps"}});
  add(9104, u"agent.exe", {.parent = 736, .user = kSystemSid, .session = 0});
  add(9108, u"updater.exe", {.parent = 736, .user = kSystemSid, .session = 0});
  add(9112, u"sysapp.exe", {.path = u"C:\\Windows\\sysapp.exe"});
  add(9116, u"gone.exe", {.no_path = true});
  add(9120, u"system-user.exe", {.user = kSystemSid});
  auto s = refreshed();
  // Services are tied to processes by id. The second has no start account, which decides
  // differently below than LocalSystem does.
  std::vector<lockdown_windows::wmi::WmiService> services = {
      {.process_id = 9104, .name = "AgentSvc", .state = "Running", .start_name = "LocalSystem"},
      {.process_id = 9108, .name = "UpdaterSvc", .state = "Running"},
  };
  // The last key has a known id but another start time, so it matches no process in the snapshot.
  KeySet keys = {key(9100), key(9104), key(9108), key(9112), key(9116), key(9120), key(9100, kEarly)};
  auto states = s.collect_revivable_processes(keys, u"C:\\Windows", services);
  // Seven keys give four records. Left out are the program under C:\Windows, the one without a
  // path and the key with the wrong start time.
  ASSERT_EQ(states.size(), 4u);
  // The quoted command line is split into arguments, and the session is kept because the program
  // ran as a user.
  EXPECT_EQ(states[0], (ProcessState{.path = u"C:\\Apps\\game.exe",
                                     .command_line = {u"C:\\Apps\\game.exe", u"--run"},
                                     .working_dir = u"C:\\Users\\student",
                                     .environment = {{u"EXAM_TOKEN", u"secret-value"}, {u"", u"C:=C:\\Apps"}},
                                     .ran_as_user = true,
                                     .session_id = 1}));
  // For a service under the system account the service name is recorded, while working folder,
  // environment and session stay at their defaults.
  EXPECT_EQ(states[1], (ProcessState{.path = u"C:\\Apps\\agent.exe",
                                     .command_line = {u"C:\\Apps\\agent.exe", u"--run"},
                                     .ran_as_user = false,
                                     .service_name = "AgentSvc"}));
  EXPECT_TRUE(states[2].ran_as_user);  // no start account known
  EXPECT_EQ(states[2].service_name, "UpdaterSvc");
  EXPECT_EQ(states[3].path, u"C:\\Apps\\system-user.exe");
  // The account alone decides here: no service belongs to this process, yet the system account
  // makes it a non-user record without a session.
  EXPECT_FALSE(states[3].ran_as_user);
  EXPECT_EQ(states[3].session_id, std::nullopt);
}

TEST_F(KillPolicyTest, AProcessWhoseAccountCannotBeToldIsLeftOut) {
  add(9100, u"game.exe");
  auto s = refreshed();
  // Armed after the refresh, so that the failure hits the account lookup during collection.
  tm.fail_next("security", "ConvertSidToStringSidW", platform::kErrorInvalidSid);
  // When the account cannot be told, the process is dropped and a warning is logged, with no guess
  // about how to revive it.
  EXPECT_TRUE(s.collect_revivable_processes({key(9100)}, u"C:\\Windows", {}).empty());
  auto warned = cap->find("failed to query if process is local system");
  ASSERT_EQ(warned.size(), 1u);
  auto proc = warned[0].field("proc").value_or("");
  // The warning prints the process with its variable names but without their values.
  EXPECT_NE(proc.find("EXAM_TOKEN"), std::string::npos);
  EXPECT_EQ(proc.find("secret-value"), std::string::npos) << "an environment value reached the log";
}

TEST(ProcessStateForms, JsonBothWaysAndADebugFormWithoutValues) {
  ProcessState state{.path = u"C:\\Apps\\game.exe",
                     .command_line = {u"C:\\Apps\\game.exe", u"-x"},
                     .working_dir = u"C:\\Users\\student",
                     .environment = {{u"EXAM_TOKEN", u"secret-value"}},
                     .ran_as_user = true,
                     .session_id = 1};
  auto json = lockdown_windows::process::process_state_to_json(state);
  ASSERT_TRUE(json);
  // The path is written as plain text, while arguments and environment entries are lists of UTF-16
  // code units: "-x" becomes [45,120]. Absent values are written as null. The text is compared
  // exactly, so key order counts too.
  EXPECT_EQ(
      *json,
      R"({"path":"C:\\Apps\\game.exe","command_line":[{"Windows":[67,58,92,65,112,112,115,92,103,97,109,101,46,101,120,101]},{"Windows":[45,120]}],"working_dir":"C:\\Users\\student","environment":[[{"Windows":[69,88,65,77,95,84,79,75,69,78]},{"Windows":[115,101,99,114,101,116,45,118,97,108,117,101]}]],"ran_as_user":true,"service_name":null,"session_id":1})");
  // Reading the text back must give an equal state, so no field is lost on the way.
  EXPECT_EQ(lockdown_windows::process::process_state_from_json(*json), state);

  auto debug = debug_text(state);
  EXPECT_NE(debug.find("EXAM_TOKEN"), std::string::npos);
  EXPECT_EQ(debug.find("secret-value"), std::string::npos);

  ProcessState bad = state;
  // A low surrogate on its own is not valid UTF-16 and has no UTF-8 form. The path is written as
  // text, so it is refused and not altered.
  bad.path = std::u16string(u"C:\\") + char16_t(0xDC00);
  EXPECT_EQ(lockdown_windows::process::process_state_to_json(bad).error(), "path contains invalid UTF-8 characters");
  EXPECT_FALSE(lockdown_windows::process::process_state_from_json(R"({"path":1})"));
}

// What a reader of records written elsewhere (a recovery log of an older
// build, another writer) meets: optional keys left out, keys given twice,
// keys it does not know.
TEST(ProcessStateForms, OptionalKeysMayBeMissingAndAKeyGivenTwiceIsRefused) {
  using lockdown_windows::process::process_state_from_json;
  // The required fields without the outer braces, so that each case below can append its own keys.
  const std::string required =
      R"("path":"C:\\Apps\\chat.exe","command_line":[{"Windows":[45,120]}],"environment":[],"ran_as_user":true)";
  auto bare = process_state_from_json("{" + required + "}");
  ASSERT_TRUE(bare) << bare.error();
  // Left-out optional keys read as the field defaults, and an explicit null gives the same result.
  EXPECT_EQ(*bare, (ProcessState{.path = u"C:\\Apps\\chat.exe", .command_line = {u"-x"}, .ran_as_user = true}));
  auto with_nulls =
      process_state_from_json("{" + required + R"(,"working_dir":null,"service_name":null,"session_id":null})");
  EXPECT_EQ(with_nulls, bare);
  // An unknown key is skipped along with its nested value and does not make the record fail.
  auto unknown = process_state_from_json("{" + required + R"(,"priority":{"class":[1,2]}})");
  EXPECT_EQ(unknown, bare);

  struct Case {
    std::string text;
    std::string error;  // a part of the error text
  };
  // A repeated key is refused even if its first value was null, so null counts as given. The
  // numbers sit one past their limits: 4294967296 is 2 to the 32nd for the session, and 65536 is 2
  // to the 16th for a code unit.
  const std::vector<Case> refused = {
      {"{" + required + R"(,"path":"C:\\Apps\\other.exe"})", "duplicate field `path`"},
      {"{" + required + R"(,"session_id":1,"session_id":2})", "duplicate field `session_id`"},
      {"{" + required + R"(,"working_dir":null,"working_dir":"C:\\"})", "duplicate field `working_dir`"},
      {R"({"path":"C:\\a.exe","command_line":[{"Windows":[1],"Windows":[2]}],"environment":[],"ran_as_user":true})",
       "duplicate field `Windows`"},
      {R"({"path":"C:\\a.exe","command_line":[],"environment":[]})", "missing field `ran_as_user`"},
      {R"({"path":"C:\\a.exe","command_line":[],"ran_as_user":false})", "missing field `environment`"},
      {R"({"path":1,"command_line":[],"environment":[],"ran_as_user":false})", "invalid type"},
      {"{" + required + R"(,"session_id":4294967296})", "invalid value"},
      {R"({"path":"a","command_line":[{"Windows":[65536]}],"environment":[],"ran_as_user":false})", "invalid value"},
      {R"({"path":"a","command_line":[],"environment":[[{"Windows":[65]}]],"ran_as_user":false})",
       "fewer than two elements"},
      {"{" + required + "} x", "trailing characters"},
  };
  for (const auto& c : refused) {
    auto read = process_state_from_json(c.text);
    ASSERT_FALSE(read) << c.text;
    // Each refusal starts with the same prefix. The rest is matched in part, so further detail in
    // the text does not break the test.
    EXPECT_TRUE(read.error().starts_with("invalid process state: ")) << read.error();
    EXPECT_NE(read.error().find(c.error), std::string::npos) << c.text << " gave " << read.error();
  }
}

TEST(ActionRequiredTexts, AsTheMonitorWritesThem) {
  EXPECT_EQ(operation_requires_user_action_text(42), "Operation 42 requires user action");
  // The names come already joined by line breaks, in the same form as the text of
  // ProcessesTerminateFailed.
  EXPECT_EQ(manual_process_killing_required_text("game.exe\nchat.exe"),
            "Manual process killing required for processes: game.exe\nchat.exe");
}

}  // namespace
