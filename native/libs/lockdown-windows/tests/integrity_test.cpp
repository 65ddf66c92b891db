// The system-file check, the lookup by image name and file hashing, with fake
// system programs in the simulated machine's system folder.
#include <unistd.h>

#include <gtest/gtest.h>

#include "fake_programs.hpp"
#include "lockdown_windows/fs.hpp"
#include "lockdown_windows/paths.hpp"
#include "lockdown_windows/process/integrity.hpp"
#include "lockdown_windows/process/lookup.hpp"
#include "logging/capture.hpp"
#include "platform/sim/processes_admin.hpp"
#include "platform/utf16.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace lockdown_windows;
using lockdown_windows_test::fake_program_arguments;
using lockdown_windows_test::utf16le;
using lockdown_windows_test::write_fake_program;
using process::signing::is_system_file_integrity_intact;

class SystemFileCheckTest : public ::testing::Test {
 protected:
  platform::sim::TestMachine tm;
  logging::LogCapture cap;

  // Searches the machine's recorded calls for a process start, so a test can show that a check
  // answered without launching anything.
  bool checker_ran() {
    for (const auto& call : tm.calls("child_processes"))
      if (call.operation == "CreateProcessW") return true;
    return false;
  }
};

TEST_F(SystemFileCheckTest, OneLineOfOutputMeansIntact) {
  // The answer depends on the exit code and on how many lines hold text. The first output has two
  // blank lines and one sentence, which counts as one line and gives true. Two sentences give
  // false, and so does output of nothing but white space. With exit code 1 there is no answer,
  // even though the sentence is the good one.
  struct Case {
    std::u16string output;
    int exit_code;
    std::optional<bool> answer;
  } cases[] = {
      {u"\r\n\r\nWindows Resource Protection did not find any integrity violations.\r\n", 0, true},
      {u"Windows Resource Protection found integrity violations.\r\nDetails are in the CBS.Log.\r\n", 0, false},
      {u"  \r\n ", 0, false},
      {u"Windows Resource Protection did not find any integrity violations.", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    // Replaces the program on each pass. The script also empties its argument record when it
    // starts, so the check below sees this run only.
    write_fake_program(tm, "sfc.exe", utf16le(c.output), c.exit_code);
    auto answer = is_system_file_integrity_intact(u"C:/Windows/System32/notepad.exe");
    // The outer result is a success in all four cases. A checker that exits with 1 gives an empty
    // answer inside it, not an error.
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, c.answer);
    // The path reaches the checker with backslashes, in quotes, as one argument.
    EXPECT_EQ(fake_program_arguments(tm, "sfc.exe"),
              std::vector<std::string>{"/VERIFYFILE=\"C:\\Windows\\System32\\notepad.exe\""});
  }
  auto failed = cap->find("sfc failed");
  // Of the four runs only the one with exit code 1 logs this, and its err field carries the
  // decoded output.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("err"), "Windows Resource Protection did not find any integrity violations.");
  // The checker is the one in the system folder, named by its full path.
  EXPECT_EQ(tm.calls("child_processes").at(0).subject, "C:\\Windows\\System32\\sfc.exe");
}

TEST_F(SystemFileCheckTest, ChecksThatDoNotApplyStartNothing) {
  // This output is a single line with exit code 0, so a check that did run would answer true. The
  // nullopt results below therefore come from skipping it.
  write_fake_program(tm, "sfc.exe", utf16le(u"ok"));
  EXPECT_EQ(*is_system_file_integrity_intact(u"C:\\Program Files\\Tools\\helper.exe"), std::nullopt);
  EXPECT_EQ(*is_system_file_integrity_intact(u"C:\\WindowsApps\\x.exe"), std::nullopt);  // not a component prefix
  EXPECT_FALSE(checker_ran());

  // Not elevated: the test process runs as the console user here.
  ASSERT_TRUE(platform::sim::admin::register_real_process(tm.machine(), static_cast<platform::Dword>(getpid())));
  // This path lies in the Windows folder, where the check applies, so the missing elevation is
  // what stops it.
  EXPECT_EQ(*is_system_file_integrity_intact(u"C:\\Windows\\System32\\notepad.exe"), std::nullopt);
  EXPECT_EQ(cap->find("tried calling `is_system_file_integrity_intact` without admin privileges").size(), 1u);
  EXPECT_FALSE(checker_ran());
}

