// Named pipes on Unix domain sockets (see socket_named_pipes.hpp).
#include "platform/socket_named_pipes.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/use_awaitable.hpp>

#include "linux/socket_paths.hpp"
#include "pipes/suspend.hpp"
#include "platform/host_process_ids.hpp"
#include "platform/scoped_handle.hpp"

namespace platform {

namespace {

using pipes_detail::Completion;
using pipes_detail::suspend;
using Protocol = asio::local::stream_protocol;

// The Windows number of an errno of the socket calls.
Dword win32_from_errno(int e) {
  switch (e) {
    case EPIPE: return pipe::kErrorNoData;
    case ECONNRESET: return pipe::kWsaEConnReset;
    case ECONNABORTED: return pipe::kWsaEConnAborted;
    case ENOTCONN: return pipe::kErrorPipeNotConnected;
    // A missing socket file and one that nobody listens on mean the same to a client: there is no
    // such pipe.
    case ENOENT:
    case ECONNREFUSED: return kErrorFileNotFound;
    case EACCES:
    case EPERM: return kErrorAccessDenied;
    // A nonblocking connect to a Unix socket fails with EAGAIN when the listener's backlog is
    // full, which a client sees as a busy pipe.
    case EAGAIN: return pipe::kErrorPipeBusy;
    case ENAMETOOLONG: return kErrorBadPathname;
    case ENOMEM:
    case ENOBUFS: return kErrorNotEnoughMemory;
    case ECANCELED: return pipe::kErrorOperationAborted;
    case EBADF: return kErrorInvalidHandle;
    default: return kErrorGenFailure;
  }
}

// The asio codes are compared before the number is looked at: eof belongs to a category of asio's
// own, so its value would be misread as an errno.
Dword win32_from(const std::error_code& ec) {
  if (ec == asio::error::eof) return pipe::kErrorBrokenPipe;
  if (ec == asio::error::operation_aborted) return pipe::kErrorOperationAborted;
  return win32_from_errno(ec.value());
}

sockaddr_un socket_address(const std::filesystem::path& file) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The structure starts zeroed and the copy stops one byte short of the array, so the path keeps
  // its NUL. pipe_files swaps a long name for its hash to make it fit.
  std::strncpy(addr.sun_path, file.c_str(), sizeof(addr.sun_path) - 1);
  return addr;
}

// The peer's process id on the machine.
std::optional<Dword> peer_pid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel reports pid 0 for a peer that this pid namespace cannot see; that gives no id
  // instead of a false one.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return std::nullopt;
  return process_id_of_host(cred.pid);
}

// The two fields are independent: a connection taken from the ready queue carries
// kErrorPipeConnected together with a valid descriptor. connect() therefore judges by fd, where -1
// means that no connection came.
struct AcceptResult {
  Dword code = 0;
  int fd = -1;
};

// The id lets a cancellation find its own waiter after the queue has shifted, or notice that it
// has been served already.
struct AcceptWaiter {
  std::uint64_t id;
  Completion<AcceptResult> done;
};

struct PipeRegistry;

// The bound socket of one pipe name and the connections it accepts. Only
// touched under the registry's mutex.
struct Listener : std::enable_shared_from_this<Listener> {
  // Registry and listener own each other while the name is in use; the cycle ends when the last
  // server end erases the map entry.
  std::shared_ptr<PipeRegistry> registry;
  std::string key;
  socket_pipes::PipeFiles files;
  ScopedFd lock_fd;
  std::optional<Protocol::acceptor> acceptor;
  // Set by the call that opened the name; later create calls are measured against it, and their
  // own value does not change it.
  Dword max_instances = 1;
  // Counts the living SocketServerPipe objects, connected or not. The destructor that brings it to
  // 0 closes the listener.
  std::size_t instances = 0;
  // True from async_accept until its handler runs, so at most one accept is outstanding however
  // many waiters queue up.
  bool accepting = false;
  std::deque<AcceptWaiter> waiters;
  std::deque<ScopedFd> ready;  // accepted while nobody waited
  std::uint64_t next_id = 1;

  void start_accept();
  void on_accept(std::error_code ec, int fd);
  void close();
};

struct PipeRegistry {
  std::mutex mutex;
  std::filesystem::path folder;
  std::map<std::string, std::shared_ptr<Listener>> listeners;
};

