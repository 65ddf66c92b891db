// The kill policy's sorting of processes: exemption and whitelist, the
// program's own processes and descendants, the illegal parent, verification
// requests, started processes and the kill roots, on seeded simulated machines.
#include "snapshot_fixture.hpp"

#include "fake_programs.hpp"

namespace {

using namespace snapshot_test;
using lockdown_windows::process::StartedProcess;
using lockdown_windows::process::UtcTime;

// A machine with only its seeded processes must give an empty kill list. A pid missing from the
// table yields nullopt, which callers can tell apart from System.
TEST_F(KillPolicyTest, ASeededMachineHasNothingToKill) {
  auto s = refreshed();
  EXPECT_TRUE(s.kill_list().empty());
  EXPECT_EQ(s.process_status(0), ProcessKind::System);  // pid 0 still answers
  EXPECT_EQ(s.process_status(3560), ProcessKind::System);
  EXPECT_EQ(s.process_status(99999), std::nullopt);
  // Pid 0 has a status when asked for, but the scan itself must step over it, so no log line may
  // carry that pid.
  for (const auto& e : cap->find("checking process")) EXPECT_NE(e.field("pid"), "0");
}

// Each row from 5000 to 5024 trips one exemption of its own, while 5028 and 5032 trip none and
// form the whole kill list. Note that 5020, with no SID at all, is spared, whereas 5032, whose SID
// is readable but not a system one, is killed.
TEST_F(KillPolicyTest, ExemptionRulesInOrder) {
  // This gives an ordinary-looking SID the account name SYSTEM, so that process 5024 can be exempt
  // only through its account name and not through its SID.
  ASSERT_TRUE(admin::put_account(tm.machine(), {"S-1-5-21-9-9-9-500", "SYSTEM", "HV-EXAM-PC", "user", std::nullopt}));
  add(self(), u"tests.exe");
  add(5000, u"Explorer.EXE");
  add(5004, u"nopath.exe", {.no_path = true});
  add(5008, u"nocwd.exe", {.working_dir = std::nullopt});
  // A lone high surrogate is not valid UTF-16, so this path is present but cannot be turned into
  // UTF-8. Such a process is treated like one whose path is unknown: it is spared.
  add(5012, u"bad.exe", {.path = std::u16string(u"C:\\Apps\\b") + char16_t(0xD800) + u".exe"});
  add(5016, u"system.exe", {.user = kSystemSid});
  add(5020, u"nosid.exe", {.user = std::nullopt});
  add(5024, u"named-system.exe", {.user = "S-1-5-21-9-9-9-500"});
  add(5028, u"game.exe");
  add(5032, u"unknown-user.exe", {.user = "S-1-5-21-1-2-3-4444"});
  auto s = refreshed();
  EXPECT_EQ(s.process_status(self()), ProcessKind::Halvarin);  // this process is the program's own
  EXPECT_TRUE(s.is_exempt_process(s.processes().all().at(self())));
  for (platform::Dword pid : {5000u, 5004u, 5008u, 5012u, 5016u, 5020u, 5024u})
    EXPECT_EQ(s.process_status(pid), ProcessKind::System) << pid;
  EXPECT_EQ(s.process_status(5028), ProcessKind::Restricted);
  EXPECT_EQ(s.process_status(5032), ProcessKind::Restricted);
  EXPECT_EQ(s.kill_list(), (KeySet{key(5028), key(5032)}));
}

// A whitelist entry with a path is compared component by component: the slash direction and the
// case of the drive letter do not matter, so c:/Tools matches C:\Tools, but C:\tools does not. A
// bare name ignores letter case and counts only when the process has no known path.
TEST_F(KillPolicyTest, WhitelistByNameOnlyWithoutAPathAndByPath) {
  add(5000, u"notepad.exe", {.path = u"c:/Tools/notepad.exe"});
  add(5004, u"notepad.exe", {.path = u"C:\\tools\\notepad.exe"});
  add(5008, u"calc.exe", {.path = u"C:\\Apps\\calc.exe"});
  auto s = refreshed(Whitelist{u"C:\\Tools\\notepad.exe", u"CALC.EXE"});
  EXPECT_EQ(s.process_status(5000), ProcessKind::Whitelisted);
  EXPECT_EQ(s.process_status(5004), ProcessKind::Restricted);  // components compare exactly
  EXPECT_EQ(s.process_status(5008), ProcessKind::Restricted);  // a bare name needs an unknown path
  const auto& processes = s.processes().all();
  // This is a copy of the table's row, so clearing its path below leaves the snapshot itself
  // unchanged.
  auto no_path = processes.at(5008);
  no_path.exe.reset();
  EXPECT_TRUE(s.is_whitelisted(no_path));
  // The bare name must match as a whole: a name that merely begins with the whitelisted one is
  // refused.
  no_path.name = u"calc.exe.exe";
  EXPECT_FALSE(s.is_whitelisted(no_path));
}

// Ownership passes down the parent chain over more than one step: 6000 is recognised by name in
// any letter case, 6004 through its parent, and 6008 through 6004. Only 6012, a child of
// explorer.exe, has no own ancestor and stays on the kill list.
TEST_F(KillPolicyTest, TheProgramsProcessesAndTheirDescendantsAreSpared) {
  add(6000, u"Halvarin.EXE", {.start = kEarly});
  add(6004, u"game.exe", {.parent = 6000});
  add(6008, u"child.exe", {.parent = 6004});
  add(6012, u"other.exe", {.parent = 3560});
  add(6016, u"HalvarinToolboxService.exe", {.parent = 736, .start = kEarly});
  add(6020, u"helper.exe", {.parent = 6016});
  auto s = refreshed();
  EXPECT_EQ(s.process_status(6000), ProcessKind::Halvarin);
  EXPECT_EQ(s.process_status(6004), ProcessKind::Halvarin);
  EXPECT_EQ(s.process_status(6008), ProcessKind::Halvarin);
  EXPECT_EQ(s.process_status(6020), ProcessKind::Halvarin);
  EXPECT_EQ(s.kill_list(), (KeySet{key(6012)}));
  EXPECT_EQ(s.illegal_parent(), std::nullopt);  // explorer.exe is a legal parent
  EXPECT_TRUE(cap->find("halvarin has a new illegal parent!").empty());
}

// An illegal parent is one that started the desktop program without being a legal starter such as
// explorer.exe. The snapshot remembers it between refreshes and logs only a change.
TEST_F(KillPolicyTest, AnIllegalParentIsReportedOnceUntilItChanges) {
  add(6100, u"cmd.exe", {.start = kEarly});
  add(6000, u"halvarin.exe", {.parent = 6100});
  auto s = refreshed();
  // The key pairs the pid with the start time, so a later process that reuses pid 6100 would count
  // as a different parent.
  EXPECT_EQ(s.illegal_parent(), key(6100, kEarly));
  ASSERT_NE(s.illegal_parent_process(), nullptr);
  EXPECT_EQ(s.illegal_parent_process()->pid, 6100u);
  // The snapshot was already refreshed once, so this second pass sees the same parent again and
  // must leave the log at one line.
  s.refresh_snapshot();
  auto reported = cap->find("halvarin has a new illegal parent!");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].field("name"), "cmd.exe");
  EXPECT_EQ(reported[0].field("path"), "C:\\Apps\\cmd.exe");

  // The parent is gone: the desktop program has no parent in the table.
  ASSERT_TRUE(admin::remove_process(tm.machine(), 6100));
  s.refresh_snapshot();
  EXPECT_EQ(s.illegal_parent(), std::nullopt);
  EXPECT_EQ(s.illegal_parent_process(), nullptr);
}

