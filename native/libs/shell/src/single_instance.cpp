#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "logging/log.hpp"
#include "platform/scoped_handle.hpp"

namespace shell {
namespace {
constexpr const char* kTarget = "shell::single_instance";
constexpr std::size_t kMaxMessage = 1 << 20;

std::optional<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  auto s = path.string();
  if (s.size() >= sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

bool write_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    auto n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}
}  // namespace

std::filesystem::path SingleInstanceGuard::socket_for(const std::filesystem::path& runtime_dir,
                                                      const std::string& identifier) {
  return runtime_dir / (identifier + ".instance.sock");
}

Result<std::unique_ptr<SingleInstanceGuard>> SingleInstanceGuard::acquire(const std::filesystem::path& socket,
                                                                          const SecondLaunch& launch,
                                                                          Callback on_second) {
  auto addr = address_of(socket);
  if (!addr) return fail(ShellError::Kind::Io, "socket path too long: " + socket.string());
  {
    platform::ScopedFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (client.get() < 0) return fail(ShellError::Kind::Io, std::strerror(errno));
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof(*addr)) == 0) {
      nlohmann::json message = {{"argv", launch.argv}, {"cwd", launch.cwd}};
      if (!write_all(client.get(), message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)))
        return fail(ShellError::Kind::Io, "cannot hand the launch to the running instance");
      return std::unique_ptr<SingleInstanceGuard>();
    }
  }
  // Nobody answers: a socket left by a crashed instance goes.
  ::unlink(socket.c_str());
  std::error_code ec;
  std::filesystem::create_directories(socket.parent_path(), ec);
  platform::ScopedFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (server.get() < 0) return fail(ShellError::Kind::Io, std::strerror(errno));
  if (::bind(server.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof(*addr)) != 0 || ::listen(server.get(), 8) != 0)
    return fail(ShellError::Kind::Io, std::string("cannot listen on ") + socket.string() + ": " + std::strerror(errno));
  return std::unique_ptr<SingleInstanceGuard>(new SingleInstanceGuard(server.release(), socket, std::move(on_second)));
}

SingleInstanceGuard::SingleInstanceGuard(int fd, std::filesystem::path socket, Callback on_second)
    : fd_(fd), socket_(std::move(socket)), on_second_(std::move(on_second)) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { accept_loop(); });
}

SingleInstanceGuard::~SingleInstanceGuard() {
  stopping_ = true;
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  for (int f : wake_)
    if (f >= 0) ::close(f);
  ::unlink(socket_.c_str());
}

void SingleInstanceGuard::accept_loop() {
  while (!stopping_) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, wake_[0] >= 0 ? 2 : 1, -1) < 0 && errno == EINTR) continue;
    if (stopping_ || (p[0].revents & (POLLERR | POLLHUP | POLLNVAL))) return;
    platform::ScopedFd conn(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) continue;
    std::string data;
    char buffer[4096];
    timeval limit{5, 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    while (data.size() <= kMaxMessage) {
      auto n = ::recv(conn.get(), buffer, sizeof(buffer), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    auto message = nlohmann::json::parse(data, nullptr, false);
    SecondLaunch launch;
    if (message.is_object() && message.value("argv", nlohmann::json()).is_array() &&
        message.value("cwd", nlohmann::json()).is_string()) {
      for (const auto& a : message["argv"])
        if (a.is_string()) launch.argv.push_back(a.get<std::string>());
      launch.cwd = message["cwd"].get<std::string>();
      on_second_(std::move(launch));
    } else {
      HV_WARN(kTarget, "unreadable message from a second launch", {"err", "not a launch record"});
    }
  }
}

}  // namespace shell