// Accepts on demand: without a waiter nothing is started and new clients stay in the kernel's
// backlog. The caller holds the registry's mutex.
void Listener::start_accept() {
  if (accepting || waiters.empty() || !acceptor) return;
  accepting = true;
  // The handler owns a reference, so the listener outlives a close() that happens during the
  // accept. asio does not run the handler inside async_accept, so locking the mutex there cannot
  // meet the caller's own hold of it.
  acceptor->async_accept([self = shared_from_this()](std::error_code ec, Protocol::socket s) {
    // The accepted socket is tied to the acceptor's executor; as a bare descriptor it can be
    // attached to the executor of whichever instance receives it.
    int fd = ec ? -1 : s.release();
    std::lock_guard lock(self->registry->mutex);
    self->on_accept(ec, fd);
  });
}

void Listener::on_accept(std::error_code ec, int fd) {
  // Cleared before anything else, or the start_accept() at the end would return without arming the
  // next accept.
  accepting = false;
  if (!acceptor) {  // closed meanwhile
    ScopedFd{fd}.reset();
    return;
  }
  if (ec) {
    // A real error ends just the first waiter; the others get a new accept below. An aborted
    // accept ends none.
    if (ec != asio::error::operation_aborted && !waiters.empty()) {
      auto w = std::move(waiters.front());
      waiters.pop_front();
      w.done(AcceptResult{win32_from(ec), -1});
    }
  } else if (!waiters.empty()) {
    auto w = std::move(waiters.front());
    waiters.pop_front();
    w.done(AcceptResult{0, fd});
  } else {
    // The waiter this accept was started for may have been cancelled meanwhile. The client is
    // connected already, so it is kept for the next connect().
    ready.emplace_back(fd);
  }
  start_accept();
}

void Listener::close() {
  // Closing the acceptor aborts a pending accept; the emptied optional is how on_accept later
  // recognises that case.
  if (acceptor) {
    std::error_code ignored;
    acceptor->close(ignored);
    acceptor.reset();
  }
  ready.clear();
  ::unlink(files.socket.c_str());
  // Both names are removed while the lock is still held. Were it released first, another process
  // could take the name and lose its new files to these unlinks.
  if (lock_fd) {
    ::unlink(files.lock.c_str());
    lock_fd.reset();
  }
}

