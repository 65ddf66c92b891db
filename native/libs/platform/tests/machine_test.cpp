// The machine as a whole: faults, journal, reset, blank machines, a machine
// that cannot be opened, and the other facilities.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/backends.hpp"
#include "platform/host_process_ids.hpp"
#include "platform/reg_data.hpp"
#include "platform/sim/processes_admin.hpp"
#include "platform/sim/registry_admin.hpp"
#include "platform/sim/sessions_admin.hpp"
#include "platform/sim/test_machine.hpp"
#include "platform/utf16.hpp"

namespace {

using namespace platform;

TEST(SimMachine, FaultsFailTheNextCallsThenCallsSucceedAgain) {
  sim::TestMachine tm;
  // The last argument is how many matching calls fail. Both calls of the loop use it up, so the
  // third open reaches the real work.
  tm.fail_next("registry", "RegOpenKeyExW", kErrorAccessDenied, 2);
  auto reg = platform::registry();
  for (int i = 0; i < 2; ++i) {
    auto k = reg->open_key(kHkeyLocalMachine, u"SOFTWARE", 0, kKeyRead);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().code(), kEAccessDenied);
    EXPECT_EQ(display(k.error()), "Access is denied. (0x80070005)");
  }
  auto k = reg->open_key(kHkeyLocalMachine, u"SOFTWARE", 0, kKeyRead);
  ASSERT_TRUE(k);
  EXPECT_TRUE(reg->close_key(*k));

  auto calls = tm.calls("registry");
  // Failed calls are journaled like the others: two injected opens, the open that succeeded and
  // its close make four rows, in call order.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_TRUE(calls[0].injected);
  EXPECT_EQ(calls[0].subject, "HKEY_LOCAL_MACHINE\\SOFTWARE");
  EXPECT_EQ(calls[0].pid, own_process_id());
  EXPECT_FALSE(calls[2].injected);
  EXPECT_EQ(calls[2].result, kSOk);
  EXPECT_EQ(calls[3].operation, "RegCloseKey");
}

TEST(SimMachine, AFaultCanLetCallsThroughFirst) {
  sim::TestMachine tm;
  // The last two numbers are the failures and the calls let through before them. With 1 and 2,
  // calls one and two get a token, call three fails and call four gets a token again.
  tm.fail_next("sessions", "WTSQueryUserToken", kErrorNoToken, 1, 2);
  auto s = platform::sessions();
  for (int i = 0; i < 2; ++i) {
    auto token = s->query_user_token(1);
    ASSERT_TRUE(token) << i;
    EXPECT_TRUE(platform::handles()->close_handle(*token));
  }
  EXPECT_FALSE(s->query_user_token(1));
  auto last = s->query_user_token(1);
  ASSERT_TRUE(last);
  EXPECT_TRUE(platform::handles()->close_handle(*last));
}

TEST(SimMachine, FaultFiltersSelectBySubjectAndProcess) {
  sim::TestMachine tm;
  // A count of -1 never runs out, so all three creates in the loop below fail. The pattern is
  // matched against the full key path: HKEY_LOCAL_MACHINE\SOFTWARE\Policies\X fits,
  // HKEY_LOCAL_MACHINE\SOFTWARE\Vendor does not.
  sim::Fault only_policies{.facility = "registry",
                           .operation = "RegCreateKeyExW",
                           .code = hresult_from_win32(kErrorAccessDenied),
                           .count = -1,
                           .subject = "*\\Policies\\*"};
  ASSERT_TRUE(tm->inject_fault(only_policies));
  // The pid is one above this process's own, so the fault is armed but does not touch the query
  // made below.
  sim::Fault other_process{.facility = "registry",
                           .operation = "RegQueryValueExW",
                           .code = kEFail,
                           .count = -1,
                           .pid = own_process_id() + 1};
  ASSERT_TRUE(tm->inject_fault(other_process));

  auto reg = platform::registry();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(reg->create_key(kHkeyLocalMachine, u"SOFTWARE\\Policies\\X", 0, kKeyWrite));
  auto fine = reg->create_key(kHkeyLocalMachine, u"SOFTWARE\\Vendor", 0, kKeyAllAccess);
  ASSERT_TRUE(fine);
  ASSERT_TRUE(reg->set_value(fine->key, u"v", kRegDword, reg_data::dword(1)));
  Dword size = 0;
  EXPECT_TRUE(reg->query_value(fine->key, u"v", nullptr, nullptr, &size));
  EXPECT_TRUE(reg->close_key(fine->key));
  EXPECT_EQ(tm->faults()->size(), 2u);  // both still armed
}

