// The system steps with fake "netsh" and "powershell" programs on a path of
// the test's own, and the bounded waits for blocking work.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "blocking.hpp"
#include "diagnostics/diagnostics.hpp"
#include "logging/capture.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "system_steps.hpp"
#include "test_servers.hpp"

namespace diagnostics {
namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// A file that is missing or cannot be opened reads as an empty string, with no error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Signal 0 delivers nothing and only asks whether the process exists. A process that has ended but
// has not been reaped still counts as existing, so a false result shows that it was reaped too.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

class SystemSteps : public testing::Test {
 protected:
  // With an empty host list only the system part of the report has work to do. Tests must write
  // their programs and change `settings_` before this call.
  DiagnosticsReport run_without_hosts() {
    auto rt = std::move(runtime::Runtime::create(2).value());
    return rt->block_on(run_diagnostics({}, settings_));
  }

  // Must stay declared before `path_`, whose initializer reads the folder's name. Destruction runs
  // the other way, so PATH is restored before the folder disappears.
  TempDir dir_;
  // The fake programs' folder first; the shell's own tools after it.
  ScopedEnv path_{"PATH", dir_.path().string() + ":/usr/bin:/bin"};
  DiagnosticsSettings settings_;
};

TEST_F(SystemSteps, OutputsAreDecodedTrimmedAndTheArgumentsExact) {
  const auto args = dir_.path() / "args";
  // Writes each argument on a line of its own, so a wrongly split or joined argument shows up in
  // the file. The text on stderr must not reach the report, and exit code 3 must not discard what
  // was printed on stdout.
  dir_.write_program("netsh", "printf '%s\\n' \"$@\" > '" + args.string() +
                                  "'\n"
                                  "echo 'ignored' >&2\n"
                                  "printf '\\r\\n Current WinHTTP proxy settings:\\r\\n\\r\\n    Direct access "
                                  "(no proxy server).\\r\\n\\r\\n'\n"
                                  "exit 3");
  const auto script = dir_.path() / "script";
  // The fourth argument goes to a file of its own without a line break added, so it can be
  // compared byte for byte. `\377` is the octal form of byte 0xFF, which is not valid UTF-8 and
  // must arrive as U+FFFD.
  dir_.write_program("powershell", "printf '%s|%s|%s' \"$1\" \"$2\" \"$3\" > '" + args.string() +
                                       ".ps'\n"
                                       "printf '%s' \"$4\" > '" +
                                       script.string() +
                                       "'\n"
                                       "printf '\\n\\nStatus  Name\\n------  ----\\nRunning ZSAService \\377\\n\\n'");
  const auto report = run_without_hosts();

  EXPECT_TRUE(report.hosts.empty());
  EXPECT_TRUE(report.system.clock_ok);
  // Only the ends are trimmed; the CRLF pairs and the indentation inside the text stay.
  EXPECT_EQ(report.system.proxy_info, "Current WinHTTP proxy settings:\r\n\r\n    Direct access (no proxy server).");
  EXPECT_EQ(report.system.agents_summary, "Status  Name\n------  ----\nRunning ZSAService \xEF\xBF\xBD");
  EXPECT_EQ(read_file(args), "winhttp\nshow\nproxy\n");
  EXPECT_EQ(read_file(args.string() + ".ps"), "-NoProfile|-NonInteractive|-Command");
  EXPECT_EQ(read_file(script), detail::kAgentsScript);
  // The comparison above follows the constant when it changes; the fixed length makes a changed
  // script fail here.
  EXPECT_EQ(read_file(script).size(), 248u);
  // The tables' line breaks are escaped in the JSON text.
  EXPECT_NE(report.to_pretty_json().find(
                "\"proxy_info\": \"Current WinHTTP proxy settings:\\r\\n\\r\\n    Direct access (no proxy server).\","),
            std::string::npos);
}

TEST_F(SystemSteps, WhiteSpaceOnlyOrNoOutputIsNull) {
  // `\302\240` is the no-break space U+00A0 in UTF-8, so trimming leaves nothing and the field
  // becomes null instead of an empty string.
  dir_.write_program("netsh", "printf ' \\r\\n\\t \\302\\240\\n'");
  dir_.write_program("powershell", "echo 'only errors' >&2");
  const auto report = run_without_hosts();
  EXPECT_EQ(report.system.proxy_info, std::nullopt);
  EXPECT_EQ(report.system.agents_summary, std::nullopt);
  EXPECT_NE(report.to_pretty_json().find("\"proxy_info\": null,\n    \"agents_summary\": null\n  }\n}"),
            std::string::npos);
}

// The search path goes on to /usr/bin and /bin, so the test relies on neither folder holding a
// program of these names.
TEST_F(SystemSteps, ProgramsThatCannotStartAreNull) {
  // "netsh" is there but not executable; "powershell" is missing.
  dir_.write("netsh", "#!/bin/sh\necho proxy\n");
  const auto report = run_without_hosts();
  EXPECT_EQ(report.system, (DiagnosticsSystem{true, std::nullopt, std::nullopt}));
}

TEST_F(SystemSteps, AHangingProgramIsKilledAtItsLimit) {
  const auto pid_file = dir_.path() / "pid";
  // `exec` lets sleep take over the shell's process, so the recorded number belongs to the process
  // that hangs. The word printed before the hang must be dropped: a killed program yields null,
  // not partial output.
  dir_.write_program("netsh", "echo $$ > '" + pid_file.string() + "'\necho partial\nexec sleep 60");
  dir_.write_program("powershell", "echo agents");
  // Far below the 60 seconds of sleep, so finishing within the 5 seconds checked below is only
  // possible if the limit works.
  settings_.program_time_limit = 300ms;
  logging::LogCapture capture(logging::Level::Warn);
  const auto start = std::chrono::steady_clock::now();
  const auto report = run_without_hosts();

  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(report.system.proxy_info, std::nullopt);
  EXPECT_EQ(report.system.agents_summary, "agents");
  const auto pid = static_cast<pid_t>(std::stol(read_file(pid_file)));
  EXPECT_FALSE(process_alive(pid));
  const auto warned = capture->find("program did not exit within its time limit and was killed");
  // Must stop the test on failure, because the next line indexes the result. Exactly one entry
  // also means that the program that finished in time caused no such warning.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("program"), "netsh");
}

TEST_F(SystemSteps, AnExitedProgramEndsTheStepThoughItsChildKeepsTheOutputOpen) {
  const auto pid_file = dir_.path() / "pid";
  // The background sleep inherits stdout, so end of file would come only after 60 seconds. The
  // step has to finish on the exit of the shell and keep what it printed. `$!` records the sleep's
  // number so that the test can kill it at the end.
  dir_.write_program("netsh", "sleep 60 &\necho $! > '" + pid_file.string() + "'\necho 'proxy text'");
  const auto start = std::chrono::steady_clock::now();
  const auto report = run_without_hosts();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(report.system.proxy_info, "proxy text");
  ::kill(static_cast<pid_t>(std::stol(read_file(pid_file))), SIGKILL);
}

TEST_F(SystemSteps, AnAbandonedRunEndsAtOnceAndItsProgramStillMeetsItsLimit) {
  const auto pid_file = dir_.path() / "pid";
  dir_.write_program("netsh", "echo $$ > '" + pid_file.string() + "'\nexec sleep 60");
  settings_.program_time_limit = 1500ms;
  auto rt = std::move(runtime::Runtime::create(2).value());
  // The loop below waits for content and not just for the file, since the shell creates the file
  // before echo fills it. The abort therefore lands while the program is running.
  auto task = runtime::spawn(rt->executor(), run_diagnostics({}, settings_));
  while (!std::filesystem::exists(pid_file) || read_file(pid_file).empty()) std::this_thread::sleep_for(5ms);

  const auto abandoned = std::chrono::steady_clock::now();
  task.abort();
  const auto joined = rt->block_on(task.join());
  // Well under the limit of 1500ms, so the join cannot have waited for the program to be stopped.
  EXPECT_LT(std::chrono::steady_clock::now() - abandoned, 500ms);
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().is_cancelled()) << joined.error().payload;

