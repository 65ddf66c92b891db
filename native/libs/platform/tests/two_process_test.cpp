// Several processes share one machine: this test and the hv-platform tool.
#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base_test/child.hpp"
#include "platform/backends.hpp"
#include "platform/host_process_ids.hpp"
#include "platform/reg_data.hpp"
#include "platform/sim/registry_admin.hpp"
#include "platform/sim/test_machine.hpp"
#include "platform/utf16.hpp"
#include "tool_support.hpp"

namespace {

using namespace platform;

using platform_test::tool;

TEST(TwoProcesses, SeeTheSameRegistry) {
  sim::TestMachine tm;
  // Another process writes; this one reads through the facility.
  auto set = tool(R"(reg set 'HKLM\SOFTWARE\Policies\Exam' --value Locked --type REG_DWORD --data 1)");
  ASSERT_EQ(set.exit_code, 0) << set.out;
  auto reg = platform::registry();
  // The handle is used directly here, while create_key below returns a structure that holds the
  // handle in its key member.
  auto key = reg->open_key(kHkeyLocalMachine, u"SOFTWARE\\Policies\\Exam", 0, kKeyRead);
  ASSERT_TRUE(key);
  std::uint32_t value = 0;
  // The size goes in as the room in the buffer, 4 bytes for a REG_DWORD. The bytes land straight
  // in the integer.
  Dword type = 0, size = 4;
  ASSERT_TRUE(reg->query_value(*key, u"Locked", &type, reinterpret_cast<std::byte*>(&value), &size));
  EXPECT_EQ(type, kRegDword);
  EXPECT_EQ(value, 1u);
  EXPECT_TRUE(reg->close_key(*key));

  // This one writes; the other reads.
  auto k = reg->create_key(kHkeyLocalMachine, u"SOFTWARE\\Policies\\Exam", 0, kKeyWrite);
  ASSERT_TRUE(k);
  ASSERT_TRUE(reg->set_value(k->key, u"Motto", kRegSz, reg_data::sz("no peeking")));
  EXPECT_TRUE(reg->close_key(k->key));
  auto query = tool(R"(reg query 'HKLM\SOFTWARE\Policies\Exam')");
  ASSERT_EQ(query.exit_code, 0) << query.out;
  EXPECT_NE(query.out.find("Motto    REG_SZ    no peeking"), std::string::npos) << query.out;
  // The value written first by the tool must still be there beside the new one.
  EXPECT_NE(query.out.find("Locked    REG_DWORD    0x1"), std::string::npos) << query.out;

  auto gone = tool(R"(reg delete 'HKLM\SOFTWARE\Policies\Exam')");
  ASSERT_EQ(gone.exit_code, 0) << gone.out;
  // The deletion was made by the other process, and an open in this one must fail afterwards
  // without any refresh.
  EXPECT_FALSE(reg->open_key(kHkeyLocalMachine, u"SOFTWARE\\Policies\\Exam", 0, kKeyRead));
}

TEST(TwoProcesses, FaultsAndJournalCrossProcesses) {
  sim::TestMachine tm;
  // The fault is stored with the machine, not in this process, so the next process that opens a
  // key runs into it.
  tm.fail_next("registry", "RegOpenKeyExW", kErrorAccessDenied);
  auto denied = tool(R"(reg query 'HKLM\SOFTWARE')");
  EXPECT_EQ(denied.exit_code, 1);
  EXPECT_NE(denied.out.find("Access is denied. (0x80070005)"), std::string::npos) << denied.out;

  auto calls = tm.calls("registry");
  // The calls are checked for emptiness first, because calls[0] below would otherwise reach past
  // the end.
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(calls[0].pid, own_process_id());
  // The journal marks the call as failed by a fault, which tells it from a refusal by the machine
  // itself.
  EXPECT_TRUE(calls[0].injected);

  // A fault set by the tool reaches this process.
  ASSERT_EQ(tool("machine fault add sessions WTSQueryUserToken 1008 --count 1").exit_code, 0);
  // Code 1008 from the command line comes back as kErrorNoToken.
  auto token = platform::sessions()->query_user_token(1);
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().is_win32(kErrorNoToken));
  // With --count 1 the fault is used up by the first call. The token obtained now is real and has
  // to be closed.
  auto again = platform::sessions()->query_user_token(1);
  ASSERT_TRUE(again);
  EXPECT_TRUE(platform::handles()->close_handle(*again));
}

