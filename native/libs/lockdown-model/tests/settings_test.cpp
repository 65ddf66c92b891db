/*
 * Checks the built-in process, certificate and hash lists in two ways. The first test looks at
 * their content: size, duplicates, required names and the form of each hash. The second reads the
 * built library archive as raw bytes and searches it for the same entries, which must not appear
 * there as readable text.
 */
#include "lockdown_model/settings.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace lockdown_model {
namespace {

// Accepts exactly 64 digits, the text of 32 bytes, in one letter case only; an empty or mixed-case
// string fails.
bool is_hex_of_case(const std::string& s, bool upper) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [&](char c) {
           return (c >= '0' && c <= '9') || (upper ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f'));
         });
}

TEST(Settings, ProcessListsHaveTheirShapes) {
  auto processes = settings::allowed_processes();
  EXPECT_EQ(processes.size(), 77u);
  // A set drops repeats, so equal sizes mean that each name occurs once.
  EXPECT_EQ(std::set<std::string>(processes.begin(), processes.end()).size(), processes.size()) << "no duplicates";
  for (const auto& name : {"System", "smss.exe", "csrss.exe", "wininit.exe", "winlogon.exe", "services.exe",
                           "lsass.exe", "svchost.exe", "halvarin.exe", "msedgewebview2.exe"}) {
    EXPECT_NE(std::find(processes.begin(), processes.end(), name), processes.end()) << name;
  }
  // The lockdown ends the shell on purpose; it must not be allowed back.
  EXPECT_EQ(std::find(processes.begin(), processes.end(), "explorer.exe"), processes.end());

  auto signers = settings::allowed_signer_certificates();
  // An empty signer list would let the loop below pass without checking anything. The list of
  // unsigned hashes has no such demand and may be empty.
  ASSERT_FALSE(signers.empty());
  for (const auto& s : signers) EXPECT_TRUE(is_hex_of_case(s, true)) << s;
  for (const auto& h : settings::allowed_unsigned_file_hashes()) EXPECT_TRUE(is_hex_of_case(h, false)) << h;
}

// The library archive is built beside this test program.
std::string library_image() {
  // Resolves the running program's own path, so the archive is found whatever the working
  // directory is.
  auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  std::ifstream in(dir / "liblockdown-model.a", std::ios::binary);
  // A file that could not be opened yields an empty string, which the caller takes as "not found".
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Settings, ListsAreNotStoredAsPlainTextInTheLibrary) {
  const std::string image = library_image();
  // A missing archive skips the test, since searching an empty image would pass for every entry.
  if (image.empty()) GTEST_SKIP() << "library archive not found beside the test program";
  std::vector<std::string> needles = settings::allowed_signer_certificates();
  for (const auto& p : settings::allowed_processes())
    // Shorter names may occur by chance; "svchost.exe" is also a registry value
    // of the built-in configuration, which is plain text.
    if (p.size() >= 10 && p != "svchost.exe") needles.push_back(p);
  for (const auto& h : settings::allowed_unsigned_file_hashes()) needles.push_back(h);
  // The search goes by length, so zero bytes in the archive do not cut it short.
  for (const auto& needle : needles) EXPECT_EQ(image.find(needle), std::string::npos) << needle << " is in the image";
}

}  // namespace
}  // namespace lockdown_model
