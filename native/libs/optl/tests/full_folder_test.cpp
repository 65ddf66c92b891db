// The file layers of both programs on a folder that cannot take more: a
// child process logs through the whole stack under a file-size limit (and,
// as root, on a small tmpfs that fills up), then writing works again. Every
// line in the files opens, and the drop report counts the lines that are
// not there.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base_test/read_file.hpp"
#include "optl/legacy/batch_stream.hpp"

extern char** environ;

namespace full_folder {

namespace fs = std::filesystem;
using base_test::read_file;

constexpr long kBefore = 300;
constexpr long kAfter = 30;
constexpr long kTotal = kBefore + kAfter;

struct Opened {
  std::vector<nlohmann::json> records;
  int status = -1;      // the opener's exit status: 0 when every line opened
  std::string refused;  // its lines about lines that did not open
  std::size_t lines = 0;
};

// Every line of a sealed file through the opener program and the test key.
Opened open_sealed_file(const fs::path& file) {
  Opened out;
  const fs::path errors = file.string() + ".opener-errors";
  const std::string command = fmt::format("{} --key {}/data/log-test-private-key.hex {} 2>{}", HV_LOG_OPENER_PROGRAM,
                                          HV_OPTL_TEST_DIR, file.string(), errors.string());
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::string text;
  char buffer[1 << 16];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  out.status = pclose(pipe);
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    out.records.push_back(nlohmann::json::parse(text.substr(at, end - at)));
  out.refused = read_file(errors);
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.lines += line.empty() ? 0 : 1;
  return out;
}

// Runs the child; its standard error goes to `errors`. The exit status.
int run_child(const std::vector<std::string>& args, const fs::path& errors) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    if (!entry.starts_with("OPTL_ENDPOINT=") && !entry.starts_with("LOG_LEVEL_FILTER=") &&
        !entry.starts_with("APP_ENV="))
      env.emplace_back(entry);
  }
  env.emplace_back("OPTL_ENDPOINT=https://127.0.0.1:9");  // nothing listens: the export fails at once
  env.emplace_back("LOG_LEVEL_FILTER=info");
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(HV_FILE_LIMIT_CHILD_PROGRAM));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

fs::path file_named_with(const fs::path& folder, std::string_view suffix) {
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().string().ends_with(suffix)) return entry.path();
  return {};
}

std::size_t pieces_in(const std::string& text, std::string_view piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// The counts of a drop report on standard error ("log records dropped:
// otlp_logs=N ..."), summed over every such line.
struct ReportedCounts {
  std::uint64_t log_file = 0, trace_file = 0, event_log = 0;
  std::size_t lines = 0;
};
ReportedCounts counts_on_standard_error(const std::string& text) {
  ReportedCounts out;
  constexpr std::string_view kHead = "log records dropped: ";
  for (std::size_t at = text.find(kHead); at != std::string::npos; at = text.find(kHead, at + 1)) {
    const auto end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    auto value = [&](std::string_view name) -> std::uint64_t {
      const auto key = line.find(fmt::format(" {}=", name));
      return key == std::string::npos ? 0 : std::stoull(line.substr(key + name.size() + 2));
    };
    out.log_file += value("log_file");
    out.trace_file += value("trace_file");
    out.event_log += value("event_log");
    ++out.lines;
  }
  return out;
}

// The texts of the folder's state on standard error, in order: true for
// "can be written again".
std::vector<bool> folder_texts(const std::string& text) {
  std::vector<bool> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("log folder cannot be written (")) out.push_back(false);
    if (line == "log folder can be written again") out.push_back(true);
  }
  return out;
}

