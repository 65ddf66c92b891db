// The simulated machine's processes, files, trust store and WMI.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "platform/backends.hpp"
#include "platform/host_process_ids.hpp"
#include "platform/sim/machine_snapshot.hpp"
#include "platform/sim/processes_admin.hpp"
#include "platform/sim/test_machine.hpp"
#include "platform/sim/trust_admin.hpp"
#include "platform/utf16.hpp"

namespace {

using namespace platform;
namespace admin = sim::admin;

// The forked child is followed through its whole life: registered, found in the list, ended by the
// platform's own terminate call, then absent from the next snapshot and refused when registered
// again.
TEST(SimProcesses, RealProcessesComeAndGo) {
  sim::TestMachine tm;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child must never leave this block, or it would return into the test runner and run the
  // remaining tests a second time. It sleeps until a signal ends it.
  if (child == 0) {
    while (true) pause();
  }
  ASSERT_TRUE(admin::register_real_process(tm.machine(), static_cast<Dword>(child)));
  auto listed = admin::processes(tm.machine());
  const auto& row = listed->back();
  // The row carries the machine's id for the child, not the host pid that fork returned, so the
  // pid is translated before the comparison.
  EXPECT_EQ(row.pid, process_id_of_host(child));
  EXPECT_TRUE(row.real);
  // The child was forked without an exec, so it still runs the test program's own image.
  EXPECT_EQ(row.exe_name, u"platform-tests.exe");
  EXPECT_EQ(row.session_id, 1u);  // the console session and its user
  EXPECT_EQ(row.parent_pid, own_process_id());

  auto process = platform::processes()->open_process(kProcessTerminate, false, process_id_of_host(child));
  ASSERT_TRUE(process);
  ASSERT_TRUE(platform::processes()->terminate_process(*process, 1));  // really ends it
  // The wait returns only once the child has really ended. It also reaps it: until then a killed
  // child stays a zombie whose host pid still exists, and the checks below would be made too
  // early.
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(platform::handles()->close_handle(*process));
  auto snapshot = platform::processes()->snapshot_processes();
  for (const auto& p : *snapshot) EXPECT_NE(p.process_id, process_id_of_host(child));
  EXPECT_FALSE(admin::register_real_process(tm.machine(), static_cast<Dword>(child)));
}

// Host pids and the machine's own process ids never meet: a machine process
// whose id equals this process's host pid is another process, and this
// process keeps its own token.
TEST(SimProcesses, AHostPidNamesNoProcessOfTheMachine) {
  sim::TestMachine tm;
  const auto host = static_cast<Dword>(getpid());
  // The same number is now used twice: here as an id of the machine's own, and in the next call as
  // the host pid of this test process. Both rows have to exist side by side.
  ASSERT_TRUE(admin::put_process(tm.machine(), {.pid = host,
                                                .exe_name = u"game.exe",
                                                .image_path = u"C:\\Apps\\game.exe",
                                                .user_sid = "S-1-5-21-1-2-3-1001",
                                                .start_time = admin::filetime_from_unix(100)}));
  ASSERT_TRUE(admin::register_real_process(tm.machine(), host, {.elevated = true}));
  EXPECT_EQ(platform::processes()->current_process_id(), own_process_id());
  EXPECT_NE(own_process_id(), host);
  // An id that is missing from the list gives an empty name here, so the comparisons below fail
  // instead of reading a row that is not there.
  std::map<Dword, std::u16string> names;
  auto listed = admin::processes(tm.machine());
  ASSERT_TRUE(listed);
  for (const auto& p : *listed) names[p.pid] = p.exe_name;
  EXPECT_EQ(names[host], u"game.exe");
  EXPECT_EQ(names[own_process_id()], u"platform-tests.exe");

  // Only this process was registered with elevated set; game.exe was put without it. Reading 1
  // into a value that starts at 0 therefore shows that the token came from this process's row and
  // not from the one that shares its host number.
  auto token = platform::security()->open_process_token(platform::processes()->current_process(), kTokenQuery);
  ASSERT_TRUE(token);
  std::uint32_t elevation = 0;
  Dword size = 0;
  ASSERT_TRUE(platform::security()->get_token_information(
      *token, kTokenElevation, reinterpret_cast<std::byte*>(&elevation), sizeof elevation, &size));
  EXPECT_EQ(elevation, 1u);
  EXPECT_TRUE(platform::handles()->close_handle(*token));

  // The translation must work in both directions for a real process. For the game's id there is no
  // host process, so even signal 0, which only tests for existence, is refused, although that
  // number is a live pid on the host.
  EXPECT_EQ(host_pid_of(own_process_id()), getpid());
  EXPECT_EQ(host_pid_of(host), std::nullopt);  // an id of the machine's own
  EXPECT_FALSE(signal_host_process(host, 0));
}

TEST(SimProcesses, HandlesKeepTheProcessTheyOpened) {
  sim::TestMachine tm;
  ASSERT_TRUE(admin::put_process(
      tm.machine(),
      {.pid = 9000, .exe_name = u"a.exe", .image_path = u"C:\\a.exe", .start_time = admin::filetime_from_unix(100)}));
  // Only the query right is requested, which is what the terminate call further down is refused
  // for.
  auto h = platform::processes()->open_process(kProcessQueryLimitedInformation, false, 9000);
  ASSERT_TRUE(h);
  // The id is reused by another process: the old handle names an ended process.
  ASSERT_TRUE(admin::put_process(
      tm.machine(),
      {.pid = 9000, .exe_name = u"b.exe", .image_path = u"C:\\b.exe", .start_time = admin::filetime_from_unix(200)}));
  // Both programs have the id 9000, but their start times differ, 100 against 200. The handle was
  // opened on the first, so it must not answer with the times of the second.
  auto times = platform::processes()->get_process_times(*h);
  ASSERT_FALSE(times);
  EXPECT_EQ(times.error().code(), kEAccessDenied);
  // Rights not asked for are refused.
  EXPECT_FALSE(platform::processes()->terminate_process(*h, 1));
  EXPECT_TRUE(platform::handles()->close_handle(*h));
}

TEST(SimFiles, OpenAndLongNames) {
  sim::TestMachine tm;
  auto files = platform::files();
  auto missing = files->create_file(u"C:\\Windows\\nothing.exe", kGenericRead, kFileShareRead, kOpenExisting);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_win32(kErrorFileNotFound));
  // The expected long name has 46 characters, so 47 units are needed with the terminator. A buffer
  // of 8 cannot hold it, and the call answers with the size instead of failing.
  char16_t small[8];
  auto needed = files->get_long_path_name(u"C:\\PROGRA~1\\Common Files\\Tools\\helper.exe", small, 8);
  ASSERT_TRUE(needed);
  std::u16string expected = u"C:\\Program Files\\Common Files\\Tools\\helper.exe";
  EXPECT_EQ(*needed, expected.size() + 1);  // the size needed, with the NUL
}

