// The answers archive of a large hand-in is held once: the most memory the
// build takes at one time is about the archive's size, and its bytes are
// all there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "peak_bytes.hpp"
#include "plugin_io/zip.hpp"

namespace {

namespace fs = std::filesystem;

struct LogFolder {
  fs::path path = fs::temp_directory_path() / ("plugin-io-peak-" + std::to_string(::getpid()));
  LogFolder() { fs::create_directories(path); }
  ~LogFolder() { fs::remove_all(path); }
};

TEST(AnswersZipPeak, AHandInOf24MiBOfLogsHoldsItsArchiveOnce) {
  constexpr std::size_t kLogs = 24;
  constexpr std::size_t kLogBytes = 1 << 20;
  LogFolder logs;
  std::vector<std::string> given;
  for (std::size_t i = 0; i < kLogs; ++i) {
    auto path = logs.path / ("client-abc123-" + std::to_string(i) + ".log");
    std::ofstream(path, std::ios::binary) << std::string(kLogBytes, static_cast<char>('a' + i));
    given.push_back(path.string());
  }
  const std::string hvr = R"({"answers":[]})";

  std::size_t peak = 0;
  std::expected<std::pair<std::string, std::string>, std::string> built;
  {
    plugin_io_test::PeakBytes watch;
    built = plugin_io::build_answers_zip("answers.hvr", hvr, given, std::chrono::system_clock::now());
    peak = watch.peak();
  }
  ASSERT_TRUE(built) << built.error();
  const auto& archive = built->second;

  // Stored entries: a local header and the content each, then the
  // directory and its end record.
  std::size_t expected = 22;
  expected += 30 + 46 + 2 * std::string("answers.hvr").size() + hvr.size();
  for (std::size_t i = 0; i < kLogs; ++i)
    expected += 30 + 46 + 2 * fs::path(given[i]).filename().string().size() + kLogBytes;
  ASSERT_EQ(archive.size(), expected);
  for (std::size_t i = 0; i < kLogs; ++i) {
    auto name = fs::path(given[i]).filename().string();
    auto at = archive.find(name);
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_EQ(archive.substr(at + name.size(), kLogBytes), std::string(kLogBytes, static_cast<char>('a' + i))) << name;
  }
  EXPECT_EQ(archive.substr(archive.size() - 22, 4), std::string("PK\x05\x06", 4));

  // One archive, and one log file at a time while it is built.
  RecordProperty("peak_bytes", std::to_string(peak));
  RecordProperty("archive_bytes", std::to_string(archive.size()));
  EXPECT_LT(peak, archive.size() + 2 * kLogBytes) << "peak " << peak << " for an archive of " << archive.size();
}

}  // namespace
