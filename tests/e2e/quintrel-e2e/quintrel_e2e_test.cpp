// The real relay program against the stand-in tool service: the frames it
// sends, the answers it prints, its failure lines and exit codes, its phase
// limits and its one reconnect after a failed write.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base_test/child.hpp"
#include "platform/named_pipes.hpp"
#include "platform/sim/test_machine.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using base_test::Child;
using base_test::ChildSpec;

// A program with its standard input, output and error on pipes, `env` added
// to this process's environment.
Child program(std::vector<std::string> argv, std::vector<std::string> env = {},
              ChildSpec::Output output = ChildSpec::Output::Pipe) {
  return Child({.argv = std::move(argv),
                .env = std::move(env),
                .input = true,
                .output = output,
                .errors = ChildSpec::Errors::Pipe});
}

// A program still running after this is killed (its code then shows the signal).
constexpr auto kRunLimit = 90s;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
    lines.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  if (from < text.size()) lines.push_back(text.substr(from));
  return lines;
}

// The service's report of one request frame: "frame I LENGTH PAYLOAD".
std::string frame_line(int connection, std::string_view payload) {
  return fmt::format("frame {} {} {}", connection, payload.size(), payload);
}

constexpr std::string_view kAutoUpdate = "{\"InstallerRequest\":\"AutoUpdate\"}\n";
constexpr std::string_view kAutoUpdateFrame = "InstallerRequest:\"AutoUpdate\"";

class Relay : public ::testing::Test {
 protected:
  struct Relayed : Child::Ended {
    std::chrono::milliseconds took{};
  };

  // The stand-in tool service with one script per connection, listening.
  std::unique_ptr<Child> service(std::vector<std::string> scripts, bool signed_program = true) {
    scripts.insert(scripts.begin(), signed_program ? TOOL_SERVICE : TOOL_SERVICE_UNSIGNED);
    auto s = std::make_unique<Child>(program(std::move(scripts)));
    EXPECT_TRUE(s->started()) << s->start_error();
    auto first = s->line(20s);
    EXPECT_EQ(first, "listening");
    return s;
  }
  // Everything the service printed after "listening", once it has ended.
  static std::vector<std::string> seen_by(Child& s) {
    s.close_input();
    auto lines = lines_of(s.finish(kRunLimit).out);
    if (!lines.empty() && lines.front() == "listening") lines.erase(lines.begin());
    return lines;
  }

  // One run of the relay with `input` on its standard input.
  Relayed relay(std::string_view input, std::vector<std::string> env = {},
                ChildSpec::Output output = ChildSpec::Output::Pipe) {
    auto started = Clock::now();
    auto p = program({QUINTREL_PROGRAM}, std::move(env), output);
    EXPECT_TRUE(p.started()) << p.start_error();
    // A relay that ends before taking all its input fails the write only.
    p.write(input);
    p.close_input();
    Relayed r{p.finish(kRunLimit), {}};
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    return r;
  }
  static std::vector<std::string> short_phases() { return {"HV_RELAY_PHASE_TIMEOUT_MS=300"}; }

  platform::sim::TestMachine machine;
};

TEST_F(Relay, AnAutoUpdateGoesOutAsOneFrameAndItsAnswerComesBackAsOk) {
  auto s = service({"answer=Success:{\"version\":\"2.0.1\"}"});
  auto r = relay(kAutoUpdate);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, R"({"Ok":"{\"version\":\"2.0.1\"}"})");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(seen_by(*s), (std::vector<std::string>{"connected 1", frame_line(1, kAutoUpdateFrame)}));
}

TEST_F(Relay, ACheckVersionLineIsReadUpToItsLineFeedAndSentWithItsMembersInOrder) {
  auto s = service({"answer=Success:"});
  // Carriage return and line feed end the line; what follows is never used.
  auto r = relay(
      "{\"InstallerRequest\":{\"CheckVersion\":{\"target\":\"windows-x86_64\",\"current_version\":null,"
      "\"channel\":\"stable\"}}}\r\n{\"InstallerRequest\":\"AutoUpdate\"}\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"Ok":null})");
  auto frame =
      R"(InstallerRequest:{"CheckVersion":{"channel":"stable","target":"windows-x86_64","current_version":null}})";
  EXPECT_EQ(seen_by(*s), (std::vector<std::string>{"connected 1", frame_line(1, frame)}));
}