TEST(SimTrust, BuiltInSignersAreTheSameOnEveryMachine) {
  sim::TestMachine first;
  auto a = admin::signer_chain(first.machine(), admin::kProjectSigner);
  sim::TestMachine second;
  auto b = admin::signer_chain(second.machine(), admin::kProjectSigner);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 3u);
  // The whole chains are compared, so anything random or particular to one machine in a built-in
  // certificate would show up here.
  EXPECT_EQ(*a, *b);
  // A new signer gets a chain of its own.
  ASSERT_TRUE(admin::ensure_signer(second.machine(), "Vendor"));
  EXPECT_EQ(admin::signer_chain(second.machine(), "Vendor")->size(), 2u);
}

TEST(SimTrust, VerificationStatesAndCatalogWalk) {
  sim::TestMachine tm;
  auto trust = platform::trust();
  TrustData data;
  data.union_choice = kWtdChoiceFile;
  data.file = TrustFileInfo{u"C:\\Windows\\explorer.exe"};
  data.signature_settings.flags = kWssVerifySpecific | kWssGetSecondarySigCount;
  EXPECT_EQ(trust->win_verify_trust(data), 0);
  // A verification leaves its state open for the provider query below. The same structure then
  // goes back with the close action, since it carries the state to be released; the count of open
  // handles shows that it was.
  ASSERT_NE(data.state_data.value, 0u);
  auto provider = trust->provider_data(data.state_data);
  ASSERT_TRUE(provider);
  EXPECT_EQ(provider->signers.size(), 1u);
  data.state_action = kWtdStateActionClose;
  EXPECT_EQ(trust->win_verify_trust(data), 0);
  EXPECT_EQ(tm->open_handles(), 0u);

  auto admin_ctx = trust->acquire_catalog_admin();
  ASSERT_TRUE(admin_ctx);
  auto hash_hex = *admin::file_sha256(tm.machine(), u"C:\\Windows\\System32\\svchost.exe");
  std::vector<std::byte> hash;
  // Each pair of hex digits becomes one byte, so "4d" gives 77 and the 64 digits of a SHA-256 give
  // 32 bytes. The catalog search takes the raw bytes.
  for (std::size_t i = 0; i < hash_hex.size(); i += 2)
    hash.push_back(static_cast<std::byte>(std::stoi(hash_hex.substr(i, 2), nullptr, 16)));
  // An empty handle begins the walk, and passing the previous catalog asks for the next one. The
  // walk does not release the catalog it was given: the release of first after it still has to
  // succeed.
  Handle first = trust->enum_catalog_from_hash(*admin_ctx, hash, {});
  ASSERT_NE(first.value, 0u);
  EXPECT_EQ(trust->enum_catalog_from_hash(*admin_ctx, hash, first).value, 0u);  // one catalog only
  EXPECT_TRUE(trust->release_catalog_context(*admin_ctx, first));
  EXPECT_TRUE(trust->release_catalog_admin(*admin_ctx));
  EXPECT_EQ(tm->open_handles(), 0u);
}