TEST_F(KillPolicyTest, ExemptProcessesAreSentForVerification) {
  add(5000, u"nocwd.exe", {.working_dir = std::nullopt});
  add(5004, u"game.exe");
  auto [sender, receiver] = runtime::mpsc::unbounded_channel<VerificationRequest>();
  auto s = new_process_snapshot(std::nullopt)
               .with_verification_sender(std::make_shared<VerificationSender>(std::move(sender)));
  s.refresh_snapshot();
  // Requests are keyed by pid because the order in which the scan sends them is not part of what
  // is tested.
  std::map<std::uint32_t, VerificationRequest> sent;
  while (auto r = receiver.try_recv()) sent.emplace(r->pid, *r);
  // A request carries the start time along with the pid, so the receiver can tell this process
  // from a later one with the same pid.
  EXPECT_EQ(sent.at(5000), (VerificationRequest{5000, static_cast<std::uint64_t>(kLate), u"C:\\Apps\\nocwd.exe"}));
  EXPECT_EQ(sent.at(4).path, std::nullopt);  // the System process has no image
  EXPECT_FALSE(sent.contains(5004));         // killed, not verified
  EXPECT_FALSE(sent.contains(0));

  // The verification thread has ended: the scan stops at the first exempt process.
  receiver.close();
  s.refresh_snapshot();
  // At least pids 4 and 5000 are exempt, so a scan that carried on after the failed send would log
  // this line more than once.
  EXPECT_EQ(cap->find("verification thread channel closed").size(), 1u);
}

