// Per-user roots reach the interactive user's hive through the sessions.
#include <gtest/gtest.h>

#include "lockdown_windows/registry.hpp"
#include "logging/capture.hpp"
#include "platform/sim/processes_admin.hpp"
#include "platform/sim/registry_admin.hpp"
#include "platform/sim/sessions_admin.hpp"
#include "platform/sim/test_machine.hpp"
#include "student_sid.hpp"

namespace {

using namespace lockdown_windows::registry;
using lockdown_windows::WindowsError;
namespace admin = platform::sim::admin;

// The user of sessions that the tests add. Getting this SID or kStudentSid back shows which
// session was chosen.
constexpr const char* kOther = "S-1-5-21-1111-2222-3333-1002";

// The tests arrange sessions and processes on the machine and then ask for the current user's SID,
// directly or through a registry call on a per-user root. Result, log entries and the order of the
// session calls together show which way the lookup went. Unless a test calls sessions(), the
// console user is kStudentSid.
class UserHiveTest : public ::testing::Test {
 protected:
  platform::sim::TestMachine tm;
  logging::LogCapture cap;

  // The lookup holds a user token while it works, so this also catches a token left open on a
  // failure path.
  void TearDown() override { EXPECT_EQ(tm->open_handles(), 0u) << "a handle was left open"; }