TEST(SimMachine, AFaultSetThroughOneOpeningReachesAnother) {
  sim::TestMachine tm;
  // Both objects open the same folder, and that folder is all they share. The fault goes in
  // through tm, strikes a call made through other, and the call is then read back from the journal
  // through tm.
  auto other = sim::Machine::open(tm.dir());  // another process would open it just so
  auto other_registry = other->backends().registry;
  // The fault names only RegSetValueExW, so the create through the same registry object still
  // succeeds and supplies the key.
  tm.fail_next("registry", "RegSetValueExW", kErrorInvalidData);
  auto key = other_registry->create_key(kHkeyLocalMachine, u"SOFTWARE\\X", 0, kKeyWrite);
  ASSERT_TRUE(key);
  auto set = other_registry->set_value(key->key, u"v", kRegDword, reg_data::dword(1));
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().is_win32(kErrorInvalidData));
  // The failed set leaves the key handle open. It still has to be closed before the count of open
  // handles is back to 0.
  EXPECT_TRUE(other_registry->close_key(key->key));
  EXPECT_EQ(other->open_handles(), 0u);
  auto set_calls = tm->journal({.operation = "RegSetValueExW"});
  ASSERT_EQ(set_calls->size(), 1u);
  // A rejected call is journaled with what it tried to write: the value's name, its type and the 4
  // bytes of a DWORD.
  EXPECT_EQ((*set_calls)[0].detail, "v REG_DWORD (4 bytes)");
}

// A held call has done its work and is in the journal, and returns only once
// the faults are cleared (here through another opening, as a test process
// clears them for the program it watches).
TEST(SimMachine, AHeldCallIsJournaledAndWaitsUntilTheFaultsAreCleared) {
  sim::TestMachine tm;
  auto other = sim::Machine::open(tm.dir());
  // No error code is given, so the fault only delays the call: the create still returns a key and
  // its journal row is not marked as injected. A count of 1 holds just the first create that
  // matches.
  ASSERT_TRUE(tm->inject_fault(
      {.facility = "registry", .operation = "RegCreateKeyExW", .count = 1, .subject = "*\\Held", .hold = true}));
  auto reg = platform::registry();
  // Written by the caller thread and read by the test's thread while both run, hence atomic.
  std::atomic<bool> returned = false;
  std::thread caller([&] {
    auto key = reg->create_key(kHkeyLocalMachine, u"SOFTWARE\\Held", 0, kKeyWrite);
    EXPECT_TRUE(key);
    if (key) {
      EXPECT_TRUE(reg->close_key(key->key));
    }
    returned = true;
  });
  // The row in the journal is the sign that the held call has done its work, so the test polls for
  // it instead of sleeping. It looks at the newest create only, which is enough because the create
  // of SOFTWARE\Free comes after the wait.
  auto journaled = [&] {
    auto rows = other->journal({.operation = "RegCreateKeyExW"});
    return rows && !rows->empty() && rows->back().subject == "HKEY_LOCAL_MACHINE\\SOFTWARE\\Held" &&
           !rows->back().injected;
  };
  while (!journaled()) std::this_thread::yield();
  // The call's work is visible to the machine while it waits.
  auto seen = other->backends().registry->open_key(kHkeyLocalMachine, u"SOFTWARE\\Held", 0, kKeyRead);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(other->backends().registry->close_key(*seen));
  EXPECT_FALSE(returned);
  // The other calls of the machine go on meanwhile.
  auto fine = reg->create_key(kHkeyLocalMachine, u"SOFTWARE\\Free", 0, kKeyWrite);
  ASSERT_TRUE(fine);
  EXPECT_TRUE(reg->close_key(fine->key));
  EXPECT_FALSE(returned);
  // Clearing the faults is what lets the held create return, so it must come before the join,
  // which would otherwise wait without end.
  ASSERT_TRUE(other->clear_faults());
  caller.join();
  EXPECT_TRUE(returned);
}

