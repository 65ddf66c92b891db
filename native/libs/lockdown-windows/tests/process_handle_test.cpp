// Handles, tokens, SIDs, sessions and profiles on the simulated machine.
#include "lockdown_windows/process/handle.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "lockdown_windows/user.hpp"
#include "logging/capture.hpp"
#include "platform/backends.hpp"
#include "platform/host_process_ids.hpp"
#include "platform/sim/processes_admin.hpp"
#include "platform/sim/sessions_admin.hpp"
#include "platform/sim/test_machine.hpp"
#include "student_sid.hpp"

namespace {

using namespace lockdown_windows::process::handle;
using lockdown_windows::WindowsError;
namespace admin = platform::sim::admin;

// The tests work with one simulated machine and one log capture, and end with a check for leaked
// handles.
class HandleTest : public ::testing::Test {
 protected:
  platform::sim::TestMachine tm;
  logging::LogCapture cap;
  // Runs after the test body, when its local owners have been destroyed, so a handle still open
  // here has really lost its owner.
  void TearDown() override { EXPECT_EQ(tm->open_handles(), 0u) << "a handle was left open"; }

  // Adds a process of the student in session 1. With LimitedQueryOnly it can be opened for a
  // limited query but not for termination.
  void add_process(platform::Dword pid, std::u16string name,
                   admin::ProcessProtection protection = admin::ProcessProtection::None) {
    ASSERT_TRUE(admin::put_process(tm.machine(), {.pid = pid,
                                                  .parent_pid = 736,
                                                  .exe_name = name,
                                                  .image_path = u"C:\\Tools\\" + name,
                                                  .session_id = 1,
                                                  .user_sid = kStudentSid,
                                                  .protection = protection}));
  }
  // The text must be a valid SID, because the result is dereferenced unchecked. Callers that pass
  // `sid(...).data()` rely on the temporary vector living until the end of the full expression.
  std::vector<std::byte> sid(const char* text) { return *string_to_sid(text); }
};

// Both values that stand for no handle, null and the invalid handle, are passed over without a
// platform call or a log entry. These checks come before the 0x999 case, which does reach the
// platform and logs its failure.
TEST_F(HandleTest, NoHandleIsNeverClosed) {
  close_handle(platform::Handle{});
  close_handle(platform::kInvalidHandle);
  EXPECT_TRUE(tm.calls("handles").empty());
  EXPECT_TRUE(cap->events().empty());
  close_handle(platform::Handle{0x999});
  EXPECT_EQ(cap->find("failed to close handle").at(0).field("err"), "The handle is invalid. (0x80070006)");
}

TEST_F(HandleTest, SharedHandleClosesWithItsLastOwner) {
  auto token = query_user_token(1);
  ASSERT_TRUE(token);
  // The move hands over ownership, so the token variable closes nothing and the count of open
  // handles stays at 1 until both shared owners are gone.
  SharedHandle first = share_handle(std::move(*token));
  SharedHandle second = first;
  first.reset();
  EXPECT_EQ(tm->open_handles(), 1u);
  second.reset();
  EXPECT_EQ(tm->open_handles(), 0u);
}

TEST_F(HandleTest, KillingEndsTheProcessButNeverThisOne) {
  add_process(5000, u"game.exe");
  ASSERT_TRUE(kill_process(5000));
  // A process that has ended has no session, so the lookup coming back empty shows that it is
  // gone.
  EXPECT_FALSE(platform::processes()->process_id_to_session_id(5000));

  // Asking to kill this process is answered with success and a log entry, not an error.
  ASSERT_TRUE(kill_process(platform::own_process_id()));
  EXPECT_TRUE(cap->contains("process we're trying to kill has same PID as us!"));
  // The last process call in the journal is not an open, so the PID was compared before any handle
  // was asked for.
  EXPECT_TRUE(tm.calls("processes").back().operation != "OpenProcess");
}

TEST_F(HandleTest, KillingMapsOpenAndTerminateFailures) {
  add_process(5001, u"locked.exe", admin::ProcessProtection::LimitedQueryOnly);
  auto denied = kill_process(5001);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), WindowsError::OpenProcessFailed("Access is denied. (0x80070005)"));
  EXPECT_TRUE(cap->contains("failed to open process handle"));

  add_process(5002, u"leaving.exe");
  // A refused termination is no kill, whatever the reason.
  for (auto code : {platform::kErrorAccessDenied, platform::kErrorNotEnoughMemory}) {
    // The failure lasts for one call, so each code is used up by the kill that follows it.
    tm.fail_next("processes", "TerminateProcess", code);
    auto failed = kill_process(5002);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), WindowsError::Kind::ProcessTerminateFailed);
  }
  // The process still has its session after both refusals, so neither attempt ended it.
  EXPECT_TRUE(platform::processes()->process_id_to_session_id(5002));
  auto logged = cap->find("failed to kill process");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].field("pid"), "5002");
}