  // Nobody on the console; the given sessions listed in order.
  void sessions(std::vector<admin::SessionRecord> list) {
    // The machine starts with a user on the console, who would be found first. The old sessions
    // have to go, and the new console has no user, so asking for its token fails and the lookup
    // moves on to the list.
    ASSERT_TRUE(admin::remove_all_sessions(tm.machine()));
    ASSERT_TRUE(admin::put_session(
        tm.machine(),
        {.session_id = 1, .win_station_name = u"Console", .state = platform::kWtsConnected, .console = true}));
    // The order of insertion is the order of the listing, which the expected log texts rely on.
    // Ids in the list should differ from 1, the console's.
    for (auto& s : list) ASSERT_TRUE(admin::put_session(tm.machine(), s));
  }
  static admin::SessionRecord active(platform::Dword id, std::u16string station, const char* sid) {
    return {.session_id = id, .win_station_name = std::move(station), .state = platform::kWtsActive, .user_sid = sid};
  }
  // The process id is fixed, so this sets up one desktop program per test. The name is the one the
  // lookup searches for to choose between several active sessions.
  void desktop_program_in(platform::Dword session) {
    ASSERT_TRUE(admin::put_process(
        tm.machine(), {.pid = 8000, .parent_pid = 3560, .exe_name = u"halvarin.exe", .session_id = session}));
  }
};

TEST_F(UserHiveTest, CurrentUserAndClassesRootsAreTheConsoleUsersHive) {
  auto user = resolve_user_key(platform::kHkeyCurrentUser, "Software\\X");
  ASSERT_TRUE(user);
  // The current user's root is rewritten to HKEY_USERS with the SID in front of the path, so it
  // does not depend on the account the code runs under.
  EXPECT_EQ(user->root, platform::kHkeyUsers);
  EXPECT_EQ(user->path, std::string(kStudentSid) + "\\Software\\X");
  auto classes = resolve_user_key(platform::kHkeyClassesRoot, ".exam");
  // The classes hive is a sibling of the user's hive: "_Classes" is joined to the SID itself and
  // is not a subkey below it.
  EXPECT_EQ(classes->path, std::string(kStudentSid) + "_Classes\\.exam");
  auto machine = resolve_user_key(platform::kHkeyLocalMachine, "SOFTWARE");
  // A root that belongs to no user passes through unchanged and needs no token.
  EXPECT_EQ(machine->root, platform::kHkeyLocalMachine);
  EXPECT_EQ(machine->path, "SOFTWARE");

  ASSERT_TRUE(
      set_registry_value(platform::kHkeyCurrentUser, "Software\\Exam", "Mode", RegistryValue::string("locked")));
  // Reads through the full HKU path to prove where the value landed. The getter alone would also
  // succeed if both calls used the same wrong hive.
  auto stored = admin::get_value(tm.machine(), std::string("HKU\\") + kStudentSid + "\\Software\\Exam", "Mode");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(*get_registry_string(platform::kHkeyCurrentUser, "Software\\Exam", "Mode"), "locked");
  auto spans = cap->spans();
  // The SID lookup has its own span, nested in the one of the registry call that needed it.
  EXPECT_TRUE(std::any_of(spans.begin(), spans.end(), [](const auto& sp) {
    return sp.name == "get_current_user_sid" && sp.parent == "set_registry_value";
  }));
  // The SID is looked up anew on every call: the token was asked for each time.
  auto ops = tm.operations("sessions");
  // The four are the two resolve calls for per-user roots, the write and the read. The resolve for
  // the local machine asks for none.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "WTSQueryUserToken"), 4);
}

TEST_F(UserHiveTest, WithoutAConsoleUserTheOneActiveSessionIsTaken) {
  sessions({active(3, u"RDP-Tcp#4", kOther)});
  EXPECT_EQ(*get_current_user_sid(), kOther);
  auto ops = tm.operations("sessions");
  // The console is asked first, and its missing token leads to the listing. The second token query
  // is for session 3, the one active session.
  EXPECT_EQ(ops, (std::vector<std::string>{"WTSGetActiveConsoleSessionId", "WTSQueryUserToken", "WTSEnumerateSessionsW",
                                           "WTSQueryUserToken"}));
}

TEST_F(UserHiveTest, NoActiveSessionFailsWithTheTokenContext) {
  // The session has a user but is disconnected, so it does not count as a candidate.
  sessions(
      {{.session_id = 2, .win_station_name = u"RDP-Tcp#0", .state = platform::kWtsDisconnected, .user_sid = kOther}});
  auto r = set_registry_value(platform::kHkeyCurrentUser, "Software\\X", "v", RegistryValue::dword(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().plain_text(), "failed to acquire user token");
  EXPECT_TRUE(cap->contains("no active sessions found"));
  auto failed = cap->find("failed to find a valid session");
  ASSERT_EQ(failed.size(), 1u);
  // The reported error is still that of the console's token query, the reason why the search
  // began, and the attachment below names the same call.
  EXPECT_EQ(failed[0].field("err"), "An attempt was made to reference a token that does not exist. (0x800703F0)");
  EXPECT_EQ(r.error().attachments(), std::vector<std::string>{"`WTSQueryUserToken` failed"});
  EXPECT_TRUE(cap->find("get_current_user_sid failed")[0].in_span("get_current_user_sid"));
}

TEST_F(UserHiveTest, SeveralActiveSessionsNeedTheDesktopProgram) {
  // With two active sessions the lookup does not guess. It needs the desktop program to run in one
  // of them.
  sessions({active(2, u"RDP-Tcp#0", kOther), active(3, u"RDP-Tcp#1", kStudentSid)});
  auto r = get_registry_u32(platform::kHkeyCurrentUser, "Software\\X", "v");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().plain_text(), "failed to acquire user token");
  auto none = cap->find("no session was running halvarin");
  ASSERT_EQ(none.size(), 1u);
  // The sessions are logged in listing order with their raw state number, 0 for active.
  EXPECT_EQ(none[0].field("active_sessions"),
            "[SessionInfo { session_id: 2, win_station_name: \"RDP-Tcp#0\", state: 0 }, "
            "SessionInfo { session_id: 3, win_station_name: \"RDP-Tcp#1\", state: 0 }]");
  EXPECT_TRUE(cap->contains("failed to find a valid session"));

  // The failure above logged the very text whose absence is checked below, so the capture has to
  // be emptied first.
  cap->clear();
  desktop_program_in(3);
  // The program runs in session 3, whose user is kStudentSid. Session 2 comes first in the list,
  // so the order did not decide.
  EXPECT_EQ(*get_current_user_sid(), kStudentSid);
  EXPECT_FALSE(cap->contains("failed to find a valid session"));
}

TEST_F(UserHiveTest, DesktopProgramInAnInactiveSessionChoosesNothingQuietly) {
  sessions({active(2, u"A", kOther), active(3, u"B", kStudentSid)});
  // Session 7 is not among the active ones. The program was found, so the message that no session
  // was running it must not appear, yet the lookup still fails.
  desktop_program_in(7);
  EXPECT_FALSE(get_current_user_sid());
  EXPECT_FALSE(cap->contains("no session was running halvarin"));
  EXPECT_TRUE(cap->contains("failed to find a valid session"));
}

TEST_F(UserHiveTest, SessionOfTheDesktopProgramThatCannotBeReadChoosesNothing) {
  sessions({active(2, u"A", kOther), active(3, u"B", kStudentSid)});
  desktop_program_in(3);
  // The process is there but its session cannot be read. This is logged and then handled as if the
  // program were not running.
  tm.fail_next("processes", "ProcessIdToSessionId", platform::kErrorAccessDenied);
  EXPECT_FALSE(get_current_user_sid());
  EXPECT_TRUE(cap->contains("failed to query session owning process"));
  EXPECT_TRUE(cap->contains("no session was running halvarin"));
}

TEST_F(UserHiveTest, AStationNameWithAnUnpairedSurrogateIsStillChosen) {
  std::u16string odd = u"RDP";
  // A low surrogate without the high one before it. The name is for logging, so it must not stop
  // the session from being chosen; the log shows U+FFFD in its place, the bytes EF BF BD.
  odd += static_cast<char16_t>(0xDC01);
  sessions({active(4, odd, kOther)});
  // Armed failures are used up in order. The first has to be the missing-token code, because
  // another code would end the lookup before the listing.
  tm.fail_next("sessions", "WTSQueryUserToken", platform::kErrorNoToken);  // the console's
  tm.fail_next("sessions", "WTSQueryUserToken", platform::kErrorAccessDenied);  // the chosen one's
  EXPECT_FALSE(get_current_user_sid());
  auto again = cap->find("WTSQueryUserToken failed again");
  // The second failure is a warning of its own with the chosen session in it. It shows that the
  // session was picked and that its token was then refused.
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].level, logging::Level::Warn);
  EXPECT_EQ(again[0].field("session"),
            "SessionInfo { session_id: 4, win_station_name: \"RDP\xEF\xBF\xBD\", state: 0 }");
  EXPECT_EQ(again[0].field("err"), "Access is denied. (0x80070005)");
  EXPECT_TRUE(cap->contains("failed to find a valid session"));
}