// Builds the record of a newly started process, as opposed to a row of the process table. The
// defaults describe the student, so a case names only what sets it apart.
StartedProcess started(std::uint64_t pid, std::string name, std::optional<std::u16string> path,
                       std::optional<std::string> user = "student", std::optional<std::string> sid = kStudentSid) {
  StartedProcess p;
  p.pid = pid;
  p.name = std::move(name);
  p.path = std::move(path);
  // The extra 250 microseconds prove that the time is cut to whole seconds: the log shows kLate
  // exactly, and the key built from this record equals the key of a table row.
  p.start_time = UtcTime(std::chrono::seconds(kLate) + std::chrono::microseconds(250));
  p.session_id = 1;
  p.username = std::move(user);
  p.owner_sid = std::move(sid);
  return p;
}

// Judging a single started process follows rules close to those of the scan, but not the same:
// 7024 has neither user name nor SID and is killed, while the scan spares a row without a SID. A
// spared process must also have been sent for verification, and a killed one must not.
TEST_F(KillPolicyTest, StartedProcessesAreJudged) {
  lockdown_windows_test::write_fake_program(tm, "sfc.exe", lockdown_windows_test::utf16le(u"intact"));
  struct Case {
    StartedProcess process;
    bool kill;
  } cases[] = {
      {started(7000, "game.exe", u"C:\\Apps\\game.exe"), true},
      {started(7004, "notepad.exe", u"C:\\Tools\\notepad.exe"), false},  // whitelisted by path
      {started(7008, "explorer.exe", u"C:\\Windows\\explorer.exe"), false},
      {started(7012, "nopath.exe", std::nullopt), false},
      {started(7016, "svc.exe", u"C:\\Apps\\svc.exe", std::nullopt, kSystemSid), false},
      {started(7020, "odd.exe", u"C:\\Apps\\odd.exe", std::nullopt, "not a sid"), true},
      {started(7024, "anon.exe", u"C:\\Apps\\anon.exe", std::nullopt, std::nullopt), true},
      {started(7028, "named.exe", u"C:\\Apps\\named.exe", "NETWORK SERVICE", "S-1-5-21-1-2-3-4"), false},
      {started(self(), "tests.exe", u"C:\\Apps\\tests.exe"), false},
  };
  auto [sender, receiver] = runtime::mpsc::unbounded_channel<VerificationRequest>();
  auto s = new_process_snapshot(Whitelist{u"C:\\Tools\\notepad.exe"})
               .with_verification_sender(std::make_shared<VerificationSender>(std::move(sender)));
  // The set grows over all cases, which is harmless because no two cases share a pid.
  std::set<std::uint32_t> verified;
  for (const auto& c : cases) {
    EXPECT_EQ(s.check_started_process(c.process), c.kill) << c.process.name;
    while (auto r = receiver.try_recv()) verified.insert(r->pid);
    if (c.kill) EXPECT_FALSE(verified.contains(static_cast<std::uint32_t>(c.process.pid))) << c.process.name;
    else EXPECT_TRUE(verified.contains(static_cast<std::uint32_t>(c.process.pid))) << c.process.name;
  }
  EXPECT_EQ(cap->find("failed to parse SID").at(0).field("sid"), "not a sid");
  EXPECT_EQ(cap->find("started process has same PID as us??").size(), 1u);
  EXPECT_EQ(cap->find("checking started process").at(0).field("st"), std::to_string(kLate));

  // The program's own processes are its own, and are not verified.
  EXPECT_FALSE(s.check_started_process(started(7100, "HALVARIN.exe", u"C:\\Apps\\halvarin.exe")));
  // The match on the name ignores letter case, and the process is remembered as an own one.
  EXPECT_TRUE(s.own_processes().contains(key(7100)));
  EXPECT_FALSE(receiver.try_recv());
}