TEST(SimTrust, AFileRewrittenInPlaceIsHashedAfresh) {
  sim::TestMachine tm;
  const auto file = tm->dir() / "drive_c" / "rewritten.exe";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before it is hashed.
  std::ofstream(file, std::ios::binary) << "first content";
  auto first = admin::file_sha256(tm.machine(), u"C:\\rewritten.exe");
  ASSERT_TRUE(first);
  // The same size, at once: its times may not move, the hash must.
  std::ofstream(file, std::ios::binary) << "other content";
  auto second = admin::file_sha256(tm.machine(), u"C:\\rewritten.exe");
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(*second, *admin::file_sha256(tm.machine(), u"C:\\rewritten.exe"));
}

TEST(SimWmi, QueriesOfServicesAndProcesses) {
  sim::TestMachine tm;
  auto wmi = platform::wmi();
  EXPECT_FALSE(wmi->connect_server(u"ROOT\\OTHER"));
  auto services = wmi->connect_server(u"root\\cimv2");
  ASSERT_TRUE(services);
  auto rows = wmi->exec_query(*services, u"SELECT Name, State FROM Win32_Service WHERE StartName = 'LocalSystem'");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 4u);
  // The property was selected as Name and is looked up as name, so the lookup must ignore case.
  EXPECT_EQ(std::get<std::u16string>(*(*rows)[0].find(u"name")), u"DcomLaunch");
  // StartName only filters the rows. The result holds just the two selected properties.
  EXPECT_EQ((*rows)[0].properties.size(), 2u);
  auto procs = wmi->exec_query(*services, u"SELECT * FROM Win32_Process WHERE ProcessID = 3560");
  ASSERT_TRUE(procs && procs->size() == 1);
  EXPECT_EQ(std::get<std::u16string>(*(*procs)[0].find(u"ExecutablePath")), u"C:\\Windows\\explorer.exe");
  // An unknown class has an error of its own, while an unknown property and a statement that is
  // not a SELECT are both reported as an invalid query.
  EXPECT_EQ(wmi->exec_query(*services, u"SELECT * FROM Win32_Nothing").error().code(), kWbemEInvalidClass);
  EXPECT_EQ(wmi->exec_query(*services, u"SELECT Nope FROM Win32_Service").error().code(), kWbemEInvalidQuery);
  EXPECT_EQ(wmi->exec_query(*services, u"DROP TABLE services").error().code(), kWbemEInvalidQuery);
  EXPECT_TRUE(wmi->release_services(*services));
}

}  // namespace