TEST_F(UserHiveTest, OtherTokenAndListingFailuresEndAtOnce) {
  // Only a missing token leads on to the other sessions. A missing privilege would hit their
  // tokens too, so the lookup ends here.
  tm.fail_next("sessions", "WTSQueryUserToken", platform::kErrorPrivilegeNotHeld);
  auto r = get_current_user_sid();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().plain_text(), "failed to acquire user token");
  EXPECT_EQ(r.error().attachments(), std::vector<std::string>{"`WTSQueryUserToken` failed"});
  EXPECT_TRUE(cap->contains("WTSQueryUserToken failed"));
  EXPECT_EQ(tm.operations("sessions").back(), "WTSQueryUserToken");  // no listing

  // Puts an empty console in place, so the token query fails by itself with the missing-token code
  // and the listing is reached, which then fails.
  sessions({});
  tm.fail_next("sessions", "WTSEnumerateSessionsW", platform::kErrorNotEnoughMemory);
  auto listing = get_current_user_sid();
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().attachments(), std::vector<std::string>{"`WTSEnumerateSessionsW` failed"});
  EXPECT_TRUE(cap->contains("WTSEnumerateSessionsW failed"));
  EXPECT_FALSE(cap->contains("failed to find a valid session"));
}

TEST_F(UserHiveTest, TokenUserAndSidFailuresKeepTheirReports) {
  struct Case {
    const char* operation;
    platform::Dword code;
    // The number of calls let through before the failure. The token's user is read in two steps,
    // size first and data second, so 0 hits the size query and 1 the data query.
    int after;
    const char* plain;
    std::vector<std::string> attachments;
  } cases[] = {
      {"GetTokenInformation", platform::kErrorInvalidHandle, 0, "failed to acquire user token", {}},
      // A too-small answer without a size.
      {"GetTokenInformation",
       platform::kErrorInsufficientBuffer,
       0,
       "failed to acquire user token",
       {"`GetTokenInformation` returned 0 bytes"}},
      // The sized query works, the data query fails.
      {"GetTokenInformation",
       platform::kErrorAccessDenied,
       1,
       "failed to acquire user token",
       {"`GetTokenInformation` failed"}},
      {"ConvertSidToStringSidW",
       platform::kErrorInvalidSid,
       0,
       "failed to get SID",
       {"`ConvertSidToStringSidW` failed"}},
  };
  for (const auto& c : cases) {
    tm.fail_next("security", c.operation, c.code, 1, c.after);
    auto r = get_current_user_sid();
    ASSERT_FALSE(r) << c.operation;
    EXPECT_EQ(r.error().plain_text(), c.plain) << c.operation;
    // The attachments tell apart failures that share one context: a failed size query has none, a
    // zero size and a failed data query have their own.
    EXPECT_EQ(r.error().attachments(), c.attachments) << c.operation;
  }
  // The token was closed every time.
  auto ops = tm.operations("handles");
  // One close for each of the four rows. The handle count in TearDown would not show a token
  // closed twice.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "CloseHandle"), 4);
}

