// A stand-in for the tool service on its pipe "halvarin_toolbox_service_ipc",
// serving one scripted connection per argument, in order:
//   answer=TEXT   reads one request frame and answers TEXT in one frame;
//   big=N         reads one request and answers "Success:" and "x"s, N bytes in all;
//   length=N      reads one request and sends only a header announcing N bytes;
//   silent        reads one request and never answers;
//   late=TEXT     reads one request and answers TEXT once a line arrives on
//                 standard input (one line per late answer, in order), then
//                 prints "answered I" or, when the client has gone, "unanswered I";
//   close         reads one request and closes the connection;
//   noread        takes the connection and never reads from it.
// The next connection is taken while a late answer waits.
// It prints "listening" once the pipe exists, "connected I" for each
// connection and "frame I LENGTH PAYLOAD" for each request read (LENGTH as the
// frame's header gave it). Held connections stay open until standard input
// ends, which ends the program.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/backends.hpp"
#include "platform/named_pipes.hpp"
#include "platform/sim/machine.hpp"
#include "platform/sim/processes_admin.hpp"
#include "platform/utf16.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace pipe = platform::pipe;
using Instance = std::unique_ptr<platform::ServerPipe>;

constexpr std::u16string_view kPath = u"\\\\.\\pipe\\halvarin_toolbox_service_ipc";

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

asio::awaitable<bool> read_exact(platform::PipeEnd& end, std::span<std::byte> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    auto r = co_await end.read(buffer.subspan(got));
    if (r.error != 0 || r.bytes == 0) co_return false;
    got += r.bytes;
  }
  co_return true;
}

asio::awaitable<bool> write_all(platform::PipeEnd& end, std::string_view bytes) {
  auto data = std::as_bytes(std::span(bytes.data(), bytes.size()));
  while (!data.empty()) {
    auto r = co_await end.write(data);
    if (r.error != 0 || r.bytes == 0) co_return false;
    data = data.subspan(r.bytes);
  }
  co_return true;
}

std::string header(std::uint32_t length) {
  std::string h(4, '\0');
  for (int i = 0; i < 4; ++i) h[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  return h;
}

// Reads one request frame and prints it; false when the client went away.
asio::awaitable<bool> read_request(platform::PipeEnd& end, int connection) {
  std::array<std::byte, 4> prefix{};
  if (!co_await read_exact(end, prefix)) co_return false;
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= std::to_integer<std::uint32_t>(prefix[i]) << (8 * i);
  std::string payload(length, '\0');
  if (!co_await read_exact(end, std::as_writable_bytes(std::span(payload.data(), payload.size())))) co_return false;
  say("frame " + std::to_string(connection) + " " + std::to_string(length) + " " + payload);
  co_return true;
}

// The lines read from standard input, each letting one late answer go. Used
// on the runtime's one thread only (the reader posts to it).
struct Releases {
  explicit Releases(const asio::any_io_executor& ex) : wake(ex) {}
  void release() {
    ++released;
    wake.cancel();
  }
  asio::steady_timer wake;
  int released = 0;
};

asio::awaitable<void> answer_late(Instance instance, std::string text, int connection, Releases& releases) {
  while (releases.released == 0) {
    releases.wake.expires_at(asio::steady_timer::time_point::max());
    std::error_code ec;
    co_await releases.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  --releases.released;
  bool sent = co_await write_all(*instance, header(static_cast<std::uint32_t>(text.size())) + text);
  say((sent ? "answered " : "unanswered ") + std::to_string(connection));
}

// Serves one connection by its script; a connection that is to stay open is
// moved to `held`.
asio::awaitable<void> serve(Instance instance, const std::string& script, int connection, std::vector<Instance>& held,
                            Releases& releases) {
  if (script == "noread") {
    held.push_back(std::move(instance));
    co_return;
  }
  if (!co_await read_request(*instance, connection)) co_return;
  if (script == "silent") {
    held.push_back(std::move(instance));
  } else if (script.starts_with("late=")) {
    auto ex = co_await asio::this_coro::executor;
    runtime::spawn_detached(ex, answer_late(std::move(instance), script.substr(5), connection, releases));
  } else if (script.starts_with("answer=")) {
    auto text = script.substr(7);
    co_await write_all(*instance, header(static_cast<std::uint32_t>(text.size())) + text);
  } else if (script.starts_with("big=")) {
    auto size = std::stoul(script.substr(4));
    std::string text = "Success:" + std::string(size - 8, 'x');
    co_await write_all(*instance, header(static_cast<std::uint32_t>(size)) + text);
  } else if (script.starts_with("length=")) {
    co_await write_all(*instance, header(static_cast<std::uint32_t>(std::stoul(script.substr(7)))));
    held.push_back(std::move(instance));
  }
  // "close", and answers once written: the instance is dropped here.
}

asio::awaitable<int> run(std::vector<std::string> scripts, std::vector<Instance>& held, Releases& releases) {
  auto ex = co_await asio::this_coro::executor;
  platform::NamedPipeSettings settings;
  auto create = [&] { return platform::named_pipes()->create_named_pipe(kPath, settings, ex); };
  auto instance = create();
  if (!instance) {
    say("error " + instance.error().message());
    co_return 2;
  }
  say("listening");
  Instance current = std::move(*instance);
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    auto connected = co_await current->connect();
    if (connected != 0 && connected != pipe::kErrorPipeConnected && connected != pipe::kErrorNoData) co_return 3;
    say("connected " + std::to_string(i + 1));
    // The next instance exists before this one can go, so that the pipe
    // never vanishes while connections are still to come.
    Instance next;
    if (i + 1 < scripts.size()) {
      auto made = create();
      if (!made) co_return 4;
      next = std::move(*made);
    }
    co_await serve(std::move(current), scripts[i], static_cast<int>(i + 1), held, releases);
    current = std::move(next);
  }
  co_return 0;
}

int serve_until_input_ends(int argc, char** argv) {
  auto machine = platform::sim::Machine::open_default();
  if (!machine || !platform::sim::admin::register_real_process(*machine, static_cast<platform::Dword>(::getpid())))
    return 5;
  auto rt = runtime::Runtime::create(1);
  if (!rt) return 6;
  std::vector<std::string> scripts(argv + 1, argv + argc);
  std::vector<Instance> held;
  Releases releases((*rt)->executor());
  [[maybe_unused]] auto serving = runtime::spawn((*rt)->executor(), run(std::move(scripts), held, releases));
  // Each line releases a late answer; the end of standard input ends the
  // program, whatever the connections are doing.
  char input[256];
  for (ssize_t n; (n = ::read(STDIN_FILENO, input, sizeof input)) > 0;) {
    for (ssize_t i = 0; i < n; ++i)
      if (input[i] == '\n') asio::post((*rt)->executor(), [&releases] { releases.release(); });
  }
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return serve_until_input_ends(argc, argv);
  } catch (...) {
    return 7;
  }
}