namespace {

TEST(SimProcesses, AProgramOnTheDefaultMachineEntersItself) {
  platform::sim::TestMachine tm;  // exports HV_MACHINE_DIR
  // The pipe makes the parent wait until the child has built its backends, so the list below
  // cannot be read before the child has entered itself.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The account has to be set before the backends are made. The change stays in the child's copy
    // of the environment, so the parent and later tests do not see it.
    setenv(platform::sim::kMachineAccountVariable, "system", 1);  // NOLINT(concurrency-mt-unsafe): the forked child
    auto set = platform::make_default_backends();
    char done = 1;
    (void)!write(ready[1], &done, 1);
    while (true) pause();
  }
  char done = 0;
  ASSERT_EQ(read(ready[0], &done, 1), 1);
  auto listed = platform::sim::admin::processes(tm.machine());
  // The list was read while the child was alive. The child is ended before any check on that list,
  // so a failed check leaves no process behind.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  ASSERT_TRUE(listed);
  auto it = std::find_if(listed->begin(), listed->end(),
                         [&](const auto& p) { return p.pid == platform::process_id_of_host(child); });
  ASSERT_NE(it, listed->end());
  // Session 0 and S-1-5-18, the well-known SID of LocalSystem, follow from the account set in the
  // child. The child registered in the first test gets session 1.
  EXPECT_EQ(it->session_id, 0u);
  EXPECT_EQ(it->user_sid, "S-1-5-18");
  EXPECT_TRUE(it->elevated);
}

// A program killed while it holds a power request leaves no request behind,
// though nothing has listed the processes since.
TEST(SimProcesses, APowerRequestGoesWithItsKilledProgram) {
  platform::sim::TestMachine tm;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's own machine connection, which enters it as a real process.
    platform::ScopedBackends own(platform::make_default_backends());
    platform::ReasonContext reason;
    reason.simple_reason_string = u"kept awake";
    auto request = platform::power()->power_create_request(reason);
    // One byte is written whether or not the request was made, so the parent never waits in vain
    // for a failed request. It reads 0 then, and checks that value only after the child has been
    // reaped.
    char done = request && platform::power()->power_set_request(*request, 1) ? 1 : 0;
    (void)!write(ready[1], &done, 1);
    while (true) pause();
  }
  char done = 0;
  ASSERT_EQ(read(ready[0], &done, 1), 1);
  close(ready[0]);
  close(ready[1]);
  auto requests = [&] {
    std::vector<std::string> out;
    auto snapshot = platform::sim::admin::machine_snapshot(tm.machine());
    // A failed snapshot gives a line of its own, so it cannot pass for an empty list in the last
    // check.
    if (!snapshot) return std::vector<std::string>{"no snapshot"};
    for (const auto& line : snapshot->areas["power"])
      if (line.starts_with("request")) out.push_back(line);
    return out;
  };
  // Taken while the child still holds its request. The second reading comes after the kill and the
  // wait, when the process is certainly gone.
  const auto held = requests();
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_EQ(done, 1);
  EXPECT_EQ(held, std::vector<std::string>{"request | kept awake | 1 | 1"});
  EXPECT_TRUE(requests().empty());
}

}  // namespace
