// A program started by a test as a child process: its arguments,
// environment and working folder, its standard streams on pipes, a file or
// a terminal, waits with a limit, signals and the exit code.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base_test {

struct ChildSpec {
  // Where the child's standard output goes.
  enum class Output {
    Pipe,    // read by this process (`line`, `output`, ...)
    File,    // appended to `output_file`, which is created when missing
    Unread,  // a pipe nobody reads: the child's writes fail (EPIPE)
  };
  // Where its standard error goes.
  enum class Errors {
    Inherit,   // this process's
    Pipe,      // read by this process (`errors`)
    AsOutput,  // wherever its standard output goes
  };

  std::vector<std::string> argv;  // argv[0] is the program's path (not searched)
  // Entries "NAME=value" set a variable of this process's environment for
  // the child (or of an empty one, with `clear_env`); a bare "NAME" removes it.
  std::vector<std::string> env;
  bool clear_env = false;
  std::filesystem::path cwd;  // empty: this process's
  bool input = false;         // a pipe to its standard input; otherwise the null device
  Output output = Output::Pipe;
  std::filesystem::path output_file;
  Errors errors = Errors::Inherit;
  // All three streams on a new pseudo-terminal, which is the child's
  // controlling terminal (it leads a session of its own): `write` types,
  // `output` is what the terminal shows. The settings above are not used.
  bool terminal = false;
};

// The child runs with no signal blocked and SIGPIPE at its default, as at an
// ordinary start. A thread takes in its outputs while it runs, so it never
// waits for this process to read; once it has ended, all it wrote is in (a
// grandchild may write on). A Child that goes while its process still
// runs kills (SIGKILL) and reaps it.
class Child {
 public:
  using Clock = std::chrono::steady_clock;

  // The exit code, or 128 + the signal that ended it.
  struct Ended {
    std::string out;  // all of its standard output (when it was read)
    std::string err;  // all of its standard error (when it was read)
    int code = -1;
  };

  Child();  // no process
  explicit Child(const ChildSpec& spec);
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;  // ends the process held before
  ~Child();

  // False when the program could not be started (`start_error` says why).
  bool started() const;
  const std::string& start_error() const;
  pid_t pid() const;

  // Writes all of `bytes` to its standard input; false when it closed its
  // end. From the first child with an input on, this process ignores
  // SIGPIPE, so such a write fails and never ends it.
  bool write(std::string_view bytes);
  void close_input();

  // The next line of its output (without the line feed), or nothing when the
  // output ends first or `limit` passes.
  std::optional<std::string> line(Clock::duration limit);
  // Lines up to and with the first that starts with `prefix`, or up to the
  // end of the output; each line waited for at most `limit`.
  std::vector<std::string> lines_until(std::string_view prefix, Clock::duration limit);
  // Whether its output holds `text` (at `from` or after) within `limit`;
  // false at once when the output ended without it.
  bool wait_for_output(std::string_view text, Clock::duration limit, std::size_t from = 0);
  // What it wrote so far.
  std::string output() const;
  std::string errors() const;

  bool running();
  // Sends `signal`, unless it has ended and been reaped.
  void signal(int signal);
  // The exit code once it has ended within `limit`.
  std::optional<int> wait(Clock::duration limit);
  // SIGKILL, then the exit code; -1 without a process.
  int kill();
  // Waits for the end of its outputs and of the process; one still running
  // after `limit` is killed, and what it wrote until then is returned.
  Ended finish(Clock::duration limit);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// True once no process `pid` runs: gone, or a zombie that another parent
// has yet to reap.
bool process_gone(pid_t pid);

}  // namespace base_test