TEST_F(Relay, OnASharedStandardInputTheLinesAfterTheRequestAreLeftForTheNextReader) {
  auto s = service({"answer=Success:x"});
  // The shell runs the relay and then cat on the same standard input and
  // output: cat gets what the relay did not read.
  auto p = program({"/bin/sh", "-c", "\"$0\"; exec cat", QUINTREL_PROGRAM});
  ASSERT_TRUE(p.started()) << p.start_error();
  const std::string rest = "{\"InstallerRequest\":\"AutoUpdate\"}\nthird line\n";
  p.write(std::string(kAutoUpdate) + rest);
  p.close_input();
  auto r = p.finish(kRunLimit);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"Ok":"x"})" + rest);
  EXPECT_EQ(seen_by(*s), (std::vector<std::string>{"connected 1", frame_line(1, kAutoUpdateFrame)}));
}

TEST_F(Relay, TheServicesAnswersAndTheirFaults) {
  struct Case {
    std::string script;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"answer=Success:", R"({"Ok":null})", ""},
      {"answer=Success:x", R"({"Ok":"x"})", ""},
      {"answer=Error:", R"({"Err":null})", ""},
      {"answer=Error:no \"update\"\\ \n\t\b\f\r\x01\x1f \xc3\xa9 \xe2\x80\xa8",
       "{\"Err\":\"no \\\"update\\\"\\\\ \\n\\t\\b\\f\\r\\u0001\\u001f \xc3\xa9 \xe2\x80\xa8\"}", ""},
      {"answer=success:x", "", "failed to send request: Deserialization error: Invalid IPC request format\n"},
      {"answer=", "", "failed to send request: Deserialization error: Invalid IPC request format\n"},
      {"answer=Success:\xff", "",
       "failed to send request: Deserialization error: invalid utf-8 sequence of 1 bytes from index 8\n"},
      {"length=1048577", "", "failed to send request: Deserialization error: Request too large\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto s = service({c.script});
    auto r = relay(kAutoUpdate);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.code, c.err.empty() ? 0 : 1);
    // None of these is a connection error: no second connection.
    auto seen = seen_by(*s);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "connected 2"), 0);
  }
}

TEST_F(Relay, AnAnswerOfTheFrameLimitIsReadWhole) {
  auto s = service({"big=1048576"});
  auto r = relay(kAutoUpdate);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"Ok\":\"" + std::string(1048576 - 8, 'x') + "\"}");
}

TEST_F(Relay, BadInputIsAStdinFailureAndNothingIsSent) {
  struct Case {
    std::string input;
    std::string err;
  };
  const std::string prefix = "failed to read message from stdin: ";
  const std::vector<Case> cases = {
      {"", prefix + "EOF while parsing a value at line 1 column 0\n"},
      {" \t\r\n", prefix + "EOF while parsing a value at line 2 column 0\n"},
      {"not json\n", prefix + "expected value at line 1 column 1\n"},
      {"{\"InstallerRequest\":5}\n", prefix + "expected value at line 1 column 21\n"},
      {"{\"Upgrade\":1}\n",
       prefix +
           "unknown variant `Upgrade`, expected one of `Ping`, `LockdownStarting`, `UpdateFromClient`, `RunOperation`, "
           "`StopOperation`, `RollbackOperations`, `Notify`, `InstallerRequest`, `Abort` at line 1 column 10\n"},
      {"{\"InstallerRequest\":{\"CheckVersion\":{\"channel\":\"stable\"}}}\n",
       prefix + "missing field `target` at line 1 column 56\n"},
      {"{\"InstallerRequest\":\"AutoUpdate\"} x\n", prefix + "trailing characters at line 1 column 35\n"},
      {"{\"InstallerRequest\":\"Auto\xffUpdate\"}\n", prefix + "stream did not contain valid UTF-8\n"},
      // More than a frame's bytes: refused before the line ends.
      {std::string(1048577, ' ') + "\"Ping\"\n", prefix + "request line longer than 1048576 bytes\n"},
      // Well formed, but not one of the two requests the relay carries.
      {"\"Ping\"\n", prefix + "the relay forwards only the installer requests CheckVersion and AutoUpdate, not Ping\n"},
      {"{\"Abort\":\"stop\"}\n",
       prefix + "the relay forwards only the installer requests CheckVersion and AutoUpdate, not Abort\n"},
      {"{\"InstallerRequest\":\"RunHalvarin\"}\n",
       prefix + "the relay forwards only the installer requests CheckVersion and AutoUpdate, not InstallerRequest "
                "RunHalvarin\n"},
  };
  auto s = service({"answer=Success:after"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = relay(c.input);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.code, 1);
  }
  // The service's first connection is the request after them.
  EXPECT_EQ(relay(kAutoUpdate).out, R"({"Ok":"after"})");
  EXPECT_EQ(seen_by(*s), (std::vector<std::string>{"connected 1", frame_line(1, kAutoUpdateFrame)}));
}