// Takes the name: the lock file, held for the listener's life, says that a
// live process owns it. Retries when the file it locked was replaced.
Dword lock_name(const socket_pipes::PipeFiles& files, ScopedFd& lock_fd) {
  for (;;) {
    // Close-on-exec matters here: a flock belongs to the open file, so a child that inherited the
    // descriptor would keep the name taken after this process lets go.
    ScopedFd fd(::open(files.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) return win32_from_errno(errno);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
      return errno == EWOULDBLOCK ? kErrorAccessDenied : win32_from_errno(errno);
    struct stat held {
    }, linked{};
    // The lock is on the inode, not on the path. If the former owner unlinked the file between the
    // open and the flock, this is a lock on a nameless file while another process can create and
    // lock a new one; comparing inode and device detects that, and the loop opens the path again.
    if (::fstat(fd.get(), &held) == 0 && ::stat(files.lock.c_str(), &linked) == 0 && held.st_ino == linked.st_ino &&
        held.st_dev == linked.st_dev) {
      lock_fd = std::move(fd);
      return 0;
    }
  }
}

// Runs under the registry's mutex, so two threads cannot open one name at once. The lock comes
// before the unlink and the bind, since it is the proof that no live process uses the socket file.
OsResult<std::shared_ptr<Listener>> open_listener(const std::shared_ptr<PipeRegistry>& registry,
                                                  const std::string& name, Dword max_instances,
                                                  const asio::any_io_executor& ex) {
  std::error_code fs_error;
  // An error is not looked at here: without a usable folder, opening the lock file fails and
  // reports it.
  std::filesystem::create_directories(registry->folder, fs_error);
  ::chmod(registry->folder.c_str(), 0700);
  auto listener = std::make_shared<Listener>();
  listener->registry = registry;
  listener->key = name;
  listener->files = socket_pipes::pipe_files(registry->folder, name);
  listener->max_instances = max_instances;
  // Returns without close(), which would unlink the socket file of the process that holds the
  // name.
  if (Dword code = lock_name(listener->files, listener->lock_fd); code != 0) return os_fail(code);
  // The owner is gone: whatever socket file it left is stale.
  ::unlink(listener->files.socket.c_str());
  ScopedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto fail = [&](int e) -> OsResult<std::shared_ptr<Listener>> {
    Dword code = win32_from_errno(e);
    listener->close();
    return os_fail(code);
  };
  if (fd.get() < 0) return fail(errno);
  auto addr = socket_address(listener->files.socket);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(errno);
  // The backlog lets clients connect before an instance accepts them.
  if (::listen(fd.get(), static_cast<int>(max_instances)) != 0) return fail(errno);
  std::error_code ec;
  // The acceptor runs on the executor of the create call that opened the name; each instance keeps
  // its own for its connection.
  auto& acceptor = listener->acceptor.emplace(ex);
  acceptor.assign(Protocol(), fd.release(), ec);
  if (ec) return fail(ec.value());
  return listener;
}

// Reads and writes of a connected socket, shared by both kinds of end.
// Received bytes go through the end's buffer, filled by as much as the socket
// holds: frames that came together are read without further system calls,
// and a call that is cancelled takes nothing. An empty buffer is refilled by
// the driver's own read, which tries the socket first and waits for
// readiness only when it has nothing. A write is tried at once, since the
// socket nearly always has room; the driver takes over when it has none.
class SocketIo {
 protected:
  asio::awaitable<PipeIo> read_from(Protocol::socket& s, std::span<std::byte> buffer) {
    if (buffer.empty()) co_return PipeIo{0, 0};
    for (;;) {
      // If 12 bytes arrive together, a read of 4 returns 4 and moves begin_ to 4; a following read
      // of 16 gets the other 8 without touching the socket.
      if (begin_ < end_) {
        std::size_t n = std::min(buffer.size(), end_ - begin_);
        std::memcpy(buffer.data(), inbound_.data() + begin_, n);
        begin_ += n;
        co_return PipeIo{0, n};
      }
      begin_ = end_ = 0;
      auto [ec, n] = co_await s.async_read_some(asio::buffer(inbound_.data(), inbound_.size()),
                                                asio::experimental::as_tuple(asio::use_awaitable));
      end_ = n;
      // No bytes means end of stream or failure. Otherwise the loop goes round once more and
      // copies out of the buffer just filled.
      if (n == 0) co_return PipeIo{ec ? win32_from(ec) : pipe::kErrorBrokenPipe, 0};
    }
  }

  static asio::awaitable<PipeIo> write_to(Protocol::socket& s, std::span<const std::byte> data) {
    if (data.empty()) co_return PipeIo{0, 0};
    for (;;) {
      // MSG_DONTWAIT makes this one call nonblocking whatever the descriptor's mode, and
      // MSG_NOSIGNAL turns a closed peer into EPIPE. The count may be less than the data; the
      // caller sends the rest.
      ssize_t n = ::send(s.native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) co_return PipeIo{0, static_cast<std::size_t>(n)};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return PipeIo{win32_from_errno(errno), 0};
      auto [ec, taken] = co_await s.async_write_some(asio::buffer(data.data(), data.size()),
                                                     asio::experimental::as_tuple(asio::use_awaitable));
      if (taken > 0) co_return PipeIo{0, taken};
      co_return PipeIo{ec == asio::error::eof ? pipe::kErrorNoData : win32_from(ec), 0};
    }
  }

  // CancelIoEx: ends the calls pending on the socket.
  static void cancel_waits(Protocol::socket& s) {
    std::error_code ignored;
    s.cancel(ignored);
  }

 private:
  // Unread bytes lie in [begin_, end_), with begin_ <= end_ <= 65536. Nothing guards these
  // members, so an end can have one read in progress at a time.
  std::vector<std::byte> inbound_ = std::vector<std::byte>(65536);
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Without socket_ the instance is waiting for a client or, with cut_ set, disconnected. The
// instances of one name share a listener, and clients go to their connect() calls in the order
// these were queued.
class SocketServerPipe : public ServerPipe, SocketIo {
 public:
  SocketServerPipe(std::shared_ptr<Listener> listener, asio::any_io_executor ex)
      : listener_(std::move(listener)), ex_(std::move(ex)) {}

  ~SocketServerPipe() override {
    socket_.reset();
    auto registry = listener_->registry;
    std::lock_guard lock(registry->mutex);
    // With two instances, the first destructor takes the count from 2 to 1 and leaves the name
    // open; the second reaches 0, closes the listener and frees the name.
    if (--listener_->instances == 0) {
      listener_->close();
      auto it = registry->listeners.find(listener_->key);
      if (it != registry->listeners.end() && it->second == listener_) registry->listeners.erase(it);
    }
  }

  asio::awaitable<PipeIo> read(std::span<std::byte> buffer) override {
    if (!socket_) co_return PipeIo{cut_ ? pipe::kErrorPipeNotConnected : pipe::kErrorPipeListening, 0};
    co_return co_await read_from(*socket_, buffer);
  }
  asio::awaitable<PipeIo> write(std::span<const std::byte> data) override {
    if (!socket_) co_return PipeIo{cut_ ? pipe::kErrorPipeNotConnected : pipe::kErrorPipeListening, 0};
    co_return co_await write_to(*socket_, data);
  }

  asio::awaitable<Dword> connect() override {
    if (socket_) co_return peer_closed() ? pipe::kErrorNoData : pipe::kErrorPipeConnected;
    // Named before the co_await: g++ 12 destroys a temporary lambda of a
    // co_await expression twice.
    auto wait_for_client = [listener = listener_](Completion<AcceptResult> done, asio::cancellation_slot slot) mutable {
      auto l = std::move(listener);  // the capture may go with the initiation once it completes
      std::lock_guard lock(l->registry->mutex);
      // This client was there before the call, hence kErrorPipeConnected, which comes with a
      // usable connection.
      if (!l->ready.empty()) {
        int fd = l->ready.front().release();
        l->ready.pop_front();
        return done(AcceptResult{pipe::kErrorPipeConnected, fd});
      }
      auto id = l->next_id++;
      if (slot.is_connected()) {
        std::weak_ptr<Listener> weak = l;
        // The handler holds a weak reference and an id, so it neither keeps the listener alive nor
        // disturbs a waiter queued later. The accept itself goes on, and its client is given to
        // another waiter or to ready.
        slot.assign([weak, id](asio::cancellation_type) {
          auto listener = weak.lock();
          if (!listener) return;
          std::lock_guard inner(listener->registry->mutex);
          auto& ws = listener->waiters;
          for (auto it = ws.begin(); it != ws.end(); ++it) {
            if (it->id != id) continue;
            auto w = std::move(*it);
            ws.erase(it);
            w.done(AcceptResult{pipe::kErrorOperationAborted, -1});
            return;
          }
        });
      }
      // Queued before start_accept(), which does nothing while no one waits.
      l->waiters.push_back({id, std::move(done)});
      l->start_accept();
    };
    AcceptResult r = co_await suspend<AcceptResult>(std::move(wait_for_client));
    if (r.fd < 0) co_return r.code;
    std::error_code ec;
    socket_.emplace(ex_);
    socket_->assign(Protocol(), r.fd, ec);
    if (ec) {
      socket_.reset();
      co_return win32_from(ec);
    }
    cut_ = false;
    // The socket stays attached in this case, so disconnect() has to come before a connect() that
    // can take the next client.
    if (peer_closed()) co_return pipe::kErrorNoData;
    co_return r.code;
  }

  void cancel_io() override {
    // Reaches reads and writes on the connection; a connect() still waiting for a client is ended
    // through its cancellation slot.
    if (socket_) cancel_waits(*socket_);
  }

  // Data written to a socket stays in the client's queue when the server end
  // goes: there is nothing to wait for.
  asio::awaitable<Dword> flush_file_buffers() override { co_return socket_ ? 0 : pipe::kErrorPipeNotConnected; }

  OsResult<void> disconnect() override {
    if (socket_) {
      std::error_code ignored;
      // The shutdown ends the connection itself, so the client sees it even if another descriptor
      // still refers to the socket.
      socket_->shutdown(Protocol::socket::shutdown_both, ignored);
      socket_->close(ignored);
      socket_.reset();
    }
    cut_ = true;
    return {};
  }

  OsResult<Dword> client_process_id() override {
    if (!socket_) return os_fail(pipe::kErrorPipeNotConnected);
    auto pid = peer_pid(socket_->native_handle());
    if (!pid) return os_fail(kErrorNotFound);
    return static_cast<Dword>(*pid);
  }

 private:
  // A client that connected and has closed already: nothing to read, end of stream.
  bool peer_closed() {
    if (!socket_) return false;
    char byte;
    // Peeking leaves the byte for the next read. A result of 0 is end of stream, 1 means data is
    // left even if the client has gone, and -1 is usually an open connection with nothing to read.
    ssize_t n = ::recv(socket_->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0;
  }

  std::shared_ptr<Listener> listener_;
  asio::any_io_executor ex_;
  std::optional<Protocol::socket> socket_;
  bool cut_ = false;
};

class SocketClientPipe : public ClientPipe, SocketIo {
 public:
  explicit SocketClientPipe(Protocol::socket s) : socket_(std::move(s)) {}

  asio::awaitable<PipeIo> read(std::span<std::byte> buffer) override { return read_from(socket_, buffer); }
  asio::awaitable<PipeIo> write(std::span<const std::byte> data) override { return write_to(socket_, data); }
  void cancel_io() override { cancel_waits(socket_); }

  OsResult<Dword> server_process_id() override {
    // On a client's socket the kernel gives the credentials recorded when the server called
    // listen().
    auto pid = peer_pid(socket_.native_handle());
    if (!pid) return os_fail(kErrorNotFound);
    return static_cast<Dword>(*pid);
  }

 private:
  Protocol::socket socket_;
};

class SocketNamedPipes : public NamedPipes {
 public:
  explicit SocketNamedPipes(std::filesystem::path folder) : registry_(std::make_shared<PipeRegistry>()) {
    registry_->folder = std::move(folder);
    // A write to a closed socket must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
  }

  OsResult<std::unique_ptr<ServerPipe>> create_named_pipe(std::u16string_view path, const NamedPipeSettings& settings,
                                                          const asio::any_io_executor& ex) override {
    auto name = socket_pipes::pipe_name_of(path);
    if (!name) return os_fail(kErrorInvalidName);
    if (settings.max_instances < 1 || settings.max_instances > pipe::kUnlimitedInstances)
      return os_fail(kErrorInvalidParameter);
    // Held from the lookup to the count, so two calls cannot both take the last free instance.
    std::lock_guard lock(registry_->mutex);
    auto it = registry_->listeners.find(*name);
    std::shared_ptr<Listener> listener;
    if (it != registry_->listeners.end()) {
      listener = it->second;
      if (settings.open_mode & pipe::kFlagFirstPipeInstance) return os_fail(kErrorAccessDenied);
      if (listener->instances >= listener->max_instances) return os_fail(pipe::kErrorPipeBusy);
    } else {
      auto opened = open_listener(registry_, *name, settings.max_instances, ex);
      if (!opened) return std::unexpected(opened.error());
      listener = *opened;
      registry_->listeners.emplace(*name, listener);
    }
    ++listener->instances;
    return std::make_unique<SocketServerPipe>(std::move(listener), ex);
  }

  OsResult<std::unique_ptr<ClientPipe>> create_file(std::u16string_view path, Dword, Dword, Dword creation_disposition,
                                                    Dword, const asio::any_io_executor& ex) override {
    if (creation_disposition != pipe::kOpenExisting) return os_fail(kErrorInvalidParameter);
    auto name = socket_pipes::pipe_name_of(path);
    if (!name) return os_fail(kErrorFileNotFound);
    auto files = socket_pipes::pipe_files(registry_->folder, *name);
    // Nonblocking, so that a full backlog is reported at once instead of holding up the calling
    // thread.
    ScopedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return os_fail(win32_from_errno(errno));
    auto addr = socket_address(files.socket);
    // This succeeds as soon as the backlog takes the connection, which may be before a server end
    // calls connect().
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return os_fail(win32_from_errno(errno));
    Protocol::socket s(ex);
    std::error_code ec;
    s.assign(Protocol(), fd.release(), ec);
    if (ec) return os_fail(win32_from(ec));
    return std::make_unique<SocketClientPipe>(std::move(s));
  }

 private:
  // Shared with the listeners, so server ends keep working after this object is gone.
  std::shared_ptr<PipeRegistry> registry_;
};

}  // namespace

std::shared_ptr<NamedPipes> make_socket_named_pipes(std::filesystem::path folder) {
  return std::make_shared<SocketNamedPipes>(std::move(folder));
}

}  // namespace platform