TEST_F(SystemFileCheckTest, CheckerFailuresAreErrorsInTheSpan) {
  // Written as three raw bytes without utf16le, so the output cannot be split into two-byte units.
  write_fake_program(tm, "sfc.exe", "odd");
  auto odd = is_system_file_integrity_intact(u"C:\\Windows\\explorer.exe");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().kind(), WindowsError::Kind::ProcessCheckFailed);
  auto logged = cap->find("is_system_file_integrity_intact failed");
  ASSERT_EQ(logged.size(), 1u);
  // The error is logged inside the span of the call as well as returned.
  EXPECT_TRUE(logged[0].in_span("is_system_file_integrity_intact"));
  EXPECT_EQ(logged[0].field("error"), "Failed to check process: the output of sfc.exe has an odd length of 3 bytes");

  // The seeded stand-in is no program the machine can run.
  std::filesystem::remove(lockdown_windows_test::system32_file(tm, "sfc.exe"));
  // The old file is removed first because writing over it would keep the execute permission that
  // write_fake_program set. The new file has no such permission and no script line.
  std::ofstream(lockdown_windows_test::system32_file(tm, "sfc.exe")) << "MZ";
  auto not_a_program = is_system_file_integrity_intact(u"C:\\Windows\\explorer.exe");
  ASSERT_FALSE(not_a_program);
  // The system's message keeps its %1 placeholder as it is, since no insert is supplied.
  // 0x800700C1 is Win32 error 193 (0xC1) in HRESULT form.
  EXPECT_EQ(display(not_a_program.error()),
            "Failed to check process: %1 is not a valid Win32 application. (0x800700C1)");
}

TEST(WindowsDirectory, QueriedAndItsFailure) {
  platform::sim::TestMachine tm;
  // The first dereference takes the successful result, the second the value inside it.
  EXPECT_EQ(**fs::query_windows_directory(), u"C:\\Windows");
  EXPECT_EQ(*fs::system_program_path(u"sfc.exe"), u"C:\\Windows\\System32\\sfc.exe");
  // Armed after a successful query, so the error below also shows that this function asks the
  // system again and does not reuse the earlier answer.
  tm.fail_next("system", "GetWindowsDirectoryW", platform::kErrorAccessDenied);
  EXPECT_EQ(fs::query_windows_directory().error(),
            WindowsError::SystemDirectoriesNotFound("Access is denied. (0x80070005)"));
}

class TaskListTest : public ::testing::Test {
 protected:
  platform::sim::TestMachine tm;
  std::unique_ptr<runtime::Runtime> rt = std::move(runtime::Runtime::create(2).value());
  std::expected<bool, WindowsError> running(std::string name) {
    // Waits for the asynchronous lookup on the test thread, so each test can compare a plain
    // result.
    return rt->block_on(process::is_process_running(std::move(name)));
  }
};

// The lines tasklist prints before its rows. They are part of the searched text and must not match
// a name.
constexpr const char* kTaskListHeader =
    "\r\nImage Name                     PID Session Name        Session#    Mem Usage\r\n"
    "========================= ======== ================ =========== ============\r\n";

TEST_F(TaskListTest, WholeImageNamesOnly) {
  // The program's output has capitals while the name asked for has none, so a match needs the
  // output lower-cased first.
  write_fake_program(tm, "tasklist.exe",
                     std::string(kTaskListHeader) +
                         "Explorer.EXE                  3560 Console                    1     95,012 K\r\n");
  EXPECT_EQ(running("explorer.exe"), true);
  EXPECT_EQ(fake_program_arguments(tm, "tasklist.exe"), (std::vector<std::string>{"/fi", "imagename eq explorer.exe"}));
  EXPECT_EQ(running("Explorer.EXE"), false);  // only the output is lower-cased

  // The name asked for is contained in this row but does not start it, so a plain substring search
  // would wrongly answer true.
  write_fake_program(tm, "tasklist.exe",
                     std::string(kTaskListHeader) +
                         "myexplorer.exe                4100 Console                    1      1,200 K\r\n");
  EXPECT_EQ(running("explorer.exe"), false);
  // With no match the program prints a notice and still exits with 0, which has to mean false and
  // not an error.
  write_fake_program(tm, "tasklist.exe", "INFO: No tasks are running which match the specified criteria.\r\n", 0);
  EXPECT_EQ(running("explorer.exe"), false);
}

TEST_F(TaskListTest, LinesOfTheOutput) {
  // A name matches at the start of a line when a space or the end of the text follows. The second
  // case matches on a later line with no newline after it. In the third the name is followed by
  // ".bak", and in the fourth it is not at the start, so both fail.
  EXPECT_TRUE(process::task_list_names("explorer.exe 1\n", "explorer.exe"));
  EXPECT_TRUE(process::task_list_names("a\nexplorer.exe", "explorer.exe"));
  EXPECT_FALSE(process::task_list_names("explorer.exe.bak 1\n", "explorer.exe"));
  EXPECT_FALSE(process::task_list_names(" x explorer.exe 1\n", "explorer.exe"));
  // An empty name is a prefix of every line, so it needs an answer of its own: false.
  EXPECT_FALSE(process::task_list_names("anything", ""));
}

