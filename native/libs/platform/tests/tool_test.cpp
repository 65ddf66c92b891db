// The hv-platform tool as a person meets it: a refused command says why and
// changes nothing.
#include <string>

#include <gtest/gtest.h>

#include "base_test/child.hpp"
#include "platform/backends.hpp"
#include "platform/reg_data.hpp"
#include "platform/sim/registry_admin.hpp"
#include "platform/sim/test_machine.hpp"
#include "platform/utf16.hpp"
#include "tool_support.hpp"

namespace {

using platform_test::tool;

// Everything a command could change: the registry below both roots and the
// faults.
std::string machine_state() {
  // The state is taken as printed text, so two snapshots can be compared with a plain equality. It
  // is read through the tool itself.
  return tool("reg query HKLM --recursive").out + tool("reg query HKU --recursive").out +
         tool("machine fault list").out;
}

TEST(Tool, ARefusedCommandSaysWhyAndChangesNothing) {
  platform::sim::TestMachine tm;
  struct Case {
    std::string args;
    int exit_code;
    std::string message;
  };
  // Refused arguments give 2. The machine's refusals give 1, and so do unknown names of facilities
  // and operations. Arguments are counted from the command word on: in "reg set PATH" the path is
  // argument 3, and the data after "--value v --data" is argument 7. The bytes C0 AF are an
  // overlong form, which UTF-8 forbids. 0x1FFFFFFFF needs 33 bits and so does not fit a REG_DWORD.
  const Case cases[] = {
      {"reg delete HKLM", 1, "Access is denied. (0x80070005)"},
      {"reg delete HKEY_USERS", 1, "Access is denied. (0x80070005)"},
      {"reg delete 'HKLM\\SOFTWARE'", 1, "Access is denied. (0x80070005)"},
      {"reg set 'HKLM\\SOFTWARE\\\xFF' --value v --data 1", 2, "argument 3 is not valid UTF-8"},
      {"reg set 'HKLM\\SOFTWARE\\New' --value v --data '\xC0\xAF'", 2, "argument 7 is not valid UTF-8"},
      {"reg set 'HKLM\\SOFTWARE\\New' --valeu v --data 1", 2, "unknown option --valeu"},
      {"reg set 'HKLM\\SOFTWARE\\New' --value", 2, "the option --value lacks its value"},
      {"reg set 'HKLM\\SOFTWARE\\New' --value v --type REG_TEXT --data 1", 2,
       "unknown type REG_TEXT (the types are REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, "
       "REG_BINARY, REG_NONE)"},
      {"reg set 'HKLM\\SOFTWARE\\New' --value v --type REG_DWORD --data 0x1FFFFFFFF", 2,
       "the data does not fit the type REG_DWORD"},
      {"machine fault add registery RegSetValueExW 5", 1, "unknown facility registery (facilities: "},
      {"machine fault add registry RegSetValue 5", 1,
       "unknown operation RegSetValue of registry (operations: RegCreateKeyExW, RegOpenKeyExW"},
      {"machine frobnicate", 2, "machine verbs are"},
      {"frobnicate", 2, "unknown command frobnicate"},
      // Waits beyond a day, or that would wrap, are refused before anything is sent.
      {"key send A --timeout 86400001", 2, "--timeout takes milliseconds, at most 86400000"},
      {"key press ALT+TAB --timeout 18446744073709551615", 2, "--timeout takes milliseconds, at most 86400000"},
      {"key send A --timeout -1", 2, "--timeout takes milliseconds"},
      {"service start Spooler --timeout 18446744073709552", 2, "--timeout takes seconds, at most 86400"},
      {"service stop Spooler --timeout soon", 2, "--timeout takes seconds"},
  };
  // The snapshot is taken once before all cases, so a change made by any of them shows at the end.
  const auto before = machine_state();
  for (const auto& c : cases) {
    auto run = tool(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.args << "\n" << run.out;
    // The message is searched for, not compared, because usage text or a list of names may follow
    // it.
    EXPECT_NE(run.out.find(c.message), std::string::npos) << c.args << "\n" << run.out;
    // Mistakes in the options also print the usage; the other refusals are not checked for it.
    if (c.message.starts_with("unknown option") || c.message.starts_with("the option")) {
      EXPECT_NE(run.out.find("usage: hv-platform"), std::string::npos) << c.args;
    }
  }
  EXPECT_EQ(machine_state(), before);
}

TEST(Tool, ASetRefusedByTheMachineTakesItsNewKeysAway) {
  platform::sim::TestMachine tm;
  // The fault strikes when the value is written, after the keys on the way have been created. That
  // is the moment when something has to be undone.
  tm.fail_next("registry", "RegSetValueExW", platform::kErrorAccessDenied);
  auto refused = tool("reg set 'HKLM\\SOFTWARE\\Fresh\\Deep\\Er' --value v --type REG_DWORD --data 7");
  EXPECT_EQ(refused.exit_code, 1) << refused.out;
  EXPECT_NE(refused.out.find("Access is denied."), std::string::npos) << refused.out;
  // Checking the topmost new key is enough: if Fresh is gone, Deep and Er below it are gone too.
  EXPECT_FALSE(*platform::sim::admin::key_exists(tm.machine(), "HKLM\\SOFTWARE\\Fresh"));

  // Keys that were there before stay, with what they held.
  ASSERT_EQ(tool("reg set 'HKLM\\SOFTWARE\\Fresh' --value kept --data yes").exit_code, 0);
  // Now Fresh exists beforehand and Deep does not, so the undoing has to stop between the two.
  tm.fail_next("registry", "RegSetValueExW", platform::kErrorAccessDenied);
  EXPECT_EQ(tool("reg set 'HKLM\\SOFTWARE\\Fresh\\Deep' --value v --data 1").exit_code, 1);
  EXPECT_TRUE(*platform::sim::admin::key_exists(tm.machine(), "HKLM\\SOFTWARE\\Fresh"));
  EXPECT_FALSE(*platform::sim::admin::key_exists(tm.machine(), "HKLM\\SOFTWARE\\Fresh\\Deep"));
  // The older value is read back, which shows that Fresh was left alone and not deleted and
  // created again.
  EXPECT_NE(tool("reg query 'HKLM\\SOFTWARE\\Fresh' --value kept").out.find("kept    REG_SZ    yes"),
            std::string::npos);
}

// `reg query` enumerates a key of thousands of values (one machine call per
// value and step) and prints every one in creation order.
TEST(Tool, AQueryOfALargeKeyPrintsEveryValueInOrder) {
  platform::sim::TestMachine tm;
  constexpr int kValues = 3000;
  // The test fills the key through the facility in its own process; starting the tool 3000 times
  // would be far slower.
  auto reg = platform::registry();
  auto key = reg->create_key(platform::kHkeyLocalMachine, u"SOFTWARE\\Large", 0, platform::kKeyAllAccess);
  ASSERT_TRUE(key);
  std::string expected = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Large\n";
  // Counting down makes creation order differ from sorted order: value2999 comes first and value0
  // last. A listing sorted by name would fail.
  for (int i = kValues - 1; i >= 0; --i) {
    const auto name = fmt::format("value{}", i);
    ASSERT_TRUE(reg->set_value(key->key, platform::to_utf16(name), platform::kRegDword, platform::reg_data::dword(i)));
    // The expected line is built along with the value. For example 2999 is printed as 0xbb7.
    expected += fmt::format("    {}    REG_DWORD    0x{:x}\n", name, i);
  }
  // The key is closed before the tool reads it from another process.
  ASSERT_TRUE(reg->close_key(key->key));
  auto run = tool("reg query 'HKLM\\SOFTWARE\\Large'");
  // The output has thousands of lines, so a failure shows the first 500 characters.
  EXPECT_EQ(run.exit_code, 0) << run.out.substr(0, 500);
  // An empty line follows the values of a key, hence the extra line break.
  EXPECT_EQ(run.out, expected + "\n");
}

// A reader that stops early (`| head -1`): the tool ends quietly with a
// failure, whether its output fails at once, mid-way or at the final flush.
TEST(Tool, AnOutputClosedEarlyEndsTheToolQuietlyWithAFailure) {
  platform::sim::TestMachine tm;
  auto reg = platform::registry();
  auto key = reg->create_key(platform::kHkeyLocalMachine, u"SOFTWARE\\Many", 0, platform::kKeyAllAccess);
  ASSERT_TRUE(key);
  // 500 lines make the output long enough for the command to be still printing when the write
  // fails.
  for (int i = 0; i < 500; ++i)
    ASSERT_TRUE(reg->set_value(key->key, platform::to_utf16(fmt::format("value{}", i)), platform::kRegDword,
                               platform::reg_data::dword(i)));
  ASSERT_TRUE(reg->close_key(key->key));
  // The three commands differ in when they write, so that the failure is met at different points
  // of the program.
  const std::vector<std::vector<std::string>> commands = {
      {"--help"},                             // one large write
      {"reg", "query", "HKLM\\SOFTWARE\\Many"},  // many lines
      {"service", "query", "wuauserv"},       // a few lines, written at the end
  };
  for (const auto& args : commands) {
    // Standard error gets a pipe of its own; mixed with the unread output, a complaint there would
    // go unnoticed.
    base_test::ChildSpec spec{.output = base_test::ChildSpec::Output::Unread,
                              .errors = base_test::ChildSpec::Errors::Pipe};
    // The program is started directly with a list of arguments. No shell stands in between, so the
    // backslashes need no quotes and the exit code is the tool's own.
    spec.argv = {HV_PLATFORM_TOOL};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    base_test::Child child(spec);
    ASSERT_TRUE(child.started()) << child.start_error();
    // The time limit turns a tool that hangs on its closed output into a failed test.
    auto ended = child.finish(std::chrono::seconds(60));
    // Code 1 means the tool noticed the failed write and ended by itself. Ending with 0 would pass
    // off a cut listing as complete.
    EXPECT_EQ(ended.code, 1) << args[0] << " " << args.back();
    EXPECT_EQ(ended.err, "") << args[0] << " " << args.back();
  }
}

TEST(Tool, ASetBelowANewHiveIsRefused) {
  platform::sim::TestMachine tm;
  // The paths cover a new key directly below a root, a deeper one whose parent is missing, and the
  // same below the users root.
  for (const char* path : {"HKLM\\NewTop", "HKLM\\NewTop\\Deeper", "HKU\\S-1-5-21-9\\Software"}) {
    auto refused = tool(fmt::format("reg set '{}' --value v --data 1", path));
    EXPECT_EQ(refused.exit_code, 1) << path << "\n" << refused.out;
    EXPECT_NE(refused.out.find("Access is denied."), std::string::npos) << path << "\n" << refused.out;
  }
  // Looking at the top keys also covers the deeper paths, which could not exist without them.
  EXPECT_FALSE(*platform::sim::admin::key_exists(tm.machine(), "HKLM\\NewTop"));
  EXPECT_FALSE(*platform::sim::admin::key_exists(tm.machine(), "HKU\\S-1-5-21-9"));
}

TEST(Tool, HelpInThePlaceOfACommandOrOptionPrintsTheUsage) {
  platform::sim::TestMachine tm;
  // Help is accepted as the command, after a command, and where an option is expected, even when
  // the command before it is incomplete.
  for (const char* args : {"--help", "reg --help", "reg set 'HKLM\\SOFTWARE\\X' --value v --help", "-h"}) {
    auto run = tool(args);
    EXPECT_EQ(run.exit_code, 0) << args;
    // The usage has to come first, with no error message ahead of it.
    EXPECT_TRUE(run.out.starts_with("usage: hv-platform")) << args << "\n" << run.out;
  }
  // The third command names a key and a value, but asking for help must keep it from being carried
  // out.
  EXPECT_FALSE(*platform::sim::admin::key_exists(tm.machine(), "HKLM\\SOFTWARE\\X"));

  // The value of an option is a value, even when it reads --help.
  auto set = tool("reg set 'HKLM\\SOFTWARE\\X' --value --help --data -h");
  EXPECT_EQ(set.exit_code, 0) << set.out;
  // Both odd texts arrive unchanged: --help as the name of the value and -h as its data. The query
  // takes --help as a name too.
  EXPECT_NE(tool("reg query 'HKLM\\SOFTWARE\\X' --value --help").out.find("--help    REG_SZ    -h"), std::string::npos);
}

}  // namespace
