// Process information queries on the simulated machine.
#include "lockdown_windows/process/info.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "platform/sim/processes_admin.hpp"
#include "platform/sim/test_machine.hpp"
#include "platform/utf16.hpp"

namespace {

using namespace lockdown_windows::process;
using lockdown_windows::WindowsError;
namespace admin = platform::sim::admin;

// Every test starts on a new simulated machine with its own log capture. The process queries take
// no machine argument, so a test arranges processes or failures on tm, calls the query, then
// checks the result together with the log text or the recorded platform calls.
class ProcessInfoTest : public ::testing::Test {
 protected:
  platform::sim::TestMachine tm;
  logging::LogCapture cap;
  // Runs after the test body, also when an ASSERT has ended it early, so a query that forgets its
  // handle on an error path still fails the test.
  void TearDown() override { EXPECT_EQ(tm->open_handles(), 0u) << "a handle was left open"; }

  // The ASSERT returns from this helper alone, so a test carries on after a failed add and its own
  // checks then fail too. The default start time is a Unix second turned into a FILETIME.
  void add(platform::Dword pid, std::u16string name, std::optional<std::u16string> path,
           admin::ProcessProtection protection = admin::ProcessProtection::None,
           std::int64_t start = admin::filetime_from_unix(1700000000)) {
    ASSERT_TRUE(admin::put_process(tm.machine(), {.pid = pid,
                                                  .parent_pid = 736,
                                                  .exe_name = name,
                                                  .image_path = path,
                                                  .session_id = 1,
                                                  .start_time = start,
                                                  .protection = protection}));
  }
  // Folds an error and a successful "no path" into the same nullopt. Tests that expect no path
  // therefore dereference the query result themselves, which keeps the two cases apart.
  static std::optional<std::string> text(const std::expected<std::optional<std::u16string>, WindowsError>& r) {
    if (!r || !*r) return std::nullopt;
    return platform::from_utf16_lossy(**r);
  }
};

TEST_F(ProcessInfoTest, OrdinaryProcessesGiveTheirLongPath) {
  EXPECT_EQ(text(process_image_path(3560)), "C:\\Windows\\explorer.exe");
  // Both shortened directory names must be expanded: PROGRA~1 to Program Files and COMMON~1 to
  // Common Files.
  add(6000, u"helper.exe", u"C:\\PROGRA~1\\COMMON~1\\Tools\\helper.exe");
  EXPECT_EQ(text(process_image_path(6000)), "C:\\Program Files\\Common Files\\Tools\\helper.exe");
  // A short form whose long form cannot be had is returned as it is.
  add(6001, u"gone.exe", u"C:\\NOWHER~1\\gone.exe");
  EXPECT_EQ(text(process_image_path(6001)), "C:\\NOWHER~1\\gone.exe");
  EXPECT_TRUE(tm.calls("wmi").empty());  // no WMI for ordinary processes
}

TEST_F(ProcessInfoTest, ProcessesWithoutAPath) {
  EXPECT_EQ(*process_image_path(0), std::nullopt);
  // PID 0 is answered without any platform call. The check has to stand before the later queries,
  // whose calls would be recorded as well.
  EXPECT_TRUE(tm.calls().empty());

  EXPECT_EQ(*process_image_path(4), std::nullopt);  // the System process
  EXPECT_TRUE(cap->contains("process is a core system or zombie process, so we skip getting a path"));
  EXPECT_EQ(*process_image_path(99999), std::nullopt);
  EXPECT_TRUE(cap->contains("process is most likely closed"));

  // The process can be opened here and just the path query is refused. Access denied counts as "no
  // path", not as an error.
  tm.fail_next("processes", "QueryFullProcessImageNameW", platform::kErrorAccessDenied);
  EXPECT_EQ(*process_image_path(3560), std::nullopt);
  EXPECT_TRUE(cap->contains("process cannot be accessed, so no path is found"));
}

TEST_F(ProcessInfoTest, ProtectedProcessesAreLookedUpAsServices) {
  // helper.exe (2900) refuses every open and runs the ToolsHelper service,
  // registered with quotes and doubled backslashes.
  EXPECT_EQ(text(process_image_path(2900)), "C:\\Program Files\\Common Files\\Tools\\helper.exe");
  EXPECT_TRUE(cap->contains(
      "attempted to open system process without sufficient privileges, checking if it might be a service"));

  // Refuses to be opened like 2900 but has no service registered, so the lookup finds nothing and
  // the answer is an empty path instead of an error.
  add(6002, u"shield.exe", u"C:\\Tools\\shield.exe", admin::ProcessProtection::NoAccess);
  EXPECT_EQ(*process_image_path(6002), std::nullopt);
  EXPECT_TRUE(cap->contains("no service with the provided PID was found"));

  // A failing WMI connection is an error for a protected process, because there is no other source
  // for its path. A shared host, in contrast, falls back to its own path.
  tm.fail_next_hresult("wmi", "ConnectServer", static_cast<platform::Hresult>(0x80041003));
  auto failed = process_image_path(2900);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), WindowsError::WmiError("HRESULT Call failed with: 0x80041003"));
  EXPECT_TRUE(cap->contains("failed to query service path"));
}

