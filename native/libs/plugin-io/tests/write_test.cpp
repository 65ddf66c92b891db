// The answers write: the archive on the sticks named, the fallback folder for
// ids not in the map and for sticks taken out, even in the middle of a write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "io_fixture.hpp"
#include "logging/capture.hpp"
#include "plugin_io/zip.hpp"

namespace {

using namespace plugin_io;
using plugin_io_test::read_file;
using plugin_io_test::write_file;

const std::filesystem::path kDataDir = HV_TEST_DATA_DIR;

class AnswersWrite : public plugin_io_test::IoFixture {
 protected:
  // Gives equal values at each call, so a test may call it again to find the same folders. The
  // fixed time matters because the archive is compared byte for byte.
  WritePlaces places() {
    WritePlaces p;
    p.local_data = machine_.dir() / "local-data";
    p.log_folder = machine_.dir() / "logs";
    p.session_id = "0b6f1c1e-6f0e-4b8e-9d2a-3c2f1d0e9a11";
    p.now = std::chrono::system_clock::time_point(std::chrono::seconds(1797397607));
    return p;
  }
  std::expected<void, std::string> write(std::vector<std::string> ids, std::string name = "answers.hvr",
                                         std::optional<WritePlaces> where = std::nullopt) {
    WriteRequest request{std::move(ids), std::move(name), read_file(kDataDir / "response.json")};
    // Without places of its own a test gets the default ones.
    return run(write_answers(state_, std::move(request), where ? *where : places()));
  }
  // What the archive holds: built the same way at the same time.
  std::string expected_archive(const WritePlaces& p) {
    // The entry name is fixed, so this fits only writes that use the default file name.
    auto built = build_answers_zip("answers.hvr", read_file(kDataDir / "answers.hvr"),
                                   collect_session_logs(p.log_folder, p.session_id), p.now);
    EXPECT_TRUE(built);
    return built->second;
  }
};

TEST_F(AnswersWrite, ArchiveLandsInTheRootOfEveryStickNamed) {
  auto p = places();
  write_file(*p.log_folder / ("halvarin_" + p.session_id + ".log"), "session log");
  // Lacks the session id in its name, so it must stay out of the archive.
  write_file(*p.log_folder / "halvarin_earlier-session.log", "other log");
  auto e = insert("E", "ONE");
  auto f = insert("F", "TWO");
  ASSERT_TRUE(write({id_of("E", "ONE"), id_of("F", "TWO")}));
  auto archive = read_file(e / "answers.zip");
  EXPECT_EQ(archive, expected_archive(p));
  EXPECT_EQ(read_file(f / "answers.zip"), archive);
  // Entries are stored without compression, so their text can be searched for in the raw archive.
  // The check for the other log rests on this too.
  EXPECT_NE(archive.find("session log"), std::string::npos);
  EXPECT_EQ(archive.find("other log"), std::string::npos);
  // With each stick written, the fallback folder is not even created.
  EXPECT_FALSE(std::filesystem::exists(*p.local_data));
}

TEST_F(AnswersWrite, IdsNotInTheMapGoToTheFallbackFolderCreatedWhenMissing) {
  std::filesystem::create_directories(places().log_folder.value());  // holding no log of this session
  logging::LogCapture cap;
  // The same unknown id is given twice: each one is logged, and both end in the same file.
  ASSERT_TRUE(write({"GONE:G:\\", "GONE:G:\\"}));
  auto p = places();
  EXPECT_EQ(read_file(*p.local_data / "answers.zip"), expected_archive(p));
  auto warnings = cap->find("endpoint not found, writing to fallback directory");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].field("id"), "GONE:G:\\");
  EXPECT_TRUE(cap->contains("No log files found with session id: " + p.session_id));
}

TEST_F(AnswersWrite, StickTakenOutBeforeTheWriteSendsTheAnswersToTheFallbackFolder) {
  auto e = insert("E", "KEY");
  eject("E");
  logging::LogCapture cap;
  // The id is still in the map, so the write is first tried on the disk, found not mounted, and
  // then sent the way of an unknown id.
  ASSERT_TRUE(write({id_of("E", "KEY")}));
  EXPECT_TRUE(std::filesystem::exists(places().local_data.value() / "answers.zip"));
  EXPECT_TRUE(cap->contains("attempting to write binary file into a disk not mounted"));
  ASSERT_EQ(cap->find("endpoint not found, writing to fallback directory").size(), 1u);
}