TEST(TwoProcesses, ConcurrentWritersAllLand) {
  sim::TestMachine tm;
  constexpr int kWriters = 12;
  std::vector<base_test::Child> writers;
  // All twelve processes are started before the first is waited for, so that their writes can
  // overlap. Waiting inside this loop would run them one after another.
  for (int i = 0; i < kWriters; ++i) {
    // The writers use different keys below one parent that is not there at the start, so they also
    // compete to create it.
    writers.emplace_back(
        base_test::ChildSpec{.argv = {HV_PLATFORM_TOOL, "reg", "set", fmt::format("HKLM\\SOFTWARE\\Race\\W{}", i),
                                      "--value", "v", "--type", "REG_DWORD", "--data", std::to_string(i)},
                             .errors = base_test::ChildSpec::Errors::AsOutput});
    ASSERT_TRUE(writers.back().started()) << writers.back().start_error();
  }
  // A writer's own success is checked first; its error text is part of the output and shows in the
  // message.
  for (auto& writer : writers) {
    auto end = writer.finish(std::chrono::seconds(60));
    EXPECT_EQ(end.code, 0) << end.out;
  }
  auto listing = sim::admin::list_key(tm.machine(), "HKLM\\SOFTWARE\\Race");
  ASSERT_TRUE(listing);
  // A writer that stored an outdated copy over another's would exit with 0 and still leave fewer
  // than twelve keys here.
  EXPECT_EQ(listing->sub_keys.size(), static_cast<std::size_t>(kWriters));
}

TEST(TwoProcesses, ToolSeedsAndShowsTheMachine) {
  // The machine is created empty, so the session list prints nothing until the tool's reset fills
  // it.
  sim::TestMachine tm(false);
  EXPECT_EQ(tool("session list").out, "");
  ASSERT_EQ(tool("machine reset").exit_code, 0);
  auto sessions = tool("session list");
  EXPECT_NE(sessions.out.find("Console"), std::string::npos) << sessions.out;
  ASSERT_EQ(tool("session set 2 --station RDP-Tcp#1 --state active --user S-1-5-21-9-9-9-1003").exit_code, 0);
  // The other sessions stay; there is just no console session any more, which this process reads
  // as kNoConsoleSession.
  ASSERT_EQ(tool("session console none").exit_code, 0);
  EXPECT_EQ(platform::sessions()->active_console_session_id(), kNoConsoleSession);
  auto procs = tool("proc list");
  EXPECT_NE(procs.out.find("explorer.exe"), std::string::npos) << procs.out;
  auto view = tool(R"(reg set 'HKLM\SOFTWARE\Old' --view 32 --value n --type REG_QWORD --data 5)");
  ASSERT_EQ(view.exit_code, 0) << view.out;
  // The 32-bit view redirects a path below SOFTWARE to WOW6432Node, so the key is looked for there
  // without naming a view.
  EXPECT_TRUE(*sim::admin::key_exists(tm.machine(), "HKLM\\SOFTWARE\\WOW6432Node\\Old"));
  // An unknown root is refused as a faulty argument, with 2, before it is treated as a missing
  // key.
  EXPECT_EQ(tool("reg query HKXX").exit_code, 2);
  auto journal = tool("machine journal --facility registry");
  // The journal outlives the process that made the call, so a later run of the tool can still show
  // the earlier write.
  EXPECT_NE(journal.out.find("RegSetValueExW"), std::string::npos) << journal.out;
}

}  // namespace