TEST_F(ProcessInfoTest, SharedServiceHostsGiveTheirService) {
  // The result is the service's command line with its arguments, not the bare image path.
  EXPECT_EQ(text(process_image_path(880)), "C:\\Windows\\system32\\svchost.exe -k DcomLaunch -p");
  // Two services in one host: the lookup fails and the host's path is kept.
  EXPECT_EQ(text(process_image_path(1020)), "C:\\Windows\\System32\\svchost.exe");
  auto warned = cap->find("failed to query service path");
  // The successful lookup for 880 must not have logged a warning, so the one entry belongs to
  // 1020.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, logging::Level::Warn);
  EXPECT_EQ(warned[0].field("msg"), "windows management instrumentation operation failed: more than one service found");
  // A host without a service has no path; a name differing in case is no host.
  add(6003, u"svchost.exe", u"C:\\Windows\\System32\\svchost.exe");
  EXPECT_EQ(*process_image_path(6003), std::nullopt);
  add(6004, u"SVCHOST.EXE", u"C:\\Windows\\System32\\SVCHOST.EXE");
  EXPECT_EQ(text(process_image_path(6004)), "C:\\Windows\\System32\\SVCHOST.EXE");
}

TEST_F(ProcessInfoTest, QueryAndOpenErrors) {
  // The path has 3 + 270 + 9 = 282 characters, more than the classic limit of 260. The query is
  // expected to report the too-small buffer as an error.
  add(6005, u"deep.exe", u"C:\\" + std::u16string(270, u'd') + u"\\deep.exe");
  auto deep = process_image_path(6005);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(),
            WindowsError::ProcessCheckFailed(
                "failed to query process path: The data area passed to a system call is too small. (0x8007007A)"));
  EXPECT_TRUE(cap->contains("failed to query process path"));

  // Unlike a missing process or a refused access, any other open failure such as this one reaches
  // the caller as an error.
  tm.fail_next("processes", "OpenProcess", platform::kErrorNotEnoughMemory);
  auto open = process_image_path(3560);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().kind(), WindowsError::Kind::OpenProcessFailed);
  EXPECT_TRUE(cap->contains("failed to open process"));
}

TEST_F(ProcessInfoTest, StartTimesDropTheFraction) {
  // FILETIME counts steps of 100 ns, so 9000000 is 0.9 s. Expecting 1700000000 shows that the
  // fraction is cut off; rounding would give 1700000001.
  add(6006, u"t.exe", u"C:\\t.exe", admin::ProcessProtection::LimitedQueryOnly,
      admin::filetime_from_unix(1700000000) + 9000000);  // 0.9 s later
  EXPECT_EQ(*process_start_time(6006), 1700000000u);
  // A missing process is an error here, whereas process_image_path answers the same PID with an
  // empty path.
  EXPECT_EQ(process_start_time(99999).error().kind(), WindowsError::Kind::OpenProcessFailed);
  tm.fail_next("processes", "GetProcessTimes", platform::kErrorAccessDenied);
  EXPECT_EQ(process_start_time(6006).error(), WindowsError::ProcessCheckFailed("Access is denied. (0x80070005)"));
  EXPECT_TRUE(cap->contains("failed to query process times"));
}

TEST_F(ProcessInfoTest, SessionOfTheFirstProcessWithTheName) {
  // Two processes share the name in different sessions. The one put first, in session 3, decides
  // the answer, and the name must match in case.
  ASSERT_TRUE(admin::put_process(tm.machine(), {.pid = 7001, .exe_name = u"halvarin.exe", .session_id = 3}));
  ASSERT_TRUE(admin::put_process(tm.machine(), {.pid = 7002, .exe_name = u"halvarin.exe", .session_id = 1}));
  EXPECT_EQ(process_session_id("halvarin.exe"), 3u);
  EXPECT_EQ(process_session_id("Halvarin.exe"), std::nullopt);
}

TEST_F(ProcessInfoTest, SecurityDescriptorsFromSddl) {
  EXPECT_TRUE(security_descriptor_from_sddl("D:(A;;GA;;;SY)(A;;GRGW;;;AU)"));
  EXPECT_TRUE(security_descriptor_from_sddl("O:SYG:SYD:P(A;OICI;FA;;;S-1-5-18)"));
  // Among the refused texts are an unknown ACE type (X), an unknown trustee (ZZ) and an unknown
  // section (Q). They all end in the same Win32 error.
  for (auto bad : {"D:(X;;GA;;;SY)", "D:(A;;GA;;;ZZ)", "Q:x", ""}) {
    auto r = security_descriptor_from_sddl(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is_win32(platform::kErrorInvalidParameter)) << bad;
  }
  // The explicit length 3 keeps the NUL inside the view. Built from the bare literal, the view
  // would end after "D:" and the embedded NUL would go untested.
  EXPECT_FALSE(security_descriptor_from_sddl(std::string_view("D:\0", 3)));
}

}  // namespace