TEST_F(AnswersWrite, StickTakenOutInTheMiddleOfTheWriteSendsTheAnswersToTheFallbackFolder) {
  ::signal(SIGPIPE, SIG_IGN);
  auto p = places();
  // A large log makes the archive far larger than a pipe holds.
  write_file(*p.log_folder / (p.session_id + ".log"), std::string(1 << 20, 'x'));
  auto e = insert("E", "KEY");
  // The stick's answers.zip is a pipe: the test reads a part of what is being
  // written, takes the stick out and closes its end.
  ASSERT_EQ(::mkfifo((e / "answers.zip").c_str(), 0644), 0);
  std::string head;
  // Opening a pipe for reading blocks until a writer opens it, and write() keeps the test's thread
  // busy, so the reader needs a thread of its own.
  std::thread stick([&] {
    int fd = ::open((e / "answers.zip").c_str(), O_RDONLY);
    char buffer[4096];
    // Takes at most 4096 bytes of an archive of more than 1 MiB, so the writer is still blocked on
    // a full pipe when the stick goes.
    auto n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) head.assign(buffer, static_cast<std::size_t>(n));
    // Comes before the close: closing makes the pending write fail, and by then the disk must
    // already be gone for the failure to count as a stick taken out.
    eject("E");
    ::close(fd);
  });
  logging::LogCapture cap;
  auto written = write({id_of("E", "KEY")});
  // The thread fills head, so it has to end before head is read.
  stick.join();
  ASSERT_TRUE(written) << written.error();
  // These four bytes open a local file header, the start of a zip archive.
  EXPECT_EQ(head.substr(0, 4), std::string("PK\x03\x04", 4)) << "the write had begun";
  // The fallback file is the complete archive, not the rest that the stick did not get.
  EXPECT_EQ(read_file(*p.local_data / "answers.zip"), expected_archive(p));
  EXPECT_TRUE(cap->contains("disk was taken out while writing"));
  ASSERT_EQ(cap->find("endpoint not found, writing to fallback directory").size(), 1u);
  EXPECT_EQ(cap->find("endpoint not found, writing to fallback directory")[0].field("id"), id_of("E", "KEY"));
}

TEST_F(AnswersWrite, FailingStickEndsTheWriteNamingIt) {
  auto e = insert("E", "ONE");
  auto f = insert("F", "TWO");
  auto g = insert("G", "THREE");
  std::filesystem::create_directory(f / "answers.zip");  // the file cannot be made there
  auto written = write({id_of("E", "ONE"), id_of("F", "TWO"), id_of("G", "THREE")});
  ASSERT_FALSE(written);
  // The stick is still mounted, so its failure is returned as an error naming its id.
  EXPECT_EQ(written.error().rfind("failed to write to endpoint TWO:F:\\: ", 0), 0u) << written.error();
  // Sticks are written in the order given: E keeps its archive, F fails, and G is not reached.
  EXPECT_TRUE(std::filesystem::is_regular_file(e / "answers.zip"));
  EXPECT_FALSE(std::filesystem::exists(g / "answers.zip"));
}

TEST_F(AnswersWrite, LinkPlantedOnTheStickIsNotFollowed) {
  auto e = insert("E", "KEY");
  auto outside = machine_.dir() / "outside.zip";
  write_file(outside, "untouched");
  std::filesystem::create_symlink(outside, e / "answers.zip");
  auto written = write({id_of("E", "KEY")});
  // The write is refused rather than the link being replaced, and the file it points to keeps its
  // content.
  ASSERT_FALSE(written);
  EXPECT_EQ(read_file(outside), "untouched");
}

TEST_F(AnswersWrite, UnsafeFileNamesAndBadResponsesWriteNothing) {
  auto e = insert("E", "KEY");
  // Covers separators of both kinds, dot names, the empty name, colons, a trailing dot or space,
  // and Windows device names, in any case and with or without an extension.
  for (const char* name : {"sub/answers.hvr", "sub\\answers.hvr", "/abs.hvr", "..", ".", "", "C:answers.hvr",
                           "answers.hvr:stream", "answers.", "answers.hvr ", "CON", "nul.hvr", "Com1.hvr", "LPT9"}) {
    auto written = write({id_of("E", "KEY")}, name);
    ASSERT_FALSE(written) << name;
    EXPECT_EQ(written.error().rfind("invalid hvr file name", 0), 0u) << written.error();
  }
  // Near misses that stay allowed: con-notes only begins like a device name, and COM10 has one
  // digit too many.
  for (const char* name : {"answers.hvr", ".hvr", "con-notes.hvr", "COM10.hvr"})
    EXPECT_FALSE(unsafe_file_name(name)) << name;

  WriteRequest request{{id_of("E", "KEY")}, "answers.hvr", "{\"email\": 1}"};
  auto bad = run(write_answers(state_, request, places()));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find(" at line 1 column "), std::string::npos) << bad.error();
  // Checks the refused names above as well, since they were all aimed at this stick.
  EXPECT_TRUE(std::filesystem::is_empty(e));
}

TEST_F(AnswersWrite, NoIdsBuildsTheArchiveAndWritesNowhere) {
  ASSERT_TRUE(write({}));
  // Having no ids is not taken as a reason to use the fallback folder.
  EXPECT_FALSE(std::filesystem::exists(places().local_data.value()));
}

TEST_F(AnswersWrite, WithoutALocalDataFolderTheTemporaryFolderServes) {
  auto p = places();
  p.local_data.reset();
  p.session_id = "temp-fallback-session";
  logging::LogCapture cap;
  // The archive takes its name from the file name with the extension changed to zip. The temporary
  // folder is shared, so the test uses a name of its own and removes the file afterwards.
  ASSERT_TRUE(write({"GONE:G:\\"}, "hv-fallback-test.hvr", p));
  auto file = std::filesystem::temp_directory_path() / "hv-fallback-test.zip";
  EXPECT_TRUE(std::filesystem::exists(file));
  std::filesystem::remove(file);
  EXPECT_TRUE(cap->contains("failed to access local data dir, using temp dir as fallback"));
}

}  // namespace
