// The relay's own steps: the request line, which requests it carries, and
// the phase limit's setting.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "relay.hpp"
#include "settings.hpp"

namespace {

using namespace quintrel;
using namespace std::chrono_literals;
using lockdown_ipc::InstallerRequest;
using lockdown_ipc::IpcRequest;

// What read_request_line makes of `input`, given as a file.
std::string read_line_of(std::string_view input) {
  // The process id keeps test processes that run at the same time from using each other's file.
  const auto path = std::filesystem::temp_directory_path() / ("hv-relay-line-" + std::to_string(::getpid()));
  EXPECT_TRUE(platform::HostFile::open(path, {platform::FileOpen::CreateAlways}).value().write_all(input));
  auto file = platform::HostFile::open(path, {platform::FileOpen::ExistingForReading}).value();
  // The open file stays readable after its name is gone, so nothing is left behind even when an
  // expectation fails later.
  std::filesystem::remove(path);
  auto line = read_request_line(file.stream());
  return line ? *line : "error: " + line.error();
}

TEST(RequestLine, EndsAtTheFirstLineFeedOrTheEndOfInput) {
  struct Case {
    std::string input;
    std::string line;
  };
  // The line feed stays part of the line, and a carriage return before it is kept too: "x\r\ny"
  // gives "x\r\n". Input that ends without a line feed is returned whole, so empty input is an
  // empty line and not an error.
  const std::vector<Case> cases = {
      {"", ""},
      {"{\"a\":1}", "{\"a\":1}"},
      {"{\"a\":1}\n{\"b\":2}\n", "{\"a\":1}\n"},
      {"x\r\ny", "x\r\n"},
      {"\n\n", "\n"},
      {"\xc3\xa9\n", "\xc3\xa9\n"},
      {"\xc3\n", "error: stream did not contain valid UTF-8"},
      // Bytes after the line do not count.
      {"ok\n\xff", "ok\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_line_of(c.input), c.line) << c.input;
  // A line longer than any buffer of the reader.
  std::string long_line(100000, 'l');
  EXPECT_EQ(read_line_of(long_line + "\nmore"), long_line + "\n");
}

TEST(RequestLine, ALineLongerThanAFrameIsRefused) {
  const std::string limit(kMaxRequestLine, 'l');
  // The message carries the limit as written digits, so the next check ties those digits to the
  // constant: a changed limit fails there first.
  const std::string too_long = "error: request line longer than 1048576 bytes";
  EXPECT_EQ(kMaxRequestLine, 1048576u);
  struct Case {
    std::string input;
    std::string line;
  };
  // The limit counts the bytes before the line feed: 1048576 letters and a line feed make 1048577
  // bytes and still pass, while one more letter is refused with or without a line feed after it.
  const std::vector<Case> cases = {
      {limit, limit},
      {limit + "\nmore", limit + "\n"},
      {limit + "l", too_long},
      {limit + "l\n", too_long},
      {limit + std::string(3 * kMaxRequestLine, 'l'), too_long},
  };
  // The size names the failing case, since the inputs are a megabyte or longer.
  for (const auto& c : cases) EXPECT_EQ(read_line_of(c.input), c.line) << c.input.size();
}

TEST(RequestLine, AReadFailureIsDescribed) {
  // A directory can be opened for reading here, and only the read itself fails, so the error below
  // comes from read_request_line and not from the open.
  auto folder = platform::HostFile::open("/", {platform::FileOpen::ExistingForReading}).value();
  auto line = read_request_line(folder.stream());
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error(), "Is a directory (os error 21)");
}

TEST(RelayedRequests, OnlyTheInstallersVersionCheckAndAutomaticUpdate) {
  const std::vector<InstallerRequest> installer = {{InstallerRequest::RunHalvarin{}},
                                                   {InstallerRequest::GetAppInfo{}},
                                                   {InstallerRequest::CheckVersion{"stable", "t", std::nullopt}},
                                                   {InstallerRequest::Download{}},
                                                   {InstallerRequest::Update{}},
                                                   {InstallerRequest::AutoUpdate{}},
                                                   {InstallerRequest::Uninstall{}}};
  // Collecting the refusals checks both sides at once: seven requests go in and five texts come
  // out, so CheckVersion and AutoUpdate were let through.
  std::vector<std::string> refused;
  for (const auto& r : installer) {
    if (auto why = refusal_of(IpcRequest::installer_request(r))) refused.push_back(*why);
  }
  const std::string only = "the relay forwards only the installer requests CheckVersion and AutoUpdate, not ";
  EXPECT_EQ(refused, (std::vector<std::string>{only + "InstallerRequest RunHalvarin",
                                               only + "InstallerRequest GetAppInfo", only + "InstallerRequest Download",
                                               only + "InstallerRequest Update", only + "InstallerRequest Uninstall"}));
  // Requests of other kinds are refused with the same sentence, ended by the request's own kind
  // name.
  for (const auto& r : {IpcRequest::ping(), IpcRequest::lockdown_starting(), IpcRequest::rollback_operations(),
                        IpcRequest::abort("x"), IpcRequest::run_operation({}), IpcRequest::stop_operation({}),
                        IpcRequest::notify({}), IpcRequest::update_from_client({})}) {
    auto why = refusal_of(r);
    ASSERT_TRUE(why);
    EXPECT_EQ(*why, only + std::string(lockdown_ipc::kind_name(r.kind())));
  }
}

TEST(RelaySettings, ThePhaseLimitIs15sUnlessATestShortensIt) {
  EXPECT_EQ(settings::phase_timeout(nullptr), 15s);
  struct Case {
    const char* value;
    runtime::Duration limit;
  };
  // "15001" is above the fixed limit, "0" and "-5" are below 1, from_chars skips no leading space
  // in " 300", and the twenty nines overflow a long long. All of them give 15 s.
  const std::vector<Case> cases = {
      {"300", 300ms}, {"1", 1ms}, {"15000", 15s}, {"15001", 15s}, {"0", 15s},
      {"-5", 15s},    {"", 15s},  {"2s", 15s},    {" 300", 15s},  {"99999999999999999999", 15s}};
  for (const auto& c : cases) EXPECT_EQ(settings::phase_timeout(c.value), c.limit) << c.value;
}

}  // namespace
