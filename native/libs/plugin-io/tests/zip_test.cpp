// The answers archive: its exact bytes, its read-back by libarchive and by
// unzip -t, its name, and the choice of the session's log files.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <sstream>

#include "logging/capture.hpp"
#include "plugin_io/zip.hpp"
#include "test_support.hpp"

namespace {

using namespace plugin_io;
using plugin_io_test::read_file;
using plugin_io_test::TempDir;

// The odd second is deliberate for the checks below: 47 seconds become 23 two-second steps, which
// read back as 46, so a writer that kept the full second would fail them.
std::chrono::system_clock::time_point fixed_time() {
  // 2026-12-16 05:06:47 UTC
  return std::chrono::system_clock::time_point(std::chrono::seconds(1797397607));
}

struct ArchiveEntry {
  std::string name;
  std::string content;
  unsigned mode;
  long long mtime;
};

// Walks the archive held in memory and copies out each entry's name, content, mode and time. The
// header loop stops at any result other than ARCHIVE_OK, so a damaged header ends it just as the
// end of the archive does. The caller has to check the number of entries to tell the two apart.
std::vector<ArchiveEntry> read_back(const std::string& bytes) {
  std::vector<ArchiveEntry> out;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK) << archive_error_string(a);
  archive_entry* entry = nullptr;
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    ArchiveEntry e{archive_entry_pathname(entry),
                   {},
                   static_cast<unsigned>(archive_entry_mode(entry)),
                   static_cast<long long>(archive_entry_mtime(entry))};
    char buffer[4096];
    // Declared outside the loop because its last value matters: 0 is the end of the entry's data,
    // a negative value a read error, which the check after the loop reports.
    la_ssize_t n;
    while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) e.content.append(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(n, 0) << archive_error_string(a);
    out.push_back(std::move(e));
  }
  archive_read_free(a);
  return out;
}

TEST(AnswersZip, ArchiveOfTheHvrFileAloneHasTheExactBytes) {
  // With no log list and a fixed time nothing varies between runs, so the result can be compared
  // byte for byte with the stored file.
  auto built = build_answers_zip("answers.hvr", R"({"answers":[]})", std::nullopt, fixed_time());
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->first, "answers.zip");
  EXPECT_EQ(built->second, read_file(std::filesystem::path(HV_TEST_DATA_DIR) / "answers_stored.zip"));
}

TEST(AnswersZip, ArchiveWithLogsReadsBackWithLibarchiveAndPassesUnzipTest) {
  TempDir dir("zip-logs");
  auto logs = dir.path() / "logs";
  std::filesystem::create_directories(logs);
  // Larger than the 4096-byte buffer of read_back, so the content has to be gathered over several
  // reads.
  std::ofstream(logs / "halvarin_x_SESSION.log") << std::string(100000, 'l');
  std::ofstream(logs / "halvarin_x_SESSION.trace") << "trace";
  std::vector<std::string> given = {(logs / "halvarin_x_SESSION.log").string(),
                                    (logs / "halvarin_x_SESSION.trace").string(), (logs / "missing.log").string()};
  // The capture has to exist before the build so that the warning about the missing log file is
  // recorded.
  logging::LogCapture cap;
  auto built = build_answers_zip("exam 1.hvr", "{\"a\":1}", given, fixed_time());
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->first, "exam 1.zip");
  std::size_t copy_warnings = 0;
  for (const auto& e : cap->events())
    if (e.target == "plugin_io::zip" && e.message.rfind("Failed to copy log file: ", 0) == 0) ++copy_warnings;
  EXPECT_EQ(copy_warnings, 1u) << "the missing log file is left out with a warning";
  auto entries = read_back(built->second);
  // Stops the test here on a wrong count. The lookups by name below would otherwise create empty
  // entries for absent names and report misleading differences.
  ASSERT_EQ(entries.size(), 3u);
  std::map<std::string, ArchiveEntry> by_name;
  for (auto& e : entries) by_name[e.name] = e;
  EXPECT_EQ(by_name["exam 1.hvr"].content, "{\"a\":1}");
  EXPECT_EQ(by_name["halvarin_x_SESSION.log"].content.size(), 100000u);
  EXPECT_EQ(by_name["halvarin_x_SESSION.trace"].content, "trace");
  for (const auto& e : entries) {
    // In octal, 0100000 marks a regular file and 0644 lets the owner write and everyone read.
    EXPECT_EQ(e.mode, 0100644u) << e.name;
    EXPECT_EQ(e.mtime, 1797397606) << e.name << ": DOS times have two-second steps";
  }
  auto file = dir.path() / "check.zip";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before unzip opens it.
  std::ofstream(file, std::ios::binary) << built->second;
  auto run = plugin_io_test::run_command("unzip -t '" + file.string() + "'");
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_NE(run.out.find("No errors detected"), std::string::npos) << run.out;
}

TEST(AnswersZip, DosTimeOutsideItsRangeIs1980) {
  // Second 0 is in 1970, before the first year a DOS date can hold. The date 0x21 is year 0, month
  // 1, day 1: (0 << 9) | (1 << 5) | 1, that is 1 January 1980.
  auto before = dos_time(std::chrono::system_clock::time_point(std::chrono::seconds(0)));
  EXPECT_EQ(before.date, 0x21);
  EXPECT_EQ(before.time, 0);
  auto t = dos_time(fixed_time());
  // The date packs years since 1980, month and day: 46 << 9 is 23552, 12 << 5 is 384, and with day
  // 16 the sum is 23952.
  EXPECT_EQ(t.date, ((2026 - 1980) << 9) | (12 << 5) | 16);
  EXPECT_EQ(t.time, (5 << 11) | (6 << 5) | 23);
}

TEST(AnswersZip, ArchiveNames) {
  // Just the last extension is replaced, so "a.b.hvr" keeps its inner dot. A name that is nothing
  // but ".hvr" counts as having no extension and gets ".zip" appended.
  for (auto [in, out] : {std::pair{"answers.hvr", "answers.zip"}, std::pair{"a.b.hvr", "a.b.zip"},
                         std::pair{"answers", "answers.zip"}, std::pair{".hvr", ".hvr.zip"}})
    EXPECT_EQ(archive_name(in), out) << in;
}

TEST(AnswersZip, SessionLogsAreTheEntriesNamingTheSession) {
  TempDir dir("session-logs");
  auto logs = dir.path();
  // The session id may stand anywhere in the name, even inside a longer word as in "xabcx". The
  // third file lacks it and must not be found.
  for (auto name : {"app_1_abc.log", "abc.trace", "app_1_other.log", "xabcx"}) std::ofstream(logs / name) << "x";
  logging::LogCapture cap;
  auto found = collect_session_logs(logs, "abc");
  ASSERT_TRUE(found);
  std::vector<std::string> names;
  for (const auto& p : *found) names.push_back(std::filesystem::path(p).filename().string());
  // A folder is listed in no promised order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"abc.trace", "app_1_abc.log", "xabcx"}));
  EXPECT_FALSE(cap->contains("No log files found with session id: abc"));

  // A readable folder without a match gives an empty list and a warning, which differs from the
  // missing value returned when there is no folder to read.
  EXPECT_TRUE(collect_session_logs(logs, "zzz")->empty());
  EXPECT_TRUE(cap->contains("No log files found with session id: zzz"));
  EXPECT_FALSE(collect_session_logs(logs / "absent", "abc")) << "a folder that cannot be listed gives none";
  EXPECT_FALSE(collect_session_logs(std::nullopt, "abc"));
}

}  // namespace
