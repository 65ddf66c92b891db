#include "command/relay.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "logging/log.hpp"
#include "platform/scoped_handle.hpp"

extern char** environ;

namespace app_lib::command {
namespace {

constexpr const char* kTarget = "app_lib::command::updater";

std::string errno_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

struct Pipe {
  platform::ScopedFd read;
  platform::ScopedFd write;
};

// Both ends close on exec, so no other child inherits them.
bool make_pipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  pipe.read.reset(fds[0]);
  pipe.write.reset(fds[1]);
  return true;
}

asio::awaitable<std::expected<std::string, std::string>> read_to_end(asio::posix::stream_descriptor& from) {
  std::string out;
  std::array<char, 4096> buffer;
  for (;;) {
    asio::error_code ec;
    auto n = co_await from.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    out.append(buffer.data(), n);
    if (ec == asio::error::eof) co_return out;
    if (ec) co_return std::unexpected(ec.message());
  }
}

asio::awaitable<std::expected<void, std::string>> write_line(std::unique_ptr<asio::posix::stream_descriptor> to,
                                                             std::string line) {
  asio::error_code ec;
  co_await asio::async_write(*to, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
  to.reset();  // the relay reads to the end of its input
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<RelayOutput, std::string>> collect(RelayProcess& child) {
  using namespace asio::experimental::awaitable_operators;
  auto [out, err, code] = co_await (read_to_end(child.out()) && read_to_end(child.err()) && child.wait());
  if (!code) co_return std::unexpected(std::move(code.error()));
  if (!out) co_return std::unexpected(std::move(out.error()));
  if (!err) co_return std::unexpected(std::move(err.error()));
  co_return RelayOutput{*code, std::move(*out), std::move(*err)};
}

}  // namespace

RelayProcess::RelayProcess(pid_t pid, int exit_fd, asio::posix::stream_descriptor out,
                           asio::posix::stream_descriptor err)
    : pid_(pid), exit_(out.get_executor(), exit_fd), out_(std::move(out)), err_(std::move(err)) {}

RelayProcess::~RelayProcess() {
  if (reaped_) return;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

asio::awaitable<std::expected<int, std::string>> RelayProcess::wait() {
  asio::error_code ec;
  co_await exit_.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec.message());
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) co_return std::unexpected(errno_text(errno));
  reaped_ = true;
  co_return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<std::filesystem::path> relay_program_path() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    HV_ERROR(kTarget, "failed to find halvarin path", {"err", ec.message()});
    return std::nullopt;
  }
  if (!self.has_parent_path()) {
    HV_ERROR(kTarget, "failed to find halvarin parent folder");
    return std::nullopt;
  }
  return self.parent_path() / kRelayProgram;
}

std::optional<StartedRelay> start_relay(const std::filesystem::path& program, const asio::any_io_executor& executor) {
  // A relay that closes its input must fail the write, not end this process.
  std::signal(SIGPIPE, SIG_IGN);
  Pipe in, out, err;
  if (!make_pipe(in) || !make_pipe(out) || !make_pipe(err)) {
    int code = errno;
    HV_ERROR(kTarget, "failed to start proxy binary", {"err", errno_text(code)});
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A group of its own, so that dropping it ends whatever it started.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The child's ends are its own now.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  if (spawned != 0) {
    HV_ERROR(kTarget, "failed to start proxy binary", {"err", errno_text(spawned)});
    return std::nullopt;
  }
  platform::ScopedFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!exit_fd) {
    int code = errno;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    HV_ERROR(kTarget, "failed to start proxy binary", {"err", errno_text(code)});
    return std::nullopt;
  }
  StartedRelay started;
  // The stream descriptors own them from here on.
  started.child =
      std::make_unique<RelayProcess>(pid, exit_fd.release(), asio::posix::stream_descriptor(executor, out.read.release()),
                                     asio::posix::stream_descriptor(executor, err.read.release()));
  started.stdin_pipe = std::make_unique<asio::posix::stream_descriptor>(executor, in.write.release());
  return started;
}

asio::awaitable<RelayExchange> exchange_with_relay(RelayProcess& child,
                                                   std::unique_ptr<asio::posix::stream_descriptor> stdin_pipe,
                                                   std::string line) {
  using namespace asio::experimental::awaitable_operators;
  auto [written, output] = co_await (write_line(std::move(stdin_pipe), std::move(line)) && collect(child));
  co_return RelayExchange{std::move(written), std::move(output)};
}

std::string stderr_text(std::string_view bytes) {
  return base::is_valid_utf8(bytes) ? std::string(bytes) : std::string("[invalid utf-8]");
}

std::expected<lockdown_ipc::IpcResponse, std::string> parse_relay_answer(std::string_view text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::unexpected(std::string("not one JSON value"));
  if (!value.is_object() || value.size() != 1)
    return std::unexpected(std::string("expected an object with the single key Ok or Err"));
  auto [key, payload] = *value.items().begin();
  if (key != "Ok" && key != "Err") return std::unexpected("unknown variant `" + key + "`, expected `Ok` or `Err`");
  if (!payload.is_null() && !payload.is_string())
    return std::unexpected(std::string("expected a string or null under ") + key);
  std::optional<std::string> message;
  if (payload.is_string()) message = payload.get<std::string>();
  return key == "Ok" ? lockdown_ipc::IpcResponse::Success(std::move(message))
                     : lockdown_ipc::IpcResponse::Error(std::move(message));
}

}  // namespace app_lib::command
