// The real relay program against the stand-in tool service: the frames it
// sends, the answers it prints, its failure lines and exit codes, its phase
// limits and its one reconnect.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/named_pipes.hpp"
#include "platform/sim/test_machine.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A program with its standard input, output and error on pipes.
class Program {
 public:
  struct Options {
    std::vector<std::string> extra_env;
    // The reader of standard output is gone before the program writes.
    bool stdout_closed = false;
  };

  Program(std::vector<std::string> argv, const Options& options) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env_texts(options.extra_env);
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    for (auto& e : env_texts) env.push_back(e.data());
    env.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    input_ = in[1];
    output_ = out[0];
    errors_ = err[0];
    if (options.stdout_closed) {
      ::close(output_);
      output_ = -1;
    }
  }
  ~Program() {
    close_input();
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {output_, errors_})
      if (fd >= 0) ::close(fd);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0; }

  // Writes to standard input; a reader that has gone ends the writing.
  void write_input(std::string_view bytes) {
    while (!bytes.empty() && input_ >= 0) {
      auto n = ::write(input_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  // The next line of standard output, or nothing when the output ends first
  // or `limit` passes.
  std::optional<std::string> line(std::chrono::milliseconds limit = 20s) {
    auto end = Clock::now() + limit;
    for (;;) {
      if (auto nl = out_.find('\n'); nl != std::string::npos) {
        auto l = out_.substr(0, nl);
        out_.erase(0, nl + 1);
        return l;
      }
      if (output_ < 0 || !pump(end)) return std::nullopt;
    }
  }

  struct Ended {
    std::string out;
    std::string err;
    int code = -1;  // the exit code, or 128 + the signal
  };
  // Everything written until both outputs end, and the exit code. A program
  // still running after `limit` is killed (its code then shows the signal).
  Ended finish(std::chrono::seconds limit = 90s) {
    auto end = Clock::now() + limit;
    while ((output_ >= 0 || errors_ >= 0) && pump(end)) {
    }
    if (output_ >= 0 || errors_ >= 0) ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ended_ = true;
    Ended e{std::move(out_), std::move(err_), WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
    out_.clear();
    return e;
  }

 private:
  // Waits for either output until `end`; false when nothing came in time.
  bool pump(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{output_, POLLIN, 0}, {errors_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left)) <= 0) return false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      int& fd = i == 0 ? output_ : errors_;
      char chunk[65536];
      auto n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) {
        ::close(fd);
        fd = -1;
        continue;
      }
      (i == 0 ? out_ : err_).append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int errors_ = -1;
  bool ended_ = false;
  std::string out_;
  std::string err_;
};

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
  struct Relayed : Program::Ended {
    std::chrono::milliseconds took{};
  };

  // The stand-in tool service with one script per connection, listening.
  std::unique_ptr<Program> service(std::vector<std::string> scripts, bool signed_program = true) {
    scripts.insert(scripts.begin(), signed_program ? TOOL_SERVICE : TOOL_SERVICE_UNSIGNED);
    auto s = std::make_unique<Program>(std::move(scripts), Program::Options{});
    EXPECT_TRUE(s->started());
    auto first = s->line();
    EXPECT_EQ(first, "listening");
    return s;
  }
  // Everything the service printed after "listening", once it has ended.
  static std::vector<std::string> seen_by(Program& s) {
    s.close_input();
    return lines_of(s.finish().out);
  }

  // One run of the relay with `input` on its standard input.
  Relayed relay(std::string_view input, Program::Options options = {}) {
    auto started = Clock::now();
    Program p({QUINTREL_PROGRAM}, options);
    EXPECT_TRUE(p.started());
    p.write_input(input);
    p.close_input();
    Relayed r{p.finish(), {}};
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    return r;
  }
  static Program::Options short_phases() { return {{"HV_RELAY_PHASE_TIMEOUT_MS=300"}, false}; }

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
  auto frame = R"(InstallerRequest:{"CheckVersion":{"channel":"stable","target":"windows-x86_64","current_version":null}})";
  EXPECT_EQ(seen_by(*s), (std::vector<std::string>{"connected 1", frame_line(1, frame)}));
}

