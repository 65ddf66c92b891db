// Starting processes and services on the simulated machine, as the calls
// answer them.
#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "platform/backends.hpp"
#include "platform/sim/processes_admin.hpp"
#include "platform/sim/services_admin.hpp"
#include "platform/sim/test_machine.hpp"
#include "platform/utf16.hpp"

namespace {

using namespace platform;
namespace admin = sim::admin;

class SimStartTest : public ::testing::Test {
 protected:
  // Members are initialised in order of declaration, so the machine must stay first: the
  // facilities below are asked for once it exists, and the token comes from its session 1.
  sim::TestMachine tm;
  std::shared_ptr<ProcessCreation> creation = platform::process_creation();
  Handle token = *platform::sessions()->query_user_token(1);
  // TearDown runs before the members are destroyed, so the token is closed while its machine is
  // still there.
  void TearDown() override { EXPECT_TRUE(platform::handles()->close_handle(token)); }
  // The machine's C: drive is the folder drive_c, and path is relative to it with forward slashes.
  // The two bytes written are content enough for the starts in these tests.
  void put_file(const std::string& path) {
    auto host = tm.dir() / "drive_c" / path;
    std::filesystem::create_directories(host.parent_path());
    std::ofstream(host) << "MZ";
  }
  OsResult<ProcessInformation> start(std::u16string line, StartupInfoEx startup = {},
                                     std::optional<std::u16string_view> cwd = std::nullopt,
                                     Dword flags = kCreateUnicodeEnvironment | kExtendedStartupInfoPresent) {
    // Both handles are closed at once, so a test has no cleanup to do. In the returned result only
    // the ids are still of use, such as process_id for image_of.
    auto made = creation->create_process_as_user(token, line, flags, nullptr, cwd, startup);
    if (made) {
      EXPECT_TRUE(platform::handles()->close_handle(made->process));
      EXPECT_TRUE(platform::handles()->close_handle(made->thread));
    }
    return made;
  }
  // Reads the image from the process table by pid. The row is there after start() has closed the
  // handles, and an unknown pid gives nullopt.
  std::optional<std::u16string> image_of(Dword pid) {
    auto all = admin::processes(tm.machine());
    for (const auto& p : *all)
      if (p.pid == pid) return p.image_path;
    return std::nullopt;
  }
};

TEST_F(SimStartTest, TheImageIsFoundAsWindowsFindsIt) {
  put_file("Program Files/Game/game.exe");
  put_file("Program.exe");
  // Without quotes each space may end the path, and the shortest candidate is tried first:
  // C:\Program becomes C:\Program.exe, which exists here, so the rest of the line counts as
  // arguments. Quotes rule out that reading.
  auto unquoted = start(u"C:\\Program Files\\Game\\game.exe -x");
  ASSERT_TRUE(unquoted);
  EXPECT_EQ(image_of(unquoted->process_id), u"C:\\Program.exe");  // the shorter prefix wins
  auto quoted = start(u"\"C:\\Program Files\\Game\\game.exe\" -x");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(image_of(quoted->process_id), u"C:\\Program Files\\Game\\game.exe");
  EXPECT_EQ(start(u"C:\\missing.exe").error(), OsError::from_win32(kErrorFileNotFound));
  // The image exists, so this error comes from the missing working folder.
  EXPECT_EQ(start(u"C:\\Program.exe", {}, u"C:\\nowhere").error(), OsError::from_win32(267));
  // The default flags announce an extended startup info, and a cb of 68 is not accepted as the
  // size of one.
  EXPECT_EQ(start(u"C:\\Program.exe", {.cb = 68}).error(), OsError::from_win32(kErrorInvalidParameter));
}

TEST_F(SimStartTest, AParentNeedsTheRightToCreateProcesses) {
  put_file("a.exe");
  std::size_t size = 0;
  // Called without a buffer it fails by design and stores the size needed for one attribute, which
  // the next line allocates.
  ASSERT_FALSE(creation->initialize_proc_thread_attribute_list(nullptr, 1, &size));
  std::vector<std::byte> list(size);
  ASSERT_TRUE(creation->initialize_proc_thread_attribute_list(list.data(), 1, &size));
  // The handle is opened with the query right alone, so it names a real process but does not
  // permit creating a child of it.
  Handle weak = *platform::processes()->open_process(kProcessQueryLimitedInformation, false, 3560);
  // As on Windows, the attribute is given by address, so weak must stay alive until the process
  // has been started.
  ASSERT_TRUE(
      creation->update_proc_thread_attribute(list.data(), kProcThreadAttributeParentProcess, &weak, sizeof weak));
  EXPECT_FALSE(creation->update_proc_thread_attribute(list.data(), 0x20002, &weak, sizeof weak));  // full
  // The handle's missing right shows up only here, at the start. Adding it to the list above
  // succeeded.
  EXPECT_EQ(start(u"C:\\a.exe", {.attribute_list = list.data()}).error(), OsError::from_win32(kErrorAccessDenied));
  creation->delete_proc_thread_attribute_list(list.data());
  EXPECT_TRUE(platform::handles()->close_handle(weak));
}

TEST_F(SimStartTest, EnvironmentBlocksBelongToTheSystemUntilDestroyed) {
  auto block = creation->create_environment_block(token, false);
  ASSERT_TRUE(block);
  // An environment block is a run of NUL-terminated strings, so a string made from its start holds
  // just the first variable.
  EXPECT_EQ(std::u16string(*block), u"ALLUSERSPROFILE=C:\\ProgramData");
  EXPECT_TRUE(creation->destroy_environment_block(*block));
  EXPECT_FALSE(creation->destroy_environment_block(*block));
}

TEST(SimServices, StartsOfStoppedEnabledServices) {
  sim::TestMachine tm;
  auto scm = platform::service_control();
  Handle manager = *scm->open_sc_manager(kScManagerConnect);
  EXPECT_EQ(scm->open_service(manager, u"NoSuchService", kServiceStart).error(),
            OsError::from_win32(kErrorServiceDoesNotExist));
  // A start type of 4 means disabled. The service can still be opened for starting, and the
  // refusal comes from start_service.
  ASSERT_TRUE(admin::put_service(tm.machine(),
                                 {.name = "Off", .display_name = "Off", .path_name = "C:\\off.exe", .start_type = 4}));
  Handle off = *scm->open_service(manager, u"Off", kServiceStart);
  EXPECT_EQ(scm->start_service(off, {}).error(), OsError::from_win32(kErrorServiceDisabled));
  Handle schedule = *scm->open_service(manager, u"schedule", kServiceStart);  // names ignore case
  ASSERT_TRUE(scm->start_service(schedule, {u"-a", u""}));
  // Only the start that succeeded is recorded; the refused one of Off leaves nothing. The empty
  // second argument must be kept as an argument of its own.
  auto starts = admin::service_starts(tm.machine());
  ASSERT_EQ(starts->size(), 1u);
  EXPECT_EQ(starts->at(0).name, "Schedule");
  EXPECT_EQ(starts->at(0).arguments, (std::vector<std::u16string>{u"-a", u""}));
  EXPECT_EQ(scm->start_service(schedule, {}).error(), OsError::from_win32(kErrorServiceAlreadyRunning));
  for (auto h : {off, schedule, manager}) EXPECT_TRUE(scm->close_service_handle(h));
  EXPECT_EQ(tm->open_handles(), 0u);

  // Another process sees the start and its arguments.
  FILE* out = popen(fmt::format("'{}' service starts", HV_PLATFORM_TOOL).c_str(), "r");
  ASSERT_TRUE(out);
  char line[128] = {};
  ASSERT_TRUE(fgets(line, sizeof line, out));
  EXPECT_EQ(pclose(out), 0);
  // The tool puts a space before each argument, so the empty one shows as the blank at the end of
  // the line.
  EXPECT_EQ(std::string(line), "Schedule -a \n");
}

}  // namespace