TEST_F(HandleTest, ElevationIsReadAndFailuresAnswerFalse) {
  EXPECT_TRUE(lockdown_windows::user::is_elevated());  // LocalSystem, as services run
  // Elevation takes two steps, opening the process token and then querying it. Each is made to
  // fail in turn; both give false, and the log entry is what tells them apart from a process that
  // is not elevated.
  tm.fail_next("security", "OpenProcessToken", platform::kErrorAccessDenied);
  EXPECT_FALSE(lockdown_windows::user::is_elevated());
  EXPECT_TRUE(cap->contains("failed to query current process"));
  tm.fail_next("security", "GetTokenInformation", platform::kErrorInvalidParameter);
  EXPECT_FALSE(lockdown_windows::user::is_elevated());
  EXPECT_TRUE(cap->contains("failed to query elevation info on process token"));
}

TEST_F(HandleTest, ConsoleSessionAndItsUser) {
  EXPECT_EQ(active_console_session_id(), 1u);
  EXPECT_TRUE(cap->contains("Active console session ID: 1"));
  EXPECT_EQ(*get_session_username(1), u"student");
  auto missing = get_session_username(42);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), WindowsError::Kind::QueryValueError);
  EXPECT_EQ(cap->find("failed to get username for session").at(0).field("session_id"), "42");

  // Empties the capture so that the last check covers just the lookup without a console session:
  // it gives nullopt and logs nothing.
  cap->clear();
  ASSERT_TRUE(admin::set_console_session(tm.machine(), std::nullopt));
  EXPECT_EQ(active_console_session_id(), std::nullopt);
  EXPECT_TRUE(cap->events().empty());
}

TEST_F(HandleTest, TokensOfSessionsProcessesAndCopies) {
  // Session 0 has no user signed in, so there is no token to return.
  auto no_user = query_user_token(0);
  ASSERT_FALSE(no_user);
  EXPECT_EQ(no_user.error(), WindowsError::UserTokenError(
                                 "Failed to query user token. Make sure the service is running as LocalSystem."));
  EXPECT_TRUE(cap->contains("failed to query user token"));

  auto own = current_process_token();
  ASSERT_TRUE(own);
  auto copy = duplicate_token(own->get());
  ASSERT_TRUE(copy);
  tm.fail_next("security", "DuplicateTokenEx", platform::kErrorNotEnoughMemory);
  // This error has a fixed text, while the failed open of the process token below passes on the
  // system's message.
  EXPECT_EQ(duplicate_token(own->get()).error(), WindowsError::UserTokenError("Failed to duplicate token"));
  tm.fail_next("security", "OpenProcessToken", platform::kErrorAccessDenied);
  EXPECT_EQ(current_process_token().error(), WindowsError::UserTokenError("Access is denied. (0x80070005)"));

  add_process(5003, u"guarded.exe", admin::ProcessProtection::LimitedQueryOnly);
  // Limited access is enough to open the protected process, so it is the token request that gets
  // refused, and with its own error text.
  auto guarded = open_process(5003, platform::kProcessQueryLimitedInformation);
  ASSERT_TRUE(guarded);
  EXPECT_EQ(open_process_token(guarded->get(), platform::kTokenQuery).error(),
            WindowsError::UserTokenError("Failed to get process access token"));
}

