// The read commands: exam documents and audio files from inserted sticks.
#include <gtest/gtest.h>

#include "halvarin_models/settings.hpp"
#include "io_fixture.hpp"
#include "logging/capture.hpp"

namespace {

using namespace plugin_io;
using plugin_io_test::read_file;
using plugin_io_test::write_file;

// Reads files from sticks whose roots are real folders that the tests fill. A test inserts a
// stick, writes files and passes ids to read_to_hve or read_to_base64, which answer with a list of
// name and content pairs or with an error text. The size limit is tried on an ExternalDisk
// directly, and the parsing of the file type argument needs no machine at all.
const std::filesystem::path kData = HV_TEST_DATA_DIR;

class ReadCommands : public plugin_io_test::IoFixture {};

TEST_F(ReadCommands, ExamFromAnInsertedStickIsConverted) {
  auto root = insert("E", "EXAM KEY");
  write_file(root / "exams" / "Physics.HVE", read_file(kData / "exam.hve"));
  write_file(root / "notes.txt", "not an exam");
  // The id is written out instead of taken from id_of, so the test also fixes its form.
  auto answer = run(read_to_hve(state_, {"EXAM_KEY:E:\\"}, FileType::Hve));
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->size(), 1u);
  // The upper-case extension still matches and the name keeps its case; notes.txt is left out.
  EXPECT_EQ((*answer)[0][0], "Physics.HVE");
  EXPECT_EQ((*answer)[0][1].get<std::string>(), read_file(kData / "exam.converted.json"));
}

TEST_F(ReadCommands, AnExamThatIsNotADocumentGivesTheReadersErrorWithItsPosition) {
  auto root = insert("E", "KEY");
  write_file(root / "a.hve", read_file(kData / "exam.hve"));
  write_file(root / "b.hve", "{\n  \"examList\": [1,");
  auto answer = run(read_to_hve(state_, {id_of("E", "KEY")}, FileType::Hve));
  // One unreadable exam fails the whole call, although a.hve is good.
  ASSERT_FALSE(answer);
  // rfind from position 0 finds the text only at the very start, so this is a prefix check.
  EXPECT_EQ(answer.error().rfind("Failed to deserialize HveDeprecated: ", 0), 0u) << answer.error();
  EXPECT_NE(answer.error().find(" at line 2 column "), std::string::npos) << answer.error();
}

TEST_F(ReadCommands, ExamsOfOneNameInTwoFoldersAreBothOffered) {
  auto root = insert("E", "KEY");
  write_file(root / "A" / "exam.hve", "a");
  write_file(root / "B" / "exam.hve", "b");
  write_file(root / "other.hve", "c");
  // The folder and the link both have matching names, but neither may appear in the answer.
  std::filesystem::create_directories(root / "folder.hve");
  std::filesystem::create_symlink(root / "other.hve", root / "link.hve");
  auto answer = run(read_to_base64(state_, {id_of("E", "KEY")}, FileType::Hve));
  ASSERT_TRUE(answer) << answer.error();
  // The folder is part of the name, with a forward slash, which keeps the two exams apart. One
  // byte becomes two base64 characters and two padding signs: "a" gives YQ==.
  EXPECT_EQ(answer->dump(), R"([["A/exam.hve","YQ=="],["B/exam.hve","Yg=="],["other.hve","Yw=="]])");
}

TEST_F(ReadCommands, Base64AnswerIsSortedByteWiseAcrossSticks) {
  auto e = insert("E", "ONE");
  auto f = insert("F", "TWO");
  write_file(e / "b.mp3", "");
  write_file(e / "a.mp3", "x");
  write_file(f / "A.mp3", "yy");
  write_file(f / "a.Mp3", "z");
  auto answer = run(read_to_base64(state_, {id_of("E", "ONE"), id_of("F", "TWO")}, FileType::Audio));
  ASSERT_TRUE(answer) << answer.error();
  // Files of both sticks are merged into one order by byte value. Upper case comes first, so A.mp3
  // from F leads, and a.Mp3 precedes a.mp3 because M is less than m. The empty file is kept, with
  // empty content.
  EXPECT_EQ(answer->dump(), R"([["A.mp3","eXk="],["a.Mp3","eg=="],["a.mp3","eA=="],["b.mp3",""]])");
}

TEST_F(ReadCommands, UnknownIdsAndEjectedSticks) {
  auto root = insert("E", "KEY");
  write_file(root / "x.hve", read_file(kData / "exam.hve"));
  auto empty = run(read_to_hve(state_, {}, FileType::Hve));
  ASSERT_TRUE(empty);
  // No ids is a success with an empty list, not an error.
  EXPECT_EQ(empty->dump(), "[]");
  // One unknown id fails the call, even though the other stick could be read.
  auto missing = run(read_to_hve(state_, {id_of("E", "KEY"), "GONE:G:\\"}, FileType::Hve));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Endpoint with id GONE:G:\\ not found");

  eject("E");
  logging::LogCapture cap;
  // The id is still in the map but its disk is gone. Unlike an unknown id, this gives an empty
  // answer and a log entry instead of an error.
  auto after = run(read_to_hve(state_, {id_of("E", "KEY")}, FileType::Hve));
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->dump(), "[]");
  ASSERT_EQ(cap->find("disk is not mounted").size(), 1u);
  EXPECT_EQ(cap->find("disk is not mounted")[0].field("path"), "E:\\");
}

TEST_F(ReadCommands, ExamFileOverTheLimitIsRefusedBeforeReading) {
  auto root = insert("E", "KEY");
  write_file(root / "small.hve", "123");
  write_file(root / "big.hve", "1234567");
  auto disk = ExternalDisk(id_of("E", "KEY"), "E:\\");
  // The limit is 5 bytes: small.hve with 3 passes, big.hve with 7 does not, and that one file
  // fails the whole read.
  auto read = run(disk.read(std::string(pattern(FileType::Hve)), 5));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "file big.hve is larger than the limit of 5 bytes");
  // Without a limit the same two files are both returned.
  auto audio = run(disk.read(std::string(pattern(FileType::Hve)), std::nullopt));
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->size(), 2u);
}

TEST(FileTypeArgument, AcceptedAndRefusedForms) {
  struct Case {
    const char* json;
    // Empty means that the form must be refused.
    std::optional<FileType> expected;
  };
  // The words are matched with their case, and the object form is accepted with "audio" as its
  // single key and null as its value.
  for (const auto& c : std::initializer_list<Case>{{R"("hve")", FileType::Hve},
                                                   {R"("audio")", FileType::Audio},
                                                   {R"({"audio":null})", FileType::Audio},
                                                   {R"("HVE")", std::nullopt},
                                                   {R"("Audio")", std::nullopt},
                                                   {R"({"audio":1})", std::nullopt},
                                                   {R"({})", std::nullopt},
                                                   {R"({"hve":null,"audio":null})", std::nullopt},
                                                   {R"(3)", std::nullopt}}) {
    auto read = read_file_type(nlohmann::json::parse(c.json));
    if (c.expected) {
      ASSERT_TRUE(read) << c.json << ": " << read.error();
      EXPECT_EQ(*read, *c.expected) << c.json;
    } else {
      EXPECT_FALSE(read) << c.json;
    }
  }
  // The error quotes the refused word between backticks.
  EXPECT_NE(read_file_type("HVE").error().find("`HVE`"), std::string::npos);
}

}  // namespace
