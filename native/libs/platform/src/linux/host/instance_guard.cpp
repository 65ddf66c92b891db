/*
 * Makes one process per folder the running instance and passes the messages of later launches to
 * it over a Unix socket. A launch takes the startup lock and then tries the instance lock: the
 * winner listens and gets a guard, a loser sends its message and gets a null pointer. The guard's
 * thread accepts connections and gives the messages to the callback until the destructor wakes and
 * joins it. Start and shutdown both go through the startup lock, so launches do not meet a
 * half-made or half-removed instance.
 */
#include "platform/instance_guard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "base/report.hpp"
#include "platform/scoped_handle.hpp"

namespace platform {
namespace {

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr const char* kStartupLock = "startup.lock";
constexpr const char* kInstanceLock = "instance.lock";
constexpr const char* kSocket = "instance.sock";

using Failure = std::unexpected<std::string>;

// Reads errno at the time of the call, so it must still hold the error of the failed system call.
Failure io_fail(const std::string& what) {
  return Failure(what + ": " + std::generic_category().message(errno));  // strerror's text, thread-safe
}

template <class T>
using Result = std::expected<T, std::string>;

// The socket's address through the folder's descriptor: short whatever the
// folder's own path, and the folder is the one whose owner and mode were
// checked.
sockaddr_un socket_address(int folder) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  auto s = "/proc/self/fd/" + std::to_string(folder) + "/" + kSocket;
  // The text always fits: 14 characters of prefix, at most 10 digits, a slash, 13 characters of
  // socket name and the final zero make 39 bytes, and sun_path has 108. The address works only
  // while `folder` stays open in this process.
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

bool write_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return; without it SIGPIPE would by default end the process.
    auto n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A send timeout set on the socket arrives here as EAGAIN and counts as failure.
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// The folder, made 0700 when missing; refused unless it is a real folder of
// this user that nobody else can write.
Result<ScopedFd> open_private_folder(const std::filesystem::path& folder) {
  if (!folder.is_absolute()) return Failure("no private runtime folder for the instance guard: " + folder.string());
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  // An existing entry is no error yet; the checks below decide whether it will do. A failure to
  // make the parents shows up here too, as mkdir then fails.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return io_fail("cannot make " + folder.string());
  // O_NOFOLLOW refuses a link as the last part of the path. Owner and mode are then read from the
  // descriptor, so a later swap of the path cannot change what was checked.
  ScopedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR)
      return Failure("the instance folder " + folder.string() + " is a link or not a folder");
    return io_fail("cannot open " + folder.string());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return io_fail("cannot read " + folder.string());
  if (st.st_uid != ::geteuid()) return Failure("the instance folder " + folder.string() + " belongs to another user");
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return Failure("the instance folder " + folder.string() + " can be written by others");
  return fd;
}

// The lock files are never deleted. If they were, one launch could hold the lock on the removed
// file while another locks a new file of the same name.
Result<ScopedFd> open_lock(int folder, const char* name) {
  ScopedFd fd(::openat(folder, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return io_fail(std::string("cannot open the lock ") + name);
  return fd;
}

// flock(2) with EINTR retried; false when `nonblocking` and it is held.
Result<bool> lock(int fd, bool nonblocking) {
  // The lock belongs to the open file, so the kernel drops it when the descriptor closes, even
  // after a crash. No stale lock needs clearing.
  for (;;) {
    if (::flock(fd, LOCK_EX | (nonblocking ? LOCK_NB : 0)) == 0) return true;
    if (errno == EINTR) continue;
    if (nonblocking && errno == EWOULDBLOCK) return false;
    return io_fail("cannot lock");
  }
}

// Success means that the socket took the bytes, not that the callback has run; no answer is
// awaited. Closing `client` on return marks the end of the message for the receiver.
Result<void> hand_over(const sockaddr_un& addr, const std::string& message) {
  ScopedFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!client) return io_fail("cannot make a socket");
  // A first instance that stopped reading cannot hold this launch forever.
  timeval limit{5, 0};
  ::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  // The send timeout also bounds this connect when the listener's queue is full.
  if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
    return io_fail("the running instance does not answer");
  if (!write_all(client.get(), message)) return Failure("cannot hand the launch to the running instance");
  return {};
}

// Call it only with the startup and instance locks held; otherwise the unlink could take the name
// away from a live instance.
Result<ScopedFd> listen_on(int folder, const sockaddr_un& addr) {
  // A socket left by an instance that ended without cleaning up goes: the
  // lock says no instance runs.
  ::unlinkat(folder, kSocket, 0);
  ScopedFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!server) return io_fail("cannot make a socket");
  if (::bind(server.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(server.get(), 16) != 0)
    return io_fail(std::string("cannot listen on ") + kSocket);
  return server;
}

}  // namespace

struct InstanceGuard::State {
  State(ScopedFd folder, ScopedFd instance_lock, ScopedFd listener, ScopedFd wake_read, ScopedFd wake_write,
        OnMessage on_message)
      : folder_(std::move(folder)),
        instance_lock_(std::move(instance_lock)),
        listener_(std::move(listener)),
        wake_read_(std::move(wake_read)),
        wake_write_(std::move(wake_write)),
        on_message_(std::move(on_message)) {
    // Started in the constructor's body, when all members, `stopping_` included, are initialised.
    // The thread keeps `this`, so a State must stay at its address, which the unique_ptr ensures.
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~State();
  void accept_loop();

  ScopedFd folder_;
  ScopedFd instance_lock_;
  ScopedFd listener_;
  ScopedFd wake_read_;
  ScopedFd wake_write_;
  OnMessage on_message_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

std::expected<std::unique_ptr<InstanceGuard>, std::string> InstanceGuard::acquire(const std::filesystem::path& folder,
                                                                                  const std::string& message,
                                                                                  OnMessage on_message) {
  ScopedFd dir = HV_TRY(open_private_folder(folder));
  const sockaddr_un addr = socket_address(dir.get());
  // Held while this launch decides; released on every return.
  ScopedFd startup = HV_TRY(open_lock(dir.get(), kStartupLock));
  // Waits for another launch or a shutdown to finish. Once it is held, whoever owns the instance
  // lock has already got its socket listening, so the hand-over has something to connect to.
  HV_TRY_VOID(lock(startup.get(), false));
  ScopedFd instance = HV_TRY(open_lock(dir.get(), kInstanceLock));
  // Must not block: the running instance keeps this lock for its whole life, and "held" is the
  // answer that leads to the hand-over.
  if (!HV_TRY(lock(instance.get(), true))) {
    HV_TRY_VOID(hand_over(addr, message));
    return std::unique_ptr<InstanceGuard>();
  }
  ScopedFd listener = HV_TRY(listen_on(dir.get(), addr));
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return io_fail("cannot make a pipe");
  // `startup` is not moved into the guard, so the next launch may decide as soon as this returns,
  // when the socket already listens.
  return std::unique_ptr<InstanceGuard>(
      new InstanceGuard(std::make_unique<State>(std::move(dir), std::move(instance), std::move(listener),
                                                ScopedFd(wake[0]), ScopedFd(wake[1]), std::move(on_message))));
}

InstanceGuard::InstanceGuard(std::unique_ptr<State> state) : state_(std::move(state)) {}

InstanceGuard::~InstanceGuard() = default;

InstanceGuard::State::~State() {
  // Set before the byte is written, so the thread sees it once poll wakes. The join waits for a
  // callback still running; therefore the guard must not be destroyed from inside the callback, as
  // a thread cannot join itself.
  stopping_ = true;
  (void)!::write(wake_write_.get(), "x", 1);
  if (thread_.joinable()) thread_.join();
  // A launch deciding now finishes its hand-over first; the next one finds
  // the lock free and starts.
  auto startup = open_lock(folder_.get(), kStartupLock);
  if (startup) (void)lock(startup->get(), false);
  ::unlinkat(folder_.get(), kSocket, 0);
  // The instance lock goes last. While it is held no successor can have bound a new socket, so the
  // unlink above removes only this instance's name.
  listener_.reset();
  instance_lock_.reset();
}

// Serves one connection at a time and calls the callback on this thread, so a slow callback delays
// the launches queued behind it.
void InstanceGuard::State::accept_loop() {
  while (!stopping_) {
    // Poll waits without a timeout; the pipe is what lets the destructor end the wait when no
    // launch connects.
    pollfd p[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno == EINTR) continue;
    if (stopping_ || (p[0].revents & (POLLERR | POLLHUP | POLLNVAL))) return;
    ScopedFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    std::string data;
    char buffer[4096];
    timeval limit{5, 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    // The client's close makes recv return 0 and ends the message. An error or five seconds of
    // silence ends it as well, and what has arrived is still passed on, possibly an empty string.
    // The size is tested before each read, so a message can reach 1,048,576 + 4,096 bytes.
    while (data.size() <= kMaxMessage) {
      auto n = ::recv(conn.get(), buffer, sizeof(buffer), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    on_message_(std::move(data));
  }
}

}  // namespace platform