TEST_F(KillPolicyTest, ACompromisedSystemFileIsKilledEvenWhenWhitelisted) {
  lockdown_windows_test::write_fake_program(
      tm, "sfc.exe",
      lockdown_windows_test::utf16le(u"Windows Resource Protection found integrity violations.\r\nSee CBS.log"));
  // The whitelist names exactly the path that is judged below, so a kill can only mean that the
  // integrity check takes precedence.
  auto s = new_process_snapshot(Whitelist{u"C:\\Windows\\System32\\notepad.exe"});
  auto notepad = started(7000, "notepad.exe", u"C:\\Windows\\System32\\notepad.exe");
  EXPECT_TRUE(s.check_started_process(notepad));
  // The second call repeats the verdict from the cache: the warning is logged twice, but the
  // checker runs once.
  EXPECT_TRUE(s.check_started_process(notepad));
  EXPECT_EQ(s.integrity_cache().at(u"C:\\Windows\\System32\\notepad.exe"), IntegrityState::Compromised);
  std::size_t runs = 0;
  for (const auto& call : tm.calls("child_processes")) runs += call.operation == "CreateProcessW";
  EXPECT_EQ(runs, 1u);  // cached per path
  EXPECT_EQ(cap->find("process has compromised integrity").size(), 2u);

  // A checker that fails is logged and counts as unknown: the process is judged as usual.
  std::filesystem::remove(lockdown_windows_test::system32_file(tm, "sfc.exe"));
  // The path has to be a new one, since the cached verdict for notepad.exe would keep the checker
  // from being called. The user name SYSTEM is what spares this process once its integrity is
  // unknown.
  auto other = started(7004, "cmd.exe", u"C:\\Windows\\System32\\cmd.exe", "SYSTEM", std::nullopt);
  EXPECT_FALSE(s.check_started_process(other));
  EXPECT_TRUE(cap->contains("failed to check file integrity"));
  EXPECT_EQ(s.integrity_cache().at(u"C:\\Windows\\System32\\cmd.exe"), IntegrityState::Unknown);
}

TEST_F(KillPolicyTest, SeenExecutablesAreNotReportedAgain) {
  auto s = new_process_snapshot(std::nullopt);
  auto game = started(7000, "game.exe", u"C:\\Apps\\game.exe");
  // Marking the path as seen only silences the log line; the process is still judged and killed.
  s.seen_executables().insert(u"C:\\Apps\\game.exe");
  EXPECT_TRUE(s.check_started_process(game));
  EXPECT_FALSE(cap->contains("checking started process"));
}

// A kill root is a process to be killed whose parent is not itself being killed, since a root
// takes its tree with it. So 8004 is covered by 8000, while 8012 and 8024 become roots because
// their parents, 8008 and 8016, are spared.
TEST_F(KillPolicyTest, KillRootsSpareSystemParentsAndTheProgramsParents) {
  add(8000, u"launcher.exe", {.start = kEarly});
  add(8004, u"game.exe", {.parent = 8000});          // dies with its parent's tree
  add(8008, u"svchost.exe", {.start = kEarly});     // a user svchost: a system name
  add(8012, u"task.exe", {.parent = 8008});
  add(8016, u"cmd.exe", {.start = kEarly});         // the desktop program's parent
  add(8020, u"halvarin.exe", {.parent = 8016});
  add(8024, u"note.exe", {.parent = 8016});
  add(8028, u"lone.exe");
  auto s = refreshed();
  EXPECT_EQ(s.illegal_parent(), key(8016, kEarly));
  EXPECT_EQ(s.exclude_app_parents(), (KeySet{key(8000, kEarly), key(8012), key(8024), key(8028)}));
  EXPECT_TRUE(cap->contains("not killing halvarin parent"));
}

// Here the wrapper is spared because its child 8104 counts as one of the program's own, and
// killing the wrapper's tree would take that child along. The other child, 8108, is therefore
// listed as a root by itself.
TEST_F(KillPolicyTest, AParentOfAnOwnProcessIsNoRoot) {
  add(8100, u"wrapper.exe", {.parent = 3560, .start = kEarly});
  add(8104, u"service.exe", {.parent = 8100});
  add(8108, u"side.exe", {.parent = 8100});
  auto s = refreshed();
  EXPECT_EQ(s.exclude_app_parents(), (KeySet{key(8108)}));
  EXPECT_TRUE(cap->contains("not killing halvarin process parent"));
}

}  // namespace