// The lines of the exam found in the files, beside what the drop reports
// (in the log file, and on standard error) say was lost, of `total` events.
// `recovers`: writing works again before the end.
void expect_every_line_opens_or_is_counted(const fs::path& folder, bool desktop, const std::string& child_errors,
                                           long total = kTotal, bool recovers = true) {
  const auto log = open_sealed_file(file_named_with(folder, ".log"));
  const auto trace = open_sealed_file(file_named_with(folder, ".trace"));
  EXPECT_EQ(log.status, 0) << log.refused;
  EXPECT_EQ(trace.status, 0) << trace.refused;
  EXPECT_EQ(log.records.size(), log.lines);
  EXPECT_EQ(trace.records.size(), trace.lines);

  std::set<long> in_log, in_trace;
  const ReportedCounts on_errors = counts_on_standard_error(child_errors);
  std::uint64_t lost_log = on_errors.log_file, lost_trace = on_errors.trace_file, lost_event_log = on_errors.event_log;
  for (const auto& r : log.records) {
    const auto& fields = r["fields"];
    if (fields["message"] == "a line of the exam") in_log.insert(fields["i"].get<long>());
    if (fields["message"] == "log records dropped") {
      lost_log += fields["log_file"].get<std::uint64_t>();
      lost_trace += fields["trace_file"].get<std::uint64_t>();
      lost_event_log += fields["event_log"].get<std::uint64_t>();
    }
  }
  for (const auto& r : trace.records)
    if (r["name"] == "step") in_trace.insert(std::stol(r["attributes"]["i"].get<std::string>()));

  EXPECT_GT(lost_log, 0u) << "the limit was reached";
  EXPECT_EQ(lost_log, static_cast<std::uint64_t>(total) - in_log.size());
  EXPECT_EQ(lost_trace, static_cast<std::uint64_t>(total) - in_trace.size());
  if (recovers) {
    EXPECT_TRUE(in_log.contains(total - 1)) << "writing works again";
    EXPECT_TRUE(in_trace.contains(total - 1));
  }
  if (desktop) {
    const auto parsed = optl::legacy::parse_client_log_lines(read_file(folder / "event-log"));
    EXPECT_EQ(parsed.dropped_lines, 0u) << "every line of the event-log is whole";
    EXPECT_GT(lost_event_log, 0u);
    const auto in_event_log = std::count_if(parsed.entries.begin(), parsed.entries.end(), [](const auto& e) {
      return e.message.find("a line of the exam") != std::string::npos;
    });
    EXPECT_EQ(lost_event_log, static_cast<std::uint64_t>(total - in_event_log));
    ASSERT_FALSE(parsed.entries.empty());
    if (recovers) {
      EXPECT_NE(parsed.entries.back().message.find("i=\"" + std::to_string(total - 1) + "\""), std::string::npos)
          << parsed.entries.back().message;
    }
  } else {
    EXPECT_FALSE(fs::exists(folder / "event-log"));
    EXPECT_EQ(lost_event_log, 0u);
  }
  // The folder's texts alternate, each writer marks the folder at most once
  // while its file cannot grow, and writing works again by the end.
  const auto texts = folder_texts(child_errors);
  const std::size_t writers = desktop ? 3 : 2;
  ASSERT_FALSE(texts.empty()) << child_errors;
  for (std::size_t k = 0; k < texts.size(); ++k) EXPECT_EQ(texts[k], k % 2 == 1) << child_errors;
  EXPECT_LE(texts.size(), 2 * writers) << child_errors;
  if (recovers) {
    EXPECT_TRUE(texts.back()) << child_errors;
  }
}

class FullFolder : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("optl-full-folder-{}-{}", getpid(), counter_++);
    fs::create_directories(dir_ / "logs");
  }
  void TearDown() override {
    if (mounted_) umount2((dir_ / "logs").c_str(), MNT_DETACH);
    fs::remove_all(dir_);
  }

  static inline int counter_ = 0;
  fs::path dir_;
  bool mounted_ = false;
};

TEST_P(FullFolder, UnderAFileSizeLimitEveryWrittenLineOpensAndEveryOtherIsCounted) {
  const fs::path errors = dir_ / "child-errors";
  ASSERT_EQ(run_child({(dir_ / "logs").string(), GetParam(), "20000", std::to_string(kBefore), std::to_string(kAfter)},
                      errors),
            0)
      << read_file(errors);
  expect_every_line_opens_or_is_counted(dir_ / "logs", GetParam() == "halvarin", read_file(errors));
}

TEST_P(FullFolder, OnADiskThatFillsUpEveryWrittenLineOpensAndEveryOtherIsCounted) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const fs::path logs = dir_ / "logs";
  if (mount("tmpfs", logs.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) GTEST_SKIP() << "no tmpfs here";
  mounted_ = true;
  // The ballast takes most of the disk; deleting it makes room again.
  const fs::path ballast = logs / "ballast";
  {
    std::ofstream out(ballast, std::ios::binary);
    const std::string block(4096, 'x');
    for (int i = 0; i < 56; ++i) out << block;
  }
  ASSERT_EQ(fs::file_size(ballast), 56u * 4096u);
  const fs::path errors = dir_ / "child-errors";
  ASSERT_EQ(
      run_child({logs.string(), GetParam(), "0", std::to_string(kBefore), std::to_string(kAfter), ballast.string()},
                errors),
      0)
      << read_file(errors);
  expect_every_line_opens_or_is_counted(logs, GetParam() == "halvarin", read_file(errors));
}

// The folder is still full when the program ends: the last report does not
// fit in the log file either, so its counts go to standard error, once.
TEST_P(FullFolder, StillFullAtTheEndTheLastCountsGoToStandardError) {
  const fs::path errors = dir_ / "child-errors";
  ASSERT_EQ(run_child({(dir_ / "logs").string(), GetParam(), "20000", std::to_string(kBefore), "-"}, errors), 0)
      << read_file(errors);
  const std::string said = read_file(errors);
  EXPECT_EQ(counts_on_standard_error(said).lines, 1u) << said;
  expect_every_line_opens_or_is_counted(dir_ / "logs", GetParam() == "halvarin", said, kBefore, /*recovers=*/false);
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, FullFolder, ::testing::Values("halvarin", "rirudevo-rudired-ezevidu"),
                         [](const auto& info) { return info.param == "halvarin" ? "Desktop" : "Service"; });

}  // namespace full_folder
