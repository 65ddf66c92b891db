// Starting programs as the console user and reviving killed processes, on the
// simulated machine: the new process's row is checked field by field.
#include "lockdown_windows/process/start.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "lockdown_windows/process/handle.hpp"
#include "lockdown_windows/process/snapshot.hpp"
#include "logging/capture.hpp"
#include "platform/backends.hpp"
#include "platform/sim/processes_admin.hpp"
#include "platform/sim/services_admin.hpp"
#include "platform/sim/sessions_admin.hpp"
#include "platform/sim/test_machine.hpp"
#include "platform/utf16.hpp"
#include "runtime/runtime.hpp"
#include "student_sid.hpp"

namespace {

using namespace lockdown_windows::process;
using namespace lockdown_windows::process::handle;
using lockdown_windows::WindowsError;
namespace admin = platform::sim::admin;

// These are the caller's flags only. Starting a process adds the extended startup info flag,
// 0x00080000, and a new console, 0x10, which is why the journal shows 0x08080410.
constexpr platform::Dword kFlags = platform::kCreateNoWindow | platform::kCreateUnicodeEnvironment;

// Every test gets a fresh simulated machine and log capture. Tests read results back from the
// machine's process table and from its journal of system calls.
class StartTest : public ::testing::Test {
 protected:
  platform::sim::TestMachine tm;
  logging::LogCapture cap;