TEST_F(Relay, WithoutTheServiceTheConnectFailsAtOnce) {
  auto r = relay(kAutoUpdate);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "failed to connect to toolbox service: IO error: " + platform::pipe_system_message(2) + " (os error 2)\n");
}

TEST_F(Relay, AnUnsignedProcessOnThePipeGetsNothing) {
  auto s = service({"answer=Success:stolen"}, false);
  auto r = relay(kAutoUpdate);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "failed to connect to toolbox service: Security violation: unverified IPC server process: process is "
            "not signed\n");
  for (const auto& l : seen_by(*s)) EXPECT_FALSE(l.starts_with("frame")) << l;
}

// A request the service has read is never sent again: the service may be
// running it, and a second copy could start a second update.
TEST_F(Relay, AServiceThatNeverAnswersGetsTheRequestOnceThenReadTimeout) {
  auto s = service({"silent", "answer=Success:second"});
  auto r = relay(kAutoUpdate, short_phases());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "failed to send request: Connection error: Read timeout\n");
  EXPECT_GE(r.took, 300ms);
  EXPECT_EQ(seen_by(*s), (std::vector<std::string>{"connected 1", frame_line(1, kAutoUpdateFrame)}));
}

TEST_F(Relay, ASlowServiceSeesOneRequestAndItsLateAnswerFindsTheRelayGone) {
  auto s = service({"late=Success:late", "answer=Success:second"});
  auto r = relay(kAutoUpdate, short_phases());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "failed to send request: Connection error: Read timeout\n");
  // The relay has ended while the service still holds the request.
  s->write("\n");
  EXPECT_TRUE(s->wait_for_output("answered 1\n", 20s));
  EXPECT_EQ(seen_by(*s), (std::vector<std::string>{"connected 1", frame_line(1, kAutoUpdateFrame), "unanswered 1"}));
}

TEST_F(Relay, AServiceThatClosesAfterReadingIsNotAskedAgain) {
  auto s = service({"close", "answer=Error:busy"});
  auto r = relay(kAutoUpdate);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "failed to send request: IO error: early eof\n");
  EXPECT_EQ(seen_by(*s), (std::vector<std::string>{"connected 1", frame_line(1, kAutoUpdateFrame)}));
}

// A request whose write did not complete was not read: it goes out once more
// on a new connection, and that result is final.
TEST_F(Relay, AServiceThatTakesNoRequestEndsInWriteTimeoutOrAnswersTheResend) {
  // The longest line the relay takes (1,048,576 bytes): more than the socket
  // buffers hold, so the write waits for the reader.
  const std::string head = "{\"InstallerRequest\":{\"CheckVersion\":{\"channel\":\"";
  const std::string tail = "\",\"target\":\"t\",\"current_version\":\"1.0\"}}}";
  const std::string line = head + std::string(1048576 - head.size() - tail.size(), 'c') + tail + "\n";
  {
    auto s = service({"noread", "noread"});
    auto r = relay(line, short_phases());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "failed to send request: Connection error: Write timeout\n");
    EXPECT_GE(r.took, 600ms);
    EXPECT_EQ(seen_by(*s), (std::vector<std::string>{"connected 1", "connected 2"}));
  }
  auto s = service({"noread", "answer=Success:second"});
  auto r = relay(line, short_phases());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"Ok":"second"})");
  auto seen = seen_by(*s);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1], "connected 2");
  EXPECT_TRUE(seen[2].starts_with("frame 2 ")) << seen[2].substr(0, 40);
}

TEST_F(Relay, AnAnswerThatCannotBeWrittenIsAStdoutFailure) {
  auto s = service({"answer=Success:lost"});
  auto r = relay(kAutoUpdate, {}, ChildSpec::Output::Unread);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "failed to write response to stdout: Broken pipe (os error 32)\n");
}

}  // namespace