TEST_F(Relay, OnASharedStandardInputTheLinesAfterTheRequestAreLeftForTheNextReader) {
  auto s = service({"answer=Success:x"});
  // The shell runs the relay and then cat on the same standard input and
  // output: cat gets what the relay did not read.
  Program p({"/bin/sh", "-c", "\"$0\"; exec cat", QUINTREL_PROGRAM}, {});
  ASSERT_TRUE(p.started());
  const std::string rest = "{\"InstallerRequest\":\"AutoUpdate\"}\nthird line\n";
  p.write_input(std::string(kAutoUpdate) + rest);
  p.close_input();
  auto r = p.finish();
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
      {"{\"Upgrade\":1}\n", prefix + "unknown variant `Upgrade`, expected one of `Ping`, `LockdownStarting`, `UpdateFromClient`, `RunOperation`, `StopOperation`, `RollbackOperations`, `Notify`, `InstallerRequest`, `Abort` at line 1 column 10\n"},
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
  EXPECT_EQ(r.err, "failed to connect to toolbox service: IO error: " + platform::pipe_system_message(2) +
                       " (os error 2)\n");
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

TEST_F(Relay, AServiceThatNeverAnswersGetsTheRequestTwiceThenReadTimeout) {
  auto s = service({"silent", "silent"});
  auto r = relay(kAutoUpdate, short_phases());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "failed to send request: Connection error: Read timeout\n");
  EXPECT_GE(r.took, 600ms);
  EXPECT_EQ(seen_by(*s), (std::vector<std::string>{"connected 1", frame_line(1, kAutoUpdateFrame), "connected 2",
                                                   frame_line(2, kAutoUpdateFrame)}));
}

TEST_F(Relay, TheResendAfterAReadTimeoutCanBeAnswered) {
  auto s = service({"silent", "answer=Success:second"});
  auto r = relay(kAutoUpdate, short_phases());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"Ok":"second"})");
  EXPECT_GE(r.took, 300ms);
}

TEST_F(Relay, AServiceThatClosesWithoutAnsweringIsAskedOnceMore) {
  auto s = service({"close", "answer=Error:busy"});
  auto r = relay(kAutoUpdate);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"Err":"busy"})");
  EXPECT_EQ(seen_by(*s), (std::vector<std::string>{"connected 1", frame_line(1, kAutoUpdateFrame), "connected 2",
                                                   frame_line(2, kAutoUpdateFrame)}));

  auto twice = service({"close", "close"});
  auto again = relay(kAutoUpdate);
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "failed to send request: IO error: early eof\n");
}

TEST_F(Relay, AServiceThatTakesNoRequestEndsInWriteTimeout) {
  // The longest line the relay takes (1,048,576 bytes): more than the socket
  // buffers hold, so the write waits for the reader.
  const std::string head = "{\"InstallerRequest\":{\"CheckVersion\":{\"channel\":\"";
  const std::string tail = "\",\"target\":\"t\",\"current_version\":\"1.0\"}}}";
  std::string channel(1048576 - head.size() - tail.size(), 'c');
  auto s = service({"noread", "noread"});
  auto r = relay(head + channel + tail + "\n", short_phases());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "failed to send request: Connection error: Write timeout\n");
  EXPECT_GE(r.took, 600ms);
  EXPECT_EQ(seen_by(*s), (std::vector<std::string>{"connected 1", "connected 2"}));
}

TEST_F(Relay, AnAnswerThatCannotBeWrittenIsAStdoutFailure) {
  auto s = service({"answer=Success:lost"});
  auto r = relay(kAutoUpdate, {{}, true});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "failed to write response to stdout: Broken pipe (os error 32)\n");
}

}  // namespace

int main(int argc, char** argv) {
  // A relay that ends before taking all its input must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