  void SetUp() override {
    put_file("Program Files/Game/game.exe");
    std::filesystem::create_directories(tm.dir() / "drive_c" / "Users" / "student");
  }
  // This runs after the test body has ended, so handles held by its local variables are already
  // closed and whatever is still open was leaked by the code under test.
  void TearDown() override { EXPECT_EQ(tm->open_handles(), 0u) << "a handle was left open"; }
  void put_file(const std::string& path) {
    auto host = tm.dir() / "drive_c" / path;
    std::filesystem::create_directories(host.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before any start looks for it.
    std::ofstream(host) << "MZ";
  }
  admin::ProcessRecord row(platform::Dword pid) {
    auto all = admin::processes(tm.machine());
    for (const auto& p : *all)
      if (p.pid == pid) return p;
    // The failure is recorded without ending the test; the empty record returned next makes the
    // caller's comparisons fail instead of crashing.
    ADD_FAILURE() << "no process " << pid;
    return {};
  }
  // Returns the first matching call in the journal, so a test that starts several processes would
  // see the detail of the first one only.
  std::string journal_detail(const std::string& operation) {
    for (const auto& c : tm.calls())
      if (c.operation == operation) return c.detail;
    return "";
  }
  // Searches everything since the journal was last cleared, so a hit may stem from an earlier step
  // of the same test.
  bool called(const std::string& operation) {
    for (const auto& c : tm.calls())
      if (c.operation == operation) return true;
    return false;
  }
  // Counts whole entries, name and value together, which lets a test tell a duplicated variable
  // from one that was replaced.
  static std::size_t count(const std::vector<std::u16string>& env, const std::u16string& entry) {
    return static_cast<std::size_t>(std::count(env.begin(), env.end(), entry));
  }
};

// Follows one request with every option set, from its fields to the row of the new process, and
// then checks that the environment block, the user profile and the attribute list were given back.
TEST_F(StartTest, AProgramStartsInTheUsersSessionWithItsEnvironment) {
  // Naming a process as the parent of a new one requires this access right on its handle. The
  // handle must stay open until the start is done, since the raw value taken below does not own
  // it.
  auto explorer = open_process(3560, platform::kProcessCreateProcess);
  ASSERT_TRUE(explorer);
  platform::Handle parent = explorer->get();
  StartProcessRequest request;
  request.program = u"C:\\Program Files\\Game\\game.exe";
  // Mixed and doubled separators still name the same file as the program, so this first argument
  // is dropped and the command line holds the path once.
  request.arguments = {u"C:/Program Files//Game/game.exe", u"-x", u"two words"};  // the program itself first
  request.environment_variables = {{u"EXAM_ID", u"42"}, {u"USERNAME", u"exam\0cut"}};
  // The literal in the list above ends at its NUL when converted to a string. The explicit length
  // of 8, four letters, the NUL and three more, keeps the NUL inside the value so that the cut can
  // be tested.
  request.environment_variables[1].second = std::u16string(u"exam\0cut", 8);
  request.working_directory = u"C:\\Users\\student";
  request.session_id = 1;
  // The request stores only the address, so the local handle variable has to outlive the call.
  request.parent_process = &parent;
  request.creation_flags = kFlags;
  auto pid = start_process_as_console_user(std::move(request));
  ASSERT_TRUE(pid) << display(pid.error());

  auto p = row(*pid);
  EXPECT_EQ(p.image_path, u"C:\\Program Files\\Game\\game.exe");
  EXPECT_EQ(p.exe_name, u"game.exe");
  EXPECT_EQ(p.command_line, u"\"C:\\Program Files\\Game\\game.exe\" -x \"two words\"");
  EXPECT_EQ(p.user_sid, kStudentSid);
  EXPECT_EQ(p.session_id, 1u);
  // The parent is the explorer passed in the request, not the process that made the call.
  EXPECT_EQ(p.parent_pid, 3560u);
  EXPECT_EQ(p.working_dir, u"C:\\Users\\student");
  EXPECT_EQ(count(p.environment, u"USERPROFILE=C:\\Users\\student"), 1u);
  EXPECT_EQ(count(p.environment, u"EXAM_ID=42"), 1u);
  // The user's own USERNAME comes first, the added one (cut at its NUL) after it.
  auto first = std::find(p.environment.begin(), p.environment.end(), u"USERNAME=student");
  auto added = std::find(p.environment.begin(), p.environment.end(), u"USERNAME=exam");
  ASSERT_NE(first, p.environment.end());
  ASSERT_NE(added, p.environment.end());
  // Added variables are appended behind the user's own and do not replace them, so both entries
  // exist and their order matters to whoever reads the block.
  EXPECT_LT(first, added);
  EXPECT_EQ(journal_detail("CreateProcessAsUserW"), "flags 0x08080410 desktop Winsta0\\Default cwd C:\\Users\\student");
  EXPECT_EQ(cap->find("successfully started process").at(0).field("pid"), std::to_string(*pid));
  for (const char* released : {"DestroyEnvironmentBlock", "UnloadUserProfile", "DeleteProcThreadAttributeList"})
    EXPECT_TRUE(called(released)) << released;
}

TEST_F(StartTest, FlagsAndTheFirstArgument) {
  StartProcessRequest detached;
  detached.program = u"C:\\Program Files\\Game\\game.exe";
  // Unlike separators, letter case is compared exactly, so this argument is not recognised as the
  // program and appears as a second element of the command line.
  detached.arguments = {u"c:\\program files\\game\\game.exe"};  // differs in letter case: stays
  detached.creation_flags = platform::kDetachedProcess;
  detached.use_console_session = true;
  auto pid = start_process_as_console_user(std::move(detached));
  ASSERT_TRUE(pid) << display(pid.error());
  // The value is made of the detached flag 0x8, the Unicode environment flag 0x400 and the
  // extended startup info flag 0x00080000. The new console flag 0x10 is left out, because Windows
  // does not allow it together with a detached process.
  EXPECT_EQ(journal_detail("CreateProcessAsUserW"), "flags 0x00080408 desktop Winsta0\\Default cwd -");
  EXPECT_EQ(row(*pid).command_line, u"\"C:\\Program Files\\Game\\game.exe\" \"c:\\program files\\game\\game.exe\"");
}

// The program is passed only inside the command line, where Windows tries an unquoted path at each
// space in turn, beginning with C:\Program.exe. The decoy file would then win, so the quotes
// decide which program runs.
TEST_F(StartTest, AQuotedProgramIsNeverMistakenForAShorterPath) {
  put_file("Program.exe");  // what an unquoted "C:\Program Files\..." would start
  StartProcessRequest request;
  request.program = u"C:\\Program Files\\Game\\game.exe";
  request.use_console_session = true;
  auto pid = start_process_as_console_user(std::move(request));
  ASSERT_TRUE(pid);
  EXPECT_EQ(row(*pid).image_path, u"C:\\Program Files\\Game\\game.exe");
}

// Each attempt fails one stage later than resources may have been taken, and the handle check at
// the end of the test covers the tokens of all of them.
TEST_F(StartTest, FailuresBeforeTheProcessReleaseWhatWasTaken) {
  auto explorer = open_process(3560, platform::kProcessCreateProcess);
  platform::Handle parent = explorer->get();
  // Turns an attempt into one string, either "started" or the error text, so that each failure can
  // be compared in a single line.
  auto attempt = [&](bool console, std::optional<std::uint32_t> session, const platform::Handle* with_parent) {
    StartProcessRequest r;
    r.program = u"C:\\Program Files\\Game\\game.exe";
    r.use_console_session = console;
    r.session_id = session;
    r.parent_process = with_parent;
    auto pid = start_process_as_console_user(std::move(r));
    return pid ? std::string("started") : display(pid.error());
  };
  ASSERT_TRUE(admin::set_console_session(tm.machine(), std::nullopt));
  // Clears the calls made so far, so that the checks below see only what the attempts did.
  ASSERT_TRUE(tm->clear_journal());
  EXPECT_EQ(attempt(true, std::nullopt, &parent), "Failed to start process: No physically logged-on user found");
  EXPECT_FALSE(called("WTSQueryUserToken"));
  // Without a console user the start gives up before building the attribute list, so there is
  // nothing to release yet.
  EXPECT_FALSE(called("InitializeProcThreadAttributeList"));

  // The own token is read and duplicated, then no session names the user.
  EXPECT_EQ(attempt(false, std::nullopt, &parent), "Failed to start process: failed to get session ID");
  EXPECT_TRUE(called("DuplicateTokenEx"));
  // This attempt got further: the list had been built for the parent handle and must be deleted on
  // the way out.
  EXPECT_TRUE(called("DeleteProcThreadAttributeList"));

  // A program that does not run as LocalSystem may not take a session's token.
  tm.fail_next("sessions", "WTSQueryUserToken", platform::kErrorPrivilegeNotHeld);
  EXPECT_EQ(attempt(false, 1, nullptr),
            "Failed to start process: user token operation failed: Failed to query user token. Make sure the "
            "service is running as LocalSystem.");

  tm.fail_next("process_creation", "CreateProcessAsUserW", platform::kErrorAccessDenied);
  // The code shown is the Win32 error 5 in its HRESULT form, 0x80070000 plus 5.
  EXPECT_EQ(attempt(false, 1, &parent),
            "Failed to start process: CreateProcessAsUserW failed: Access is denied. (0x80070005)");
  EXPECT_TRUE(cap->contains("CreateProcessAsUserW failed"));
  tm.fail_next("process_creation", "CreateEnvironmentBlock", platform::kErrorNotEnoughMemory);
  EXPECT_EQ(attempt(false, 1, nullptr),
            "Failed to start process: environment block operation failed: Failed to create environment block");
}

// The capacity is fixed when the list is made: with room for one attribute, the first is accepted
// and the second is refused with an error.
TEST_F(StartTest, AnAttributeListHoldsWhatItWasMadeFor) {
  auto list = new_attribute_list(1);
  ASSERT_TRUE(list);
  platform::Handle value{4};
  EXPECT_TRUE(list->set(platform::kProcThreadAttributeParentProcess, &value, sizeof value));
  EXPECT_EQ(list->set(0x00020002, &value, sizeof value).error(), "not enough capacity");
}

// Joining and then splitting must return the same elements. The hard cases are the empty element,
// which needs a pair of quotes to survive, inner quotes, which need escaping, and a quoted element
// ending in a backslash, which must be doubled or it would escape the closing quote.
TEST_F(StartTest, CommandLinesSplitBackIntoTheirElements) {
  std::vector<std::u16string> elements = {u"C:\\Program Files\\a.exe",
                                          u"",
                                          u"plain",
                                          u"a \"quoted\" word",
                                          u"trailing\\",
                                          u"C:\\dir with space\\",
                                          u"tab\there",
                                          std::u16string(u"lone") + char16_t(0xD800)};
  // The program is handed over separately, so the arguments start at the second element.
  std::vector<std::u16string> arguments(elements.begin() + 1, elements.end());
  auto line = command_line_of(elements[0], arguments);
  EXPECT_EQ(admin::split_command_line(line), elements);
  // Quotes are added only where needed; neither of these elements has a space.
  EXPECT_EQ(command_line_of(u"C:\\a.exe", {u"b"}), u"C:\\a.exe b");
}

// A process-creation facility whose environment block is a prepared one.
class PreparedBlocks : public platform::ProcessCreation {
 public:
  explicit PreparedBlocks(std::u16string block) : block_(std::move(block)) {}
  platform::OsResult<void> initialize_proc_thread_attribute_list(std::byte*, platform::Dword, std::size_t*) override {
    return platform::os_fail(platform::kErrorInvalidParameter);
  }
  platform::OsResult<void> update_proc_thread_attribute(std::byte*, platform::Dword, const void*,
                                                        std::size_t) override {
    return platform::os_fail(platform::kErrorInvalidParameter);
  }
  void delete_proc_thread_attribute_list(std::byte*) override {}
  // The pointer leads into the member string and stays valid as long as this object lives and the
  // string is not changed.
  platform::OsResult<const char16_t*> create_environment_block(platform::Handle, bool) override {
    return block_.c_str();
  }
  platform::OsResult<void> destroy_environment_block(const char16_t* block) override {
    // Compares addresses, not contents: handing back a rebuilt copy instead of the block that was
    // given out would leave this false.
    destroyed = block == block_.c_str();
    return {};
  }
  platform::OsResult<platform::ProcessInformation> create_process_as_user(platform::Handle, std::u16string&,
                                                                          platform::Dword, const char16_t*,
                                                                          std::optional<std::u16string_view>,
                                                                          const platform::StartupInfoEx&) override {
    return platform::os_fail(platform::kErrorInvalidParameter);
  }
  bool destroyed = false;