TEST_F(HandleTest, ProfilesLoadForTheSessionUser) {
  auto token = query_user_token(1);
  ASSERT_TRUE(token);
  auto profile = load_user_profile(u"student", token->get());
  ASSERT_TRUE(profile);
  // Keeps the raw handle, since after `reset` the owner no longer holds it and could not be used
  // to attempt a second unload.
  ProfileHandle loaded = profile->get();
  profile->reset();
  EXPECT_FALSE(*profile);
  unload_user_profile(loaded);  // twice: the second fails and is only logged
  // A single entry means that the unload done by `reset` succeeded.
  EXPECT_EQ(cap->find("failed to unload user profile").size(), 1u);
  tm.fail_next("profiles", "LoadUserProfileW", platform::kErrorAccessDenied);
  EXPECT_EQ(load_user_profile(u"student", token->get()).error(),
            WindowsError::UserTokenError("Access is denied. (0x80070005)"));
  EXPECT_TRUE(cap->contains("failed to load user profile"));
}

TEST_F(HandleTest, AccountsOfSids) {
  auto student = lookup_account_sid(sid(kStudentSid).data());
  // The outer result says that the lookup worked, the inner one that an account was found.
  ASSERT_TRUE(student && *student);
  EXPECT_EQ(**student, (AccountName{"student", "HV-EXAM-PC"}));
  auto system = lookup_account_sid(sid("S-1-5-18").data());
  EXPECT_EQ(**system, (AccountName{"SYSTEM", "NT AUTHORITY"}));

  auto nobody = lookup_account_sid(sid("S-1-5-21-9-9-9-1500").data());
  ASSERT_TRUE(nobody);
  // An unknown SID is an ordinary answer, not an error: the result holds nullopt and the log entry
  // is at debug level.
  EXPECT_EQ(*nobody, std::nullopt);
  auto logged = cap->find("failed to lookup account");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, logging::Level::Debug);
  EXPECT_EQ(logged[0].field("sid"), "S-1-5-21-9-9-9-1500");

  // LookupAccountSidW is called once for the buffer sizes and again for the names. One call passes
  // and the next fails, which reaches the second step.
  tm.fail_next("security", "LookupAccountSidW", platform::kErrorNotEnoughMemory, 1, 1);
  auto second = lookup_account_sid(sid(kStudentSid).data());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().plain_text(), "failed to acquire user token");
  EXPECT_EQ(second.error().attachments(), std::vector<std::string>{"`LookupAccountSidW` failed the second time"});
}

TEST_F(HandleTest, SidTextsAndSystemAccounts) {
  for (auto system : {"S-1-5-18", "S-1-5-19", "S-1-5-20"}) EXPECT_TRUE(*is_system_account_sid(system)) << system;
  EXPECT_FALSE(*is_system_account_sid(kStudentSid));
  // The explicit length keeps the NUL and the `x` after it: 8 + 1 + 1 = 10 characters. Read as a C
  // string, the text would end at the NUL and look like the system account S-1-5-18, so it has to
  // be refused before conversion.
  auto nul = is_system_account_sid(std::string_view("S-1-5-18\0x", 10));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), WindowsError::ProcessCheckFailed("process user ID contains NULs"));
  EXPECT_TRUE(cap->contains("process user ID contains NULs"));
  auto bad = string_to_sid("S-1-x");
  EXPECT_EQ(bad.error(), WindowsError::ProcessCheckFailed(
                             "`ConvertStringSidToSidW` failed: The security ID structure is invalid. (0x80070539)"));
  EXPECT_EQ(*sid_to_string(sid(kStudentSid).data()), kStudentSid);

  // Empties the journal, so the check below sees only the calls made by the next query.
  ASSERT_TRUE(tm->clear_journal());
  // A process without a user SID counts as a system account, and this is decided without any
  // security call.
  EXPECT_TRUE(*is_system_account_process(std::nullopt));
  EXPECT_TRUE(tm.calls("security").empty());
  EXPECT_FALSE(*is_system_account_process(sid(kStudentSid)));
  EXPECT_TRUE(*is_system_account_process(sid("S-1-5-20")));
}

// The guard is one flag for the whole process. The final release leaves it free for whatever runs
// next.
TEST(AudioMonitorGuard, OneMonitorAtATime) {
  ASSERT_TRUE(take_audio_monitor_guard());
  EXPECT_FALSE(take_audio_monitor_guard());
  EXPECT_TRUE(audio_monitor_active());
  release_audio_monitor_guard();
  EXPECT_TRUE(take_audio_monitor_guard());
  release_audio_monitor_guard();
}

}  // namespace