// A facility of its own for a case the machine cannot play: the size query
// succeeding on an empty buffer. Everything else goes to the machine.
class EmptySuccessSecurity : public platform::Security {
 public:
  // Shares ownership of the wrapped facility, so it lives at least as long as this object.
  explicit EmptySuccessSecurity(std::shared_ptr<platform::Security> machine) : m_(std::move(machine)) {}
  // Reports success for whatever is asked and leaves the buffer and the size untouched. A real
  // size query fails with "insufficient buffer" and supplies the size.
  platform::OsResult<void> get_token_information(platform::Handle, platform::Dword, std::byte*, platform::Dword,
                                                 platform::Dword*) override {
    return {};
  }
  platform::OsResult<std::u16string> convert_sid_to_string_sid(const std::byte* sid) override {
    return m_->convert_sid_to_string_sid(sid);
  }
  platform::OsResult<platform::Handle> open_process_token(platform::Handle p, platform::Dword a) override {
    return m_->open_process_token(p, a);
  }
  platform::OsResult<platform::Handle> duplicate_token_ex(platform::Handle t, platform::Dword a, platform::Dword l,
                                                          platform::Dword ty) override {
    return m_->duplicate_token_ex(t, a, l, ty);
  }
  platform::OsResult<std::vector<std::byte>> convert_string_sid_to_sid(std::u16string_view t) override {
    return m_->convert_string_sid_to_sid(t);
  }
  bool is_well_known_sid(const std::byte* sid, platform::Dword type) override {
    return m_->is_well_known_sid(sid, type);
  }
  platform::OsResult<void> lookup_account_sid(const std::byte* sid, char16_t* n, platform::Dword* nl, char16_t* d,
                                              platform::Dword* dl, platform::Dword* u) override {
    return m_->lookup_account_sid(sid, n, nl, d, dl, u);
  }
  platform::OsResult<std::vector<std::byte>> convert_string_security_descriptor(std::u16string_view sddl,
                                                                                platform::Dword revision) override {
    return m_->convert_string_security_descriptor(sddl, revision);
  }

 private:
  std::shared_ptr<platform::Security> m_;
};

TEST_F(UserHiveTest, ASizeQueryThatSucceedsIsAnError) {
  platform::Backends with_fake = *platform::backends();
  // The argument is copied before the assignment takes effect, so the wrapper holds the machine's
  // facility and does not end up holding itself.
  with_fake.security = std::make_shared<EmptySuccessSecurity>(with_fake.security);
  // Installed for this test's scope. The code under test picks up the changed set while the other
  // facilities remain the machine's.
  platform::ScopedBackends installed(with_fake);
  // Success on an empty buffer gives no size to allocate, so the lookup has nothing to read the
  // SID from and must fail.
  auto r = get_current_user_sid();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().plain_text(), "failed to acquire user token");
  EXPECT_EQ(r.error().attachments(), std::vector<std::string>{"function succeeded with empty buffer"});
}

TEST_F(UserHiveTest, AFailedTokenCloseIsLoggedOnly) {
  // The SID has been read when the token is closed, so the failed close costs a log entry and the
  // result stands.
  tm.fail_next("handles", "CloseHandle", platform::kErrorInvalidHandle);
  EXPECT_EQ(*get_current_user_sid(), kStudentSid);
  auto closes = cap->find("failed to close token handle");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].field("err"), "The handle is invalid. (0x80070006)");
  // The simulated close failed, so the token handle is still held.
  EXPECT_EQ(tm->open_handles(), 1u);
  // Tries 64 possible handle values and ignores the results, so that the token is released before
  // TearDown counts the open handles.
  for (std::uint64_t h = 0x100; h < 0x200; h += 4) (void)platform::handles()->close_handle({h});
}

TEST_F(UserHiveTest, KeyExistenceWithoutAUserHiveIsThatFailure) {
  sessions({});
  // Without a user the key's full path cannot be built. The answer must be the token failure, not
  // false and not an open-key error, so that "no user" is never read as "no such key".
  auto r = registry_key_exists(platform::kHkeyClassesRoot, ".exam");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), WindowsError::UserTokenError("failed to acquire user token"));
}

}  // namespace
