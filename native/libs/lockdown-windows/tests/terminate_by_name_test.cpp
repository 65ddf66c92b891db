// The task list and task kill programs of the simulated machine, and ending
// every process of one image name through them.
#include <gtest/gtest.h>

#include "fake_programs.hpp"
#include "lockdown_windows/process/lookup.hpp"
#include "lockdown_windows/process/terminate.hpp"
#include "logging/capture.hpp"
#include "platform/backends.hpp"
#include "platform/sim/processes_admin.hpp"
#include "platform/utf16.hpp"
#include "runtime/runtime.hpp"

namespace {

using lockdown_windows::WindowsError;
using lockdown_windows_test::write_fake_program;
namespace admin = platform::sim::admin;
namespace process = lockdown_windows::process;

// Two routes are offered to the tests: terminate and running go through the library on the
// runtime, while run starts a program straight through the backend, so the programs can be checked
// apart from the code that uses them.
class TerminateByNameTest : public ::testing::Test {
 protected:
  platform::sim::TestMachine tm;
  logging::LogCapture cap;
  std::unique_ptr<runtime::Runtime> rt = std::move(runtime::Runtime::create(2).value());

  // The result has three outcomes: true when the image was ended, false when it was not running,
  // and an error when it could not be ended.
  std::expected<bool, WindowsError> terminate(std::string name) {
    return rt->block_on(process::handle::terminate_process_by_name(std::move(name)));
  }
  std::expected<bool, WindowsError> running(std::string name) {
    return rt->block_on(process::is_process_running(std::move(name)));
  }
  platform::OsResult<platform::ProgramOutput> run(const char16_t* program, std::vector<std::u16string> arguments) {
    return platform::child_processes()->run_program(program, arguments, 0);
  }
  // The size is passed along because the output is raw bytes with no terminator to rely on.
  static std::string text(const std::vector<std::byte>& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // Adds a process to the machine's table. Its protection decides whether a later taskkill can end
  // it; by default nothing stands in the way.
  platform::Dword start(const char16_t* name, admin::ProcessProtection protection = admin::ProcessProtection::None) {
    admin::ProcessRecord record{.exe_name = name,
                                .image_path = std::u16string(u"C:\\Apps\\") + name,
                                .session_id = 1,
                                .protection = protection};
    return admin::start_process(tm.machine(), record).value();
  }
};

TEST_F(TerminateByNameTest, TheTaskProgramsAnswerFromTheProcessTable) {
  // The filter is in upper case and the table's entry in lower case, so the match must ignore
  // case.
  auto listed = run(u"C:\\Windows\\System32\\tasklist.exe", {u"/fi", u"imagename eq EXPLORER.EXE"});
  ASSERT_TRUE(listed);
  // The name, the padding and the process ID are matched as one string, so the column layout
  // counts too.
  EXPECT_NE(text(listed->standard_output).find("explorer.exe                  3560"), std::string::npos);
  auto none = run(u"C:\\Windows\\System32\\tasklist.exe", {u"/fi", u"imagename eq nothing.exe"});
  EXPECT_EQ(text(none->standard_output), "INFO: No tasks are running which match the specified criteria.\r\n");

  auto killed = run(u"C:\\Windows\\System32\\taskkill.exe", {u"/f", u"/im", u"explorer.exe"});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->exit_code, 0u);
  EXPECT_EQ(text(killed->standard_output),
            "SUCCESS: The process \"explorer.exe\" with PID 3560 has been terminated.\r\n");
  // Comparing with false demands a result that holds false. EXPECT_FALSE would look at whether
  // there is a value at all, and so would accept an error instead.
  EXPECT_EQ(running("explorer.exe"), false);

  auto again = run(u"C:\\Windows\\System32\\taskkill.exe", {u"/f", u"/im", u"explorer.exe"});
  // An image that is not there gives exit code 128 with the message on standard error, while a
  // successful kill reports on standard output.
  EXPECT_EQ(again->exit_code, 128u);
  EXPECT_EQ(text(again->standard_error), "ERROR: The process \"explorer.exe\" not found.\r\n");
  // Every other seeded image is still no program.
  EXPECT_FALSE(run(u"C:\\Windows\\System32\\cmd.exe", {}));
}

TEST_F(TerminateByNameTest, EndsTheImageAndSaysWhetherItRan) {
  EXPECT_EQ(terminate("explorer.exe"), true);
  EXPECT_EQ(running("explorer.exe"), false);
  // The kill is the second program call, at index 1; one other call comes before it.
  EXPECT_EQ(tm.calls("child_processes").at(1).subject, "C:\\Windows\\System32\\taskkill.exe");

  cap->clear();
  // Ending an image that does not run is no error: the answer is false, and a log event names the
  // process.
  EXPECT_EQ(terminate("explorer.exe"), false);
  auto logged = cap->find("attempting to terminate process that isn't running");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].target, "lockdown_windows::process::handle");
  EXPECT_EQ(logged[0].field("process"), "explorer.exe");
}

TEST_F(TerminateByNameTest, AnImageThatStillRunsIsAFailure) {
  // taskkill refuses: its error output is the failure's text.
  start(u"guarded.exe", admin::ProcessProtection::LimitedQueryOnly);
  auto refused = terminate("guarded.exe");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), WindowsError::Kind::ProcessTerminateFailed);
  EXPECT_NE(refused.error().text().find("could not be terminated"), std::string::npos);

  // taskkill answers success while the image lives on: never a success.
  write_fake_program(tm, "taskkill.exe", "SUCCESS\r\n", 0);
  auto claimed = terminate("guarded.exe");
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error(), WindowsError::ProcessTerminateFailed("taskkill exited with code 0"));
}

TEST_F(TerminateByNameTest, TaskKillThatCannotStartIsAFailure) {
  // A directory takes the program's place, so the path exists but cannot be started. explorer.exe
  // is running on the fresh machine, so terminate does get as far as the kill.
  std::filesystem::remove(lockdown_windows_test::system32_file(tm, "taskkill.exe"));
  std::filesystem::create_directories(lockdown_windows_test::system32_file(tm, "taskkill.exe"));
  auto failed = terminate("explorer.exe");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), WindowsError::Kind::ProcessTerminateFailed);
}

}  // namespace