  // Unobserved, the program is still stopped at its limit.
  const auto pid = static_cast<pid_t>(std::stol(read_file(pid_file)));
  // Waits up to 6 seconds: longer than the program's limit, yet far shorter than its sleep, so a
  // natural end cannot pass the test.
  for (int i = 0; i < 600 && process_alive(pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(process_alive(pid));
}

TEST(BlockingWork, TheWaitEndsAtItsLimitAndTheWorkIsToldToGiveUp) {
  auto rt = std::move(runtime::Runtime::create(2).value());
  // Shared ownership, because the work goes on after the wait has returned and must not refer to
  // locals of the test.
  auto seen_give_up = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto work = [seen_give_up, finished](const detail::GiveUpFlag& give_up) {
    // A cap of the work's own, so that it ends even if the flag is never set; `seen_give_up` would
    // then hold false and fail the test.
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (!give_up->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    seen_give_up->store(give_up->load());
    finished->store(true);
    return 1;
  };
  const auto start = std::chrono::steady_clock::now();
  const auto result = rt->block_on(detail::run_blocking_for(100ms, std::move(work)));
  EXPECT_EQ(result, std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Allows about one second for the work to notice the flag. `finished` is stored after
  // `seen_give_up`, so once it reads true the other value is settled.
  for (int i = 0; i < 200 && !finished->load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(seen_give_up->load());

  // Work that ends within the limit hands its value back through the optional.
  auto quick = [](const detail::GiveUpFlag&) { return std::string("done"); };
  EXPECT_EQ(rt->block_on(detail::run_blocking_for(1s, std::move(quick))), "done");
}

}  // namespace
}  // namespace diagnostics