 private:
  std::u16string block_;
};

TEST(EnvironmentBlocks, EntriesRebuildAndTheUntouchedSystemBlock) {
  platform::sim::TestMachine tm;
  auto set = tm->backends();
  // The length of 22 takes in the NUL after C=3, and the string's own terminator supplies the
  // second NUL that ends the block.
  auto prepared = std::make_shared<PreparedBlocks>(std::u16string(u"=C:=C:\\Apps\0A=1\0B\0C=3\0\0", 22));
  set.process_creation = prepared;
  {
    // The environment block below is declared later and so destroyed first, which means its
    // release still reaches the prepared facility.
    platform::ScopedBackends installed(set);
    auto block = create_environment_block(std::nullopt, false);
    ASSERT_TRUE(block);
    const char16_t* system = block->environment_block_pointer();
    EXPECT_EQ(block->environment_block_pointer(), system);  // nothing added: the system's block itself
    block->add_environment_variables({});
    // Adding an empty list must not cause a rebuild, so the pointer remains the system's own.
    EXPECT_EQ(block->environment_block_pointer(), system);
    // The equals sign that splits an entry is looked for after the first character, so "=C:" is a
    // name of its own. Reading ends at the entry B, which has no equals sign, and C=3 is not
    // returned.
    EXPECT_EQ(block->environment_entries(), (std::vector<EnvironmentEntry>{{u"=C:", u"C:\\Apps"}, {u"A", u"1"}}));
    block->add_environment_variables({{u"A", u"2"}, {std::u16string(u"N\0X", 3), u"refused"}});
    const char16_t* rebuilt = block->environment_block_pointer();
    EXPECT_NE(rebuilt, system);
    // The rebuilt block holds the readable entries and then the new one, with A=1 kept before A=2.
    // The pair whose name contains a NUL is left out altogether, whereas a NUL in a value merely
    // shortens the value.
    EXPECT_EQ(std::u16string(rebuilt, 21), std::u16string(u"=C:=C:\\Apps\0A=1\0A=2\0\0", 21));
  }
  EXPECT_TRUE(prepared->destroyed);
}

TEST_F(StartTest, RevivedProcessesAndServices) {
  // A service: started with its recorded command line as arguments.
  ASSERT_TRUE(admin::put_service(tm.machine(), {.name = "AgentSvc",
                                                .display_name = "Agent",
                                                .path_name = "C:\\Program Files\\Game\\game.exe --service",
                                                .start_name = "LocalSystem"}));
  ProcessState service{.path = u"C:\\Program Files\\Game\\game.exe",
                       .command_line = {u"C:\\Program Files\\Game\\game.exe", u"--service"},
                       .ran_as_user = false,
                       .service_name = "AgentSvc"};
  // A service is started through the service manager and not as a process of its own, so success
  // is reported as 0 instead of a pid.
  EXPECT_EQ(revive_process(service, nullptr), 0u);
  auto starts = admin::service_starts(tm.machine());
  ASSERT_EQ(starts->size(), 1u);
  EXPECT_EQ(starts->at(0).arguments, service.command_line);
  EXPECT_FALSE(called("CreateProcessAsUserW"));
  EXPECT_EQ(revive_process(service, nullptr).error(), WindowsError::StartServiceError("IO error in winapi call"));

  // Without a recorded session, and for a process of the system account, a
  // revived process runs as the console user, never as this (service) account.
  for (bool ran_as_user : {true, false}) {
    ProcessState own{.path = u"C:\\Program Files\\Game\\game.exe",
                     .command_line = {u"C:\\Program Files\\Game\\game.exe"},
                     .ran_as_user = ran_as_user,
                     .session_id = ran_as_user ? std::nullopt : std::optional<std::uint32_t>(0)};
    auto pid = revive_process(own, nullptr);
    ASSERT_TRUE(pid) << display(pid.error());
    // S-1-5-18 is the well-known SID of LocalSystem.
    EXPECT_NE(row(*pid).user_sid, "S-1-5-18");
    EXPECT_EQ(row(*pid).session_id, 1u);
  }
}

// Takes a process through the whole cycle of recording, killing and reviving, and compares the new
// row with the one seeded here.
TEST_F(StartTest, KilledProcessesAreRevivedFieldByField) {
  ASSERT_TRUE(admin::put_process(tm.machine(), {.pid = 9000,
                                                .parent_pid = 3560,
                                                .exe_name = u"game.exe",
                                                .image_path = u"C:\\Program Files\\Game\\game.exe",
                                                .command_line = u"\"C:\\Program Files\\Game\\game.exe\" --level 3",
                                                .session_id = 1,
                                                .user_sid = kStudentSid,
                                                .start_time = admin::filetime_from_unix(1714564800),
                                                .working_dir = u"C:\\Users\\student",
                                                .environment = {u"EXAM_ID=42", u"USERNAME=student"}}));
  auto rt = std::move(runtime::Runtime::create(1).value());
  auto snapshot = snapshot::new_process_snapshot(std::nullopt);
  snapshot.refresh_snapshot();
  // The states must be collected before the kill, because the command line, working directory and
  // environment are read from the running process.
  auto states = snapshot.collect_revivable_processes(snapshot.exclude_app_parents(), u"C:\\Windows", {});
  ASSERT_EQ(states.size(), 1u);
  ASSERT_TRUE(rt->block_on(snapshot.terminate_all()));
  // The pid no longer resolves to a session, which shows that the process is really gone and the
  // row checked below belongs to a new one.
  ASSERT_FALSE(platform::processes()->process_id_to_session_id(9000));

  auto explorer = open_process(3560, platform::kProcessCreateProcess);
  platform::Handle parent = explorer->get();
  auto pid = revive_process(states[0], &parent);
  ASSERT_TRUE(pid) << display(pid.error());
  auto p = row(*pid);
  EXPECT_EQ(p.image_path, u"C:\\Program Files\\Game\\game.exe");
  // The recorded line was split into elements and joined again; the program's path is quoted once
  // and not repeated as an argument.
  EXPECT_EQ(p.command_line, u"\"C:\\Program Files\\Game\\game.exe\" --level 3");
  EXPECT_EQ(p.user_sid, kStudentSid);
  EXPECT_EQ(p.session_id, 1u);
  EXPECT_EQ(p.parent_pid, 3560u);
  EXPECT_EQ(p.working_dir, u"C:\\Users\\student");
  EXPECT_EQ(count(p.environment, u"EXAM_ID=42"), 1u);
  // Recorded variables are added to a fresh user environment, so a name present in both appears
  // twice.
  EXPECT_EQ(count(p.environment, u"USERNAME=student"), 2u);  // the user's and the recorded one
  EXPECT_EQ(journal_detail("CreateProcessAsUserW"), "flags 0x08080410 desktop Winsta0\\Default cwd C:\\Users\\student");
}

// Variable values may hold secrets such as tokens, so the text meant for logs gives the names and
// leaves the values out.
TEST(StartRequests, DebugFormShowsVariableNamesOnly) {
  StartProcessRequest r;
  r.program = u"C:\\a.exe";
  r.environment_variables = {{u"EXAM_TOKEN", u"secret-value"}};
  auto text = debug_text(r);
  EXPECT_NE(text.find("EXAM_TOKEN"), std::string::npos);
  EXPECT_EQ(text.find("secret-value"), std::string::npos);
}

}  // namespace