TEST(SimMachine, ResetForgetsChangesFaultsAndJournal) {
  sim::TestMachine tm;
  ASSERT_TRUE(sim::admin::delete_key(tm.machine(), "HKLM\\SOFTWARE\\Microsoft"));
  // The open that follows gives the journal a row, so that finding it empty after the reset proves
  // something.
  tm.fail_next("registry", "RegOpenKeyExW", kErrorAccessDenied);
  (void)platform::registry()->open_key(kHkeyLocalMachine, u"SYSTEM", 0, kKeyRead);
  ASSERT_TRUE(tm->reset());
  // The whole Microsoft key was deleted above, so finding a key beneath it shows that a reset
  // restores the seeded contents and does not leave the machine blank.
  EXPECT_TRUE(*sim::admin::key_exists(tm.machine(), "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"));
  EXPECT_TRUE(tm->faults()->empty());
  // The key_exists call just before this leaves no row: reading through the admin functions is not
  // journaled, only facility calls are.
  EXPECT_TRUE(tm.calls().empty());
  ASSERT_TRUE(tm->seed());  // seeding twice adds nothing
  EXPECT_EQ(sim::admin::sessions(tm.machine())->size(), 3u);
}

TEST(SimMachine, BlankMachineHasOnlyTheTwoHives) {
  // Passing false skips the seeding. Both hive roots can still be listed, but they hold no keys,
  // and there are no sessions.
  sim::TestMachine tm(false);
  auto users = sim::admin::list_key(tm.machine(), "HKU");
  ASSERT_TRUE(users);
  EXPECT_TRUE(users->sub_keys.empty());
  EXPECT_TRUE(sim::admin::list_key(tm.machine(), "HKLM")->sub_keys.empty());
  EXPECT_TRUE(sim::admin::sessions(tm.machine())->empty());
  EXPECT_EQ(platform::sessions()->active_console_session_id(), kNoConsoleSession);
}

TEST(SimMachine, AMachineThatCannotOpenFailsEveryCall) {
  sim::TestMachine tm;
  // A plain file stands where the machine's folder should be, so the machine cannot be opened
  // there.
  auto file = tm.dir() / "not-a-folder";
  std::ofstream(file) << "x";
  // Opening does not fail outright. It still returns an object with working backends, and the
  // failure shows in unavailable() and in the result of each call made through them.
  auto broken = sim::Machine::open(file);
  ASSERT_TRUE(broken->unavailable());
  auto r = broken->backends().registry->open_key(kHkeyLocalMachine, u"SOFTWARE", 0, kKeyRead);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_win32(kErrorNotReady));
  EXPECT_NE(display(r.error()).find("cannot be opened"), std::string::npos);
  // This call has no error to return, so a machine that is unavailable answers it as one with no
  // console session.
  EXPECT_EQ(broken->backends().sessions->active_console_session_id(), kNoConsoleSession);
}

TEST(SimMachine, MachineFolderComesFromTheEnvironment) {
  sim::TestMachine tm;  // exports its folder
  // machine_dir() is given no argument, so it can match only by reading what the TestMachine
  // constructor put in the environment.
  EXPECT_EQ(sim::machine_dir(), tm.dir());
}

TEST(SimSessions, ConsoleTokenCarriesTheStudentsSid) {
  sim::TestMachine tm;
  auto s = platform::sessions();
  Dword console = s->active_console_session_id();
  EXPECT_EQ(console, 1u);
  auto token = s->query_user_token(console);
  ASSERT_TRUE(token);

  auto sec = platform::security();
  Dword needed = 0;
  // First half of the two-call protocol: with no buffer the call fails with
  // kErrorInsufficientBuffer, but still sets needed to the size the second call must provide.
  auto first = sec->get_token_information(*token, kTokenUser, nullptr, 0, &needed);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().is_win32(kErrorInsufficientBuffer));
  // On a 64-bit layout the TOKEN_USER header takes 16 bytes: an 8-byte SID pointer, 4 bytes of
  // attributes and 4 of padding. More than 16 means there is room counted for the SID itself.
  ASSERT_GT(needed, 16u);
  // The returned data begins with a pointer, so the buffer is aligned for one.
  alignas(8) std::byte buffer[128];
  ASSERT_TRUE(sec->get_token_information(*token, kTokenUser, buffer, sizeof buffer, &needed));
  const std::byte* sid = nullptr;
  // The pointer is copied out of the raw bytes. It points back into buffer, so sid is good only
  // while buffer lives and is not overwritten.
  std::memcpy(&sid, buffer, sizeof sid);
  EXPECT_EQ(sid, buffer + 16);  // the SID follows the TOKEN_USER header in the same buffer
  auto text = sec->convert_sid_to_string_sid(sid);
  ASSERT_TRUE(text);
  EXPECT_EQ(from_utf16_lossy(*text), "S-1-5-21-3623811015-3361044348-30300820-1001");

  Dword session = 0;
  ASSERT_TRUE(sec->get_token_information(*token, kTokenSessionId, reinterpret_cast<std::byte*>(&session), 4, &needed));
  EXPECT_EQ(session, 1u);

  // The one open handle is the token. Querying it opened nothing more, and closing it brings the
  // count to 0.
  EXPECT_EQ(tm->open_handles(), 1u);
  EXPECT_TRUE(platform::handles()->close_handle(*token));
  EXPECT_EQ(tm->open_handles(), 0u);
  // A closed handle is no longer known, so closing it again is an error and not a silent success.
  auto twice = platform::handles()->close_handle(*token);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is_win32(kErrorInvalidHandle));
}