TEST_F(TaskListTest, AProgramThatCannotRunIsAnError) {
  std::filesystem::remove(tm.dir() / "drive_c" / "Windows" / "System32" / "tasklist.exe");
  auto missing = running("explorer.exe");
  ASSERT_FALSE(missing);
  // A program that cannot be started is reported as an error, so callers can tell it from a
  // process that is not running.
  EXPECT_EQ(missing.error().kind(), WindowsError::Kind::ProcessCheckFailed);
}

class HashTest : public ::testing::Test {
 protected:
  platform::sim::TestMachine tm;
  logging::LogCapture cap;
  // Runs after each hash test, the failing reads included, so each path through the hashing code
  // has to close its file handle.
  void TearDown() override { EXPECT_EQ(tm->open_handles(), 0u); }
  // Writes through the host's file system and returns the path the simulated machine uses:
  // "abc.bin" lands in drive_c and comes back as C:\abc.bin.
  std::u16string put(const std::string& name, const std::string& content) {
    std::ofstream(tm.dir() / "drive_c" / name, std::ios::binary) << content;
    return u"C:\\" + platform::to_utf16(name);
  }
};

TEST_F(HashTest, DigestsOfWholeFiles) {
  // An empty file is no failure: it has the SHA-256 of empty input.
  EXPECT_EQ(fs::hash_file_sha256_hex(put("empty.bin", "")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(fs::hash_file_sha256_hex(put("abc.bin", "abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Larger than one read: a million times 'a' is the published test vector.
  EXPECT_EQ(fs::hash_file_sha256_hex(put("million.bin", std::string(1000000, 'a'))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // An interrupted read is read again.
  tm.fail_next("files", "ReadFile", 10004);
  EXPECT_EQ(fs::hash_file_sha256_hex(put("abc2.bin", "abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(HashTest, FilesThatCannotBeReadGiveNothing) {
  EXPECT_EQ(fs::hash_file_sha256_hex(u"C:\\missing.bin"), std::nullopt);
  EXPECT_EQ(cap->find("failed to open file for hashing").at(0).field("path"), "C:\\missing.bin");
  // The file is created before the failure is armed, so it exists and only the opening of it
  // fails.
  auto locked = put("locked.bin", "x");
  tm.fail_next("files", "CreateFileW", 32);
  EXPECT_EQ(fs::hash_file_sha256_hex(locked), std::nullopt);
  tm.fail_next("files", "ReadFile", platform::kErrorAccessDenied, 1, 1);
  // The file opens but a read fails, and the result is nothing at all, not a digest of the bytes
  // read so far.
  EXPECT_EQ(fs::hash_file_sha256_hex(put("big.bin", std::string(20000, 'x'))), std::nullopt);
  EXPECT_EQ(cap->find("failed to hash file").at(0).field("err"), "Access is denied. (0x80070005)");
}

TEST(WindowsPaths, ComparedComponentByComponent) {
  using paths::same_path;
  using paths::starts_with;
  // Slash and backslash are the same separator, a doubled one counts once, and the case of the
  // drive letter is ignored.
  EXPECT_TRUE(same_path(u"C:\\Tools\\notepad.exe", u"c:/Tools//notepad.exe"));
  // A "." component and a trailing separator are dropped before the comparison.
  EXPECT_TRUE(same_path(u"C:\\Tools\\.\\notepad.exe", u"C:\\Tools\\notepad.exe\\"));
  // Other components are compared with their case, unlike the drive letter.
  EXPECT_FALSE(same_path(u"C:\\Tools\\notepad.exe", u"C:\\tools\\notepad.exe"));
  // Without a separator after the colon the path is relative to the drive's current folder, so it
  // is a different path.
  EXPECT_FALSE(same_path(u"C:\\Tools\\notepad.exe", u"C:Tools\\notepad.exe"));
  EXPECT_TRUE(starts_with(u"C:\\Windows\\System32\\x.exe", u"C:/Windows/"));
  // Whole components are compared: "WindowsApps" begins with the letters of "Windows" but is
  // another folder.
  EXPECT_FALSE(starts_with(u"C:\\WindowsApps\\x.exe", u"C:/Windows/"));
  EXPECT_FALSE(starts_with(u"D:\\Windows\\x.exe", u"C:/Windows/"));
  EXPECT_TRUE(paths::is_absolute(u"C:\\x"));
  EXPECT_TRUE(paths::is_absolute(u"\\\\server\\share\\x"));
  EXPECT_TRUE(paths::is_absolute(u"\\\\?\\C:\\x"));
  // A drive without a root and a root without a drive both depend on current state, so neither is
  // absolute.
  EXPECT_FALSE(paths::is_absolute(u"C:x"));
  EXPECT_FALSE(paths::is_absolute(u"\\x"));
  EXPECT_FALSE(paths::is_absolute(u"notepad.exe"));
}

}  // namespace
