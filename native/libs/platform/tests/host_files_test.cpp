// The host facilities: files of this computer and random bytes.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/host_files.hpp"
#include "platform/random.hpp"

namespace {

namespace fs = std::filesystem;
using namespace platform;

// The file tests work on real files in a temporary folder that SetUp makes afresh and TearDown
// removes with its contents. Outcomes are often checked by stat or a plain stream and not through
// HostFile, so a mistake in the tested code cannot confirm itself. The random test needs no folder
// and stands apart from the fixture.
class HostFiles : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *create_temporary_folder(fs::temp_directory_path(), "hv-host-files-"); }
  void TearDown() override { fs::remove_all(dir_); }
  // A file that cannot be opened reads as empty, so expecting some text also proves that the file
  // is there.
  static std::string content(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path dir_;
};

TEST_F(HostFiles, CreatesWritesAppendsAndReadsBack) {
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "a temporary folder is its user's alone";

  const auto path = dir_ / "f";
  {
    auto file = HostFile::open(path, {FileOpen::CreateAlways, false, /*owner_only=*/true});
    ASSERT_TRUE(file);
    std::string big(300'000, 'x');  // more than one write may take
    ASSERT_TRUE(file->write_all(big));
    ASSERT_TRUE(file->flush());
    ASSERT_TRUE(file->close());
  }
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    auto file = HostFile::open(path, {FileOpen::Append});
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write_all("end"));
  }
  auto file = HostFile::open(path, {FileOpen::ExistingForReading});
  ASSERT_TRUE(file);
  auto info = file->information();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->regular);
  // 300,000 bytes from the first write and 3 appended.
  EXPECT_EQ(info->size, 300'003u);
  auto named = file_information(path);
  ASSERT_TRUE(named);
  // Volume and index together identify a file, so the open handle and the path must agree on them.
  EXPECT_EQ(std::pair(named->volume, named->index), std::pair(info->volume, info->index));
  auto rest = file->read_rest();
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 300'003u);
  // The last old byte followed by the appended text shows that appending overwrote nothing.
  EXPECT_TRUE(rest->ends_with("xend"));

  // An update in place at an offset, then cut.
  auto update = HostFile::open(path, {FileOpen::ExistingForUpdate});
  ASSERT_TRUE(update);
  const std::uint8_t head[] = {'a', 'b'};
  ASSERT_TRUE(update->write_all_at(0, head));
  // Opening for update keeps the old content: after the write the file starts with "abxx", and the
  // cut at 3 leaves "abx".
  ASSERT_TRUE(update->set_end_of_file(3));
  EXPECT_EQ(content(path), "abx");
}

TEST_F(HostFiles, OpeningFailsWithTheSystemsError) {
  struct Case {
    const char* name;
    FileOptions options;
    std::errc error;
  } cases[] = {
      {"missing", {FileOpen::ExistingForReading}, std::errc::no_such_file_or_directory},
      {"existing", {FileOpen::CreateNew}, std::errc::file_exists},
      {"link", {FileOpen::CreateAlways, /*refuse_links=*/true}, std::errc::too_many_symbolic_link_levels},
      {"link", {FileOpen::ExistingForReading, /*refuse_links=*/true}, std::errc::too_many_symbolic_link_levels},
  };
  std::ofstream(dir_ / "existing") << "old";
  std::ofstream(dir_ / "target") << "kept";
  fs::create_symlink(dir_ / "target", dir_ / "link");
  for (const auto& c : cases) {
    auto file = HostFile::open(dir_ / c.name, c.options);
    ASSERT_FALSE(file) << c.name;
    EXPECT_EQ(file.error(), c.error) << c.name;
  }
  // The refused opens must not have emptied anything, neither the existing file nor the target
  // behind the link.
  EXPECT_EQ(content(dir_ / "existing"), "old");
  EXPECT_EQ(content(dir_ / "target"), "kept");
}

TEST_F(HostFiles, MovesLinksAndDeletesNames) {
  std::ofstream(dir_ / "a") << "a";
  std::ofstream(dir_ / "b") << "b";
  std::ofstream(dir_ / "target") << "kept";
  fs::create_symlink(dir_ / "target", dir_ / "link");

  // Without the replace flag a taken name is an error, and both files stay as they were.
  auto refused = move_file(dir_ / "a", dir_ / "b", 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::file_exists);
  EXPECT_EQ(content(dir_ / "b"), "b");

  // A link in the way is replaced itself, never written through.
  ASSERT_TRUE(move_file(dir_ / "a", dir_ / "link", kMoveFileReplaceExisting | kMoveFileWriteThrough));
  EXPECT_FALSE(fs::is_symlink(dir_ / "link"));
  EXPECT_EQ(content(dir_ / "link"), "a");
  EXPECT_EQ(content(dir_ / "target"), "kept");

  auto taken = platform::create_hard_link(dir_ / "b", dir_ / "target");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), std::errc::file_exists);
  // The new name comes first, the existing file second. Both then name the same file, so its
  // content outlives the deletion of "target".
  ASSERT_TRUE(platform::create_hard_link(dir_ / "second", dir_ / "target"));
  ASSERT_TRUE(delete_file(dir_ / "target"));
  EXPECT_EQ(content(dir_ / "second"), "kept");
  EXPECT_EQ(delete_file(dir_ / "target").error(), std::errc::no_such_file_or_directory);
  EXPECT_TRUE(flush_folder(dir_));
}

TEST(HostRandom, FillsTheWholeBuffer) {
  // Two draws of 64 bytes agree, or end in a run of zeros, only if the fill is broken.
  std::array<std::uint8_t, 64> a{}, b{};
  ASSERT_TRUE(gen_random(a));
  ASSERT_TRUE(gen_random(b));
  EXPECT_NE(a, b);
  // A fill that stops after 32 bytes would still make a and b differ; the zeros left at the end
  // give it away. Real random bytes end in eight zeros with a chance of 1 in 2^64.
  EXPECT_NE(std::vector<std::uint8_t>(a.end() - 8, a.end()), std::vector<std::uint8_t>(8, 0));
}

}  // namespace