TEST(SimSessions, TokensOfSessionsWithoutUsersOrWithoutSessions) {
  sim::TestMachine tm;
  auto s = platform::sessions();
  // Session 0 exists but nobody is logged on in it, which gives kErrorNoToken. An id that belongs
  // to no session, as below, gives kErrorFileNotFound instead.
  auto services = s->query_user_token(0);
  ASSERT_FALSE(services);
  EXPECT_TRUE(services.error().is_win32(kErrorNoToken));
  auto none = s->query_user_token(kNoConsoleSession);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is_win32(kErrorFileNotFound));

  // The seeded machine has three sessions. This one makes four and is listed last.
  ASSERT_TRUE(sim::admin::put_session(
      tm.machine(),
      {.session_id = 2, .win_station_name = u"RDP-Tcp#0", .state = kWtsActive, .user_sid = "S-1-5-21-1-2-3-1002"}));
  auto listed = s->enumerate_sessions();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 4u);
  EXPECT_EQ(listed->back().win_station_name, u"RDP-Tcp#0");
  // Detaching the console leaves the active remote session in place. It does not take over as the
  // console session, so the answer is kNoConsoleSession.
  ASSERT_TRUE(sim::admin::set_console_session(tm.machine(), std::nullopt));
  EXPECT_EQ(s->active_console_session_id(), kNoConsoleSession);
}

TEST(SimSecurity, MalformedSidsAreRefused) {
  sim::TestMachine tm;
  // The first byte of a SID is its revision, which must be 1. The second, the number of
  // sub-authorities, is 0, so the revision is all that is wrong here.
  const std::byte bad_revision[8] = {std::byte{2}, std::byte{0}};
  auto r = platform::security()->convert_sid_to_string_sid(bad_revision);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_win32(kErrorInvalidSid));
  // A 48-bit authority is written in hex.
  const std::byte big[8] = {std::byte{1}, std::byte{0}, std::byte{1}, std::byte{0},
                            std::byte{0}, std::byte{0}, std::byte{0}, std::byte{5}};
  // The six authority bytes are big-endian: 01 00 00 00 00 05 is 0x010000000005, too large for 32
  // bits. With a count of 0 no sub-authorities follow, so the text ends there.
  EXPECT_EQ(from_utf16_lossy(*platform::security()->convert_sid_to_string_sid(big)), "S-1-0x010000000005");
}

TEST(SimProcesses, SnapshotInTableOrderAndSessionOfAProcess) {
  sim::TestMachine tm;
  // Added after the seeded processes, so the snapshot must list it last even though order by name
  // would put it elsewhere.
  ASSERT_TRUE(sim::admin::put_process(tm.machine(),
                                      {.pid = 7000, .parent_pid = 3560, .exe_name = u"halvarin.exe", .session_id = 1}));
  auto p = platform::processes();
  auto snap = p->snapshot_processes();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->front().exe_file, u"System Idle Process");
  EXPECT_EQ(snap->back().exe_file, u"halvarin.exe");
  EXPECT_EQ(*p->process_id_to_session_id(7000), 1u);
  // No row has this pid. The call reports that as an invalid parameter, not as something not
  // found.
  auto gone = p->process_id_to_session_id(99999);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is_win32(kErrorInvalidParameter));
  EXPECT_EQ(p->current_process_id(), own_process_id());
}

}  // namespace
