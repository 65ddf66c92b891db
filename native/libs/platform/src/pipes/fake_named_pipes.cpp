// The in-process pipe facility. One mutex guards the whole fake; waits park
// a completion, and a completion due while the mutex is held runs once it has
// been released (a completion posts into its coroutine's context, and nothing
// of a context may be waited on with the fake's mutex held).
#include "platform/fake_named_pipes.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "pipes/suspend.hpp"
#include "platform/utf16.hpp"

namespace platform {

namespace {

using pipes_detail::Completion;
using pipes_detail::suspend;

constexpr std::size_t kDefaultBufferSize = 4096;

// Folds ASCII letters alone; the bytes of other characters in WTF-8 lie outside A to Z and pass
// through unchanged.
std::string fold_case(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool in_pipe_namespace(const std::string& path_utf8) {
  // The length is tested first, so a path shorter than the prefix is refused before the
  // comparison.
  return path_utf8.size() >= pipe::kPathPrefix.size() &&
         fold_case(path_utf8.substr(0, pipe::kPathPrefix.size())) == fold_case(std::string(pipe::kPathPrefix));
}

// A parked read, write or flush. The spans point into the caller's memory and are not copied when
// the waiter is queued, so that memory must stay valid until done is called. A flush leaves both
// spans empty.
struct IoWaiter {
  std::uint64_t id;
  Completion<PipeIo> done;
  std::span<std::byte> read_buffer;
  std::span<const std::byte> write_data;
};

// The bytes going one way, and the reads and writes waiting on them.
struct Direction {
  std::deque<std::byte> data;
  // The limit for queued bytes. A writer waits while data is full and may be completed with a part
  // of its bytes when the room is short.
  std::size_t capacity = kDefaultBufferSize;
  std::deque<IoWaiter> readers;
  std::deque<IoWaiter> writers;
};

// One client connection of an instance.
struct Link {
  Direction to_server;
  Direction to_client;
  std::deque<IoWaiter> flushes;  // FlushFileBuffers of the server, until to_client drains
  // Closing and cutting differ: after a close the other side can still read what was queued, while
  // a cut drops the bytes of both directions and fails later calls on the link.
  bool client_open = true;
  bool server_open = true;
  bool cut = false;  // DisconnectNamedPipe
  // Copied when the client connects, so later changes of the fake's ids do not alter an existing
  // connection.
  std::optional<Dword> client_pid;
  Dword server_pid = 0;
};

struct Instance;

struct PipeEntry {
  // The spelling used by the call that created the pipe, kept for the journal; lookups use the
  // folded form, which is the map's key.
  std::string path;
  Dword max_instances = 1;
  // Not owned: each pointer belongs to a FakeServerPipe, whose destructor removes it under the
  // mutex before the instance is freed.
  std::vector<Instance*> instances;  // in creation order
};

struct ConnectWaiter {
  std::uint64_t id;
  Completion<Dword> done;
};

struct Instance {
  std::shared_ptr<PipeEntry> pipe;
  // True from creation, so a client can connect before the server calls connect(). A connection or
  // a disconnect clears it, and a connect() that starts to wait sets it again.
  bool listening = true;  // a client may connect
  std::shared_ptr<Link> link;
  std::optional<ConnectWaiter> connect_waiter;
  Dword server_pid = 0;
  // Sizes as the server sees them: in_size becomes the capacity of to_server and out_size that of
  // to_client.
  std::size_t in_size = kDefaultBufferSize;
  std::size_t out_size = kDefaultBufferSize;
};

// A planned failure. after is the number of matching calls let through first, remaining the number
// that then fail; a negative remaining is not counted down and lasts until the faults are cleared.
struct Fault {
  std::string operation;
  Dword code;
  int remaining;
  int after;
};

// The completions due under the current thread's hold of the mutex.
thread_local std::vector<std::move_only_function<void()>>* t_due = nullptr;

// Holds the fake's mutex; the completions due meanwhile run after release.
class Locked {
 public:
  // Members are initialised in the order of their declaration, so t_due is switched once the lock
  // is held. The former pointer is kept because holds of different fakes may nest on one thread.
  explicit Locked(std::mutex& mutex) : lock_(mutex), outer_(std::exchange(t_due, &due_)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  ~Locked() {
    // The pointer goes back before the completions run, so one that finishes further work does not
    // append to the list being walked. As the mutex is free by then, a completion may call into
    // the fake again.
    t_due = outer_;
    lock_.unlock();
    for (auto& complete : due_) complete();
  }

 private:
  std::vector<std::move_only_function<void()>> due_;
  std::unique_lock<std::mutex> lock_;
  std::vector<std::move_only_function<void()>>* outer_;
};

// A completion that, called under the mutex, runs once it is released.
template <class R>
Completion<R> after_release(Completion<R> done) {
  return [done = std::move(done)](R result) mutable {
    // The test is made when the completion is called, not when it is wrapped: with no hold on this
    // thread it runs directly, otherwise it joins the list of the innermost Locked.
    if (!t_due) return done(std::move(result));
    t_due->push_back([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
  };
}

// A request of 0 gives 4096 bytes; another value is taken as it is, even 1.
std::size_t buffer_size(Dword requested) { return requested == 0 ? kDefaultBufferSize : requested; }

void fail_all(std::deque<IoWaiter>& waiters, Dword code);

// Moves what fits between waiting readers and writers of one direction.
void settle(Direction& d) {
  // Reading makes room for writers and writing gives readers data, so both are repeated until a
  // pass moves nothing. With capacity 4, an empty queue, a reader of 10 and a writer of 6, the
  // first pass queues 4 bytes and completes the writer with 4, the second hands these 4 to the
  // reader, and the third ends the loop.
  for (;;) {
    bool moved = false;
    while (!d.readers.empty() && !d.data.empty()) {
      IoWaiter w = std::move(d.readers.front());
      d.readers.pop_front();
      std::size_t n = std::min(w.read_buffer.size(), d.data.size());
      // The bytes reach the caller's buffer under the mutex, before the completion that announces
      // them can run.
      std::copy_n(d.data.begin(), n, w.read_buffer.begin());
      d.data.erase(d.data.begin(), d.data.begin() + static_cast<std::ptrdiff_t>(n));
      w.done(PipeIo{0, n});
      moved = true;
    }
    while (!d.writers.empty() && d.data.size() < d.capacity) {
      IoWaiter w = std::move(d.writers.front());
      d.writers.pop_front();
      // The loop condition guarantees room for at least one byte, so a write is never completed
      // with 0 bytes here.
      std::size_t n = std::min(w.write_data.size(), d.capacity - d.data.size());
      d.data.insert(d.data.end(), w.write_data.begin(), w.write_data.begin() + static_cast<std::ptrdiff_t>(n));
      w.done(PipeIo{0, n});
      moved = true;
    }
    if (!moved) return;
  }
}

void fail_all(std::deque<IoWaiter>& waiters, Dword code) {
  // The queue is emptied before the first completion is called, so nothing done there can change
  // the sequence being walked.
  auto taken = std::exchange(waiters, {});
  for (auto& w : taken) w.done(PipeIo{code, 0});
}

// Flushes end once the client has taken everything, or cannot take more.
void settle_flushes(Link& link) {
  if (link.flushes.empty()) return;
  // Code 0 makes this a success: once the client has gone or the link is cut, there is nothing
  // left to wait for.
  if (link.cut || !link.client_open) return fail_all(link.flushes, 0);
  if (link.to_client.data.empty()) fail_all(link.flushes, 0);
}

// Finds a waiter by id and completes it with the code. A late cancellation, whose waiter has been
// served already, finds nothing and changes nothing.
bool remove_waiter(std::deque<IoWaiter>& waiters, std::uint64_t id, Dword code) {
  for (auto it = waiters.begin(); it != waiters.end(); ++it) {
    if (it->id == id) {
      auto w = std::move(*it);
      waiters.erase(it);
      w.done(PipeIo{code, 0});
      return true;
    }
  }
  return false;
}

}  // namespace

// Shared by the fake and the pipe ends, so an end may outlive the FakeNamedPipes that made it. The
// mutex guards this and also the links, instances and entries reached from it.
struct FakeNamedPipes::State {
  mutable std::mutex mutex;
  Dword own_pid;
  std::optional<Dword> client_pid;
  Dword server_pid;
  std::map<std::string, std::shared_ptr<PipeEntry>> pipes;  // by folded path
  std::vector<Fault> faults;
  std::vector<Call> journal;
  // One sequence for reads, writes, flushes and connects of the whole fake, so an id is not used
  // again when a queue empties.
  std::uint64_t next_id = 1;

  // A fault's code for the next call of `operation`, if one applies.
  std::optional<Dword> take_fault(std::string_view operation) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->operation != operation || it->remaining == 0) continue;
      if (it->after > 0) {
        // A call let through stops the search, so a later fault for the same operation is not
        // reached by it. With remaining 2 and after 1, the first call passes, the second and third
        // fail, and the fault is then erased.
        --it->after;
        return std::nullopt;
      }
      Dword code = it->code;
      if (it->remaining > 0 && --it->remaining == 0) faults.erase(it);
      return code;
    }
    return std::nullopt;
  }

  // Called with the mutex held, which puts the journal in the order in which calls took effect.
  // Reads, writes and flushes leave no entry.
  void record(std::string operation, std::string path, Dword result) {
    journal.push_back({std::move(operation), std::move(path), result, std::chrono::steady_clock::now()});
  }

  // The pointer is good for as long as the caller holds the mutex; the last server end of the path
  // removes the entry.
  PipeEntry* find(const std::string& path) {
    auto it = pipes.find(fold_case(path));
    return it == pipes.end() ? nullptr : it->second.get();
  }
};

namespace {

using State = FakeNamedPipes::State;

// Reads and writes of one end of a link, shared by both kinds of end.
class LinkIo {
 public:
  // server_ picks the direction: a server end reads to_server and writes to_client, a client end
  // the reverse.
  LinkIo(std::shared_ptr<State> state, bool server) : state_(std::move(state)), server_(server) {}

  asio::awaitable<PipeIo> read(std::shared_ptr<Link> link, std::span<std::byte> buffer) {
    // The link is fixed at the time of the call. If the server disconnects afterwards, the
    // operation learns of it through cut and not by switching to the next client's link.
    return suspend<PipeIo>([state_ref = state_, link_ref = std::move(link), buffer, server = server_](
                               Completion<PipeIo> done, asio::cancellation_slot slot) mutable {
      done = after_release(std::move(done));
      // Locals: the captures may go with the initiation once it completes.
      auto state = state_ref;  // NOLINT(performance-unnecessary-copy-initialization): kept, as above
      auto link = link_ref;    // NOLINT(performance-unnecessary-copy-initialization)
      Locked lock(state->mutex);
      // Planned faults come before the checks of state, so they also apply to an end that has no
      // connection.
      if (auto f = state->take_fault("ReadFile")) return done(PipeIo{*f, 0});
      if (!link) return done(PipeIo{server ? pipe::kErrorPipeListening : pipe::kErrorPipeNotConnected, 0});
      if (link->cut) return done(PipeIo{pipe::kErrorPipeNotConnected, 0});
      Direction& d = server ? link->to_server : link->to_client;
      bool peer_open = server ? link->client_open : link->server_open;
      if (buffer.empty()) return done(PipeIo{0, 0});
      // Queued bytes outlast the peer: a broken pipe is reported once they have been read.
      if (d.data.empty() && !peer_open) return done(PipeIo{pipe::kErrorBrokenPipe, 0});
      // The slot is armed before the wait can complete: once the completion
      // is posted, this initiation (and its captures) may be gone.
      auto id = state->next_id++;
      if (slot.is_connected()) {
        std::weak_ptr<State> weak = state;
        std::weak_ptr<Link> weak_link = link;
        // Weak references keep a slot that lives on from holding the fake or the link. The id
        // makes the handler harmless after the read has completed.
        slot.assign([weak, weak_link, id, server](asio::cancellation_type) {
          auto st = weak.lock();
          auto l = weak_link.lock();
          if (!st || !l) return;
          Locked inner(st->mutex);
          remove_waiter(server ? l->to_server.readers : l->to_client.readers, id, pipe::kErrorOperationAborted);
        });
      }
      // The read joins the queue even if data is there, and settle() serves it from the front, so
      // earlier reads get their bytes first.
      d.readers.push_back({id, std::move(done), buffer, {}});
      settle(d);
      // A read by the client may have taken the last byte that a flush was waiting for.
      settle_flushes(*link);
    });
  }

  asio::awaitable<PipeIo> write(std::shared_ptr<Link> link, std::span<const std::byte> data) {
    return suspend<PipeIo>([state_ref = state_, link_ref = std::move(link), data, server = server_](
                               Completion<PipeIo> done, asio::cancellation_slot slot) mutable {
      done = after_release(std::move(done));
      auto state = state_ref;  // NOLINT(performance-unnecessary-copy-initialization): kept, as above
      auto link = link_ref;    // NOLINT(performance-unnecessary-copy-initialization)
      Locked lock(state->mutex);
      if (auto f = state->take_fault("WriteFile")) return done(PipeIo{*f, 0});
      if (!link) return done(PipeIo{server ? pipe::kErrorPipeListening : pipe::kErrorPipeNotConnected, 0});
      if (link->cut) return done(PipeIo{pipe::kErrorPipeNotConnected, 0});
      Direction& d = server ? link->to_client : link->to_server;
      bool peer_open = server ? link->client_open : link->server_open;
      // Tested before the empty write, so even zero bytes to a closed peer report kErrorNoData; an
      // empty read, in contrast, succeeds on a closed link.
      if (!peer_open) return done(PipeIo{pipe::kErrorNoData, 0});
      if (data.empty()) return done(PipeIo{0, 0});
      auto id = state->next_id++;
      if (slot.is_connected()) {
        std::weak_ptr<State> weak = state;
        std::weak_ptr<Link> weak_link = link;
        slot.assign([weak, weak_link, id, server](asio::cancellation_type) {
          auto st = weak.lock();
          auto l = weak_link.lock();
          if (!st || !l) return;
          Locked inner(st->mutex);
          remove_waiter(server ? l->to_client.writers : l->to_server.writers, id, pipe::kErrorOperationAborted);
        });
      }
      // The bytes stay in the caller's buffer until there is room for them.
      d.writers.push_back({id, std::move(done), {}, data});
      // A write of 5000 bytes into an empty queue of 4096 with no reader waiting completes at once
      // with 4096; the caller has to write the other 904.
      settle(d);
    });
  }

 protected:
  std::shared_ptr<State> state_;
  bool server_;
};

// The peer of a link that closes: its side's waits end, the other side's
// waits see the close.
void close_side(Link& link, bool server) {
  // The closing side's own waits are aborted, while the peer's waits get the code that tells of a
  // closed pipe. The caller holds the mutex.
  if (server) {
    link.server_open = false;
    fail_all(link.to_server.readers, pipe::kErrorOperationAborted);
    fail_all(link.to_client.writers, pipe::kErrorOperationAborted);
    // Bytes already queued are left in place for the client, whose later reads drain them before
    // they report the broken pipe.
    if (link.to_client.data.empty()) fail_all(link.to_client.readers, pipe::kErrorBrokenPipe);
    fail_all(link.to_server.writers, pipe::kErrorNoData);
  } else {
    link.client_open = false;
    fail_all(link.to_client.readers, pipe::kErrorOperationAborted);
    fail_all(link.to_server.writers, pipe::kErrorOperationAborted);
    if (link.to_server.data.empty()) fail_all(link.to_server.readers, pipe::kErrorBrokenPipe);
    fail_all(link.to_client.writers, pipe::kErrorNoData);
  }
  // Flushes belong to the server: its own close aborts them, whereas a client that leaves ends
  // them with success.
  fail_all(link.flushes, server ? pipe::kErrorOperationAborted : 0);
}

// The server's end owns its Instance; the pipe entry and a pending connect know it by a bare
// pointer, so the destructor takes it off the list before it is freed.
class FakeServerPipe : public ServerPipe, LinkIo {
 public:
  FakeServerPipe(std::shared_ptr<State> state, std::unique_ptr<Instance> instance)
      : LinkIo(std::move(state), true), instance_(std::move(instance)) {}

  ~FakeServerPipe() override {
    Locked lock(state_->mutex);
    auto& list = instance_->pipe->instances;
    list.erase(std::remove(list.begin(), list.end(), instance_.get()), list.end());
    // The last instance takes the name with it, and a later create starts with a new limit. The
    // list stays valid after the erase because the instance still holds the entry.
    if (list.empty()) state_->pipes.erase(fold_case(instance_->pipe->path));
    if (auto& waiter = instance_->connect_waiter) {
      auto w = std::move(*waiter);
      waiter.reset();
      w.done(pipe::kErrorOperationAborted);
    }
    // A client end has its own reference to the link and can go on reading what was queued.
    if (instance_->link) close_side(*instance_->link, true);
  }

  asio::awaitable<PipeIo> read(std::span<std::byte> buffer) override { return LinkIo::read(current_link(), buffer); }
  asio::awaitable<PipeIo> write(std::span<const std::byte> data) override {
    return LinkIo::write(current_link(), data);
  }

  asio::awaitable<Dword> connect() override {
    return suspend<Dword>(
        [state_ref = state_, inst = instance_.get()](Completion<Dword> done, asio::cancellation_slot slot) mutable {
          done = after_release(std::move(done));
          auto state = state_ref;
          Locked lock(state->mutex);
          // Journals the calls answered at once. A connect that has to wait leaves no entry when
          // it completes later.
          auto finish = [&](Dword code) {
            state->record("ConnectNamedPipe", inst->pipe->path, code);
            done(code);
          };
          if (auto f = state->take_fault("ConnectNamedPipe")) return finish(*f);
          // The link stays until disconnect(), so a client that has come and gone still occupies
          // the instance and gives kErrorNoData.
          if (inst->link) return finish(inst->link->client_open ? pipe::kErrorPipeConnected : pipe::kErrorNoData);
          if (inst->connect_waiter) return finish(pipe::kErrorPipeListening);
          // After a disconnect this is what lets clients in again.
          inst->listening = true;
          auto id = state->next_id++;
          if (slot.is_connected()) {
            std::weak_ptr<State> weak = state;
            slot.assign([weak, inst, id](asio::cancellation_type) {
              auto st = weak.lock();
              if (!st) return;
              Locked inner(st->mutex);
          // The instance may be gone: its waiter then went with it.
              for (const auto& [key, entry] : st->pipes) {
                auto& list = entry->instances;
                if (std::find(list.begin(), list.end(), inst) == list.end()) continue;
                // The search above compares addresses without reading the instance, as it may have
                // been freed. The id then covers a new instance at the same address and a later
                // connect() on the same one.
                if (inst->connect_waiter && inst->connect_waiter->id == id) {
                  auto w = std::move(*inst->connect_waiter);
                  inst->connect_waiter.reset();
                  w.done(pipe::kErrorOperationAborted);
                }
                return;
              }
            });
          }
          inst->connect_waiter = ConnectWaiter{id, std::move(done)};
        });
  }

  // Ends the reads, writes and flushes of this end. The client's waits stay, and so does a
  // connect() that waits for a client.
  void cancel_io() override {
    Locked lock(state_->mutex);
    if (instance_->link) {
      fail_all(instance_->link->to_server.readers, pipe::kErrorOperationAborted);
      fail_all(instance_->link->to_client.writers, pipe::kErrorOperationAborted);
      fail_all(instance_->link->flushes, pipe::kErrorOperationAborted);
    }
  }

  asio::awaitable<Dword> flush_file_buffers() override {
    auto link = current_link();
    if (!link) co_return pipe::kErrorPipeNotConnected;
    // Named before the co_await: g++ 12 destroys a temporary lambda of a
    // co_await expression twice.
    auto wait_drained = [state_ref = state_, link_ref = link](Completion<PipeIo> done,
                                                              asio::cancellation_slot slot) mutable {
      done = after_release(std::move(done));
      auto state = state_ref;  // NOLINT(performance-unnecessary-copy-initialization): kept, as above
      auto l = link_ref;       // NOLINT(performance-unnecessary-copy-initialization)
      Locked lock(state->mutex);
      auto id = state->next_id++;
      if (slot.is_connected()) {
        std::weak_ptr<State> weak = state;
        std::weak_ptr<Link> weak_link = l;
        slot.assign([weak, weak_link, id](asio::cancellation_type) {
          auto st = weak.lock();
          auto wl = weak_link.lock();
          if (!st || !wl) return;
          Locked inner(st->mutex);
          remove_waiter(wl->flushes, id, pipe::kErrorOperationAborted);
        });
      }
      // Queued first and judged afterwards, so a flush with nothing left to drain completes at
      // once with 0.
      l->flushes.push_back({id, std::move(done), {}, {}});
      settle_flushes(*l);
    };
    auto flushed = co_await suspend<PipeIo>(std::move(wait_drained));
    co_return flushed.error;
  }

  OsResult<void> disconnect() override {
    Locked lock(state_->mutex);
    // A planned fault returns before anything is changed: the client stays connected.
    if (auto f = state_->take_fault("DisconnectNamedPipe")) {
      state_->record("DisconnectNamedPipe", instance_->pipe->path, *f);
      return os_fail(*f);
    }
    state_->record("DisconnectNamedPipe", instance_->pipe->path, 0);
    // The instance lets go of the link first, which frees it for another client, while the old
    // client end still holds the link and finds cut set.
    if (auto link = std::exchange(instance_->link, nullptr)) {
      link->cut = true;
      // Unlike a close, a disconnect throws away the bytes not yet read, in both directions.
      link->to_server.data.clear();
      link->to_client.data.clear();
      for (Direction* d : {&link->to_server, &link->to_client}) {
        fail_all(d->readers, pipe::kErrorPipeNotConnected);
        fail_all(d->writers, pipe::kErrorPipeNotConnected);
      }
      fail_all(link->flushes, pipe::kErrorPipeNotConnected);
    }
    // Clients are refused as busy until connect() is called again, if no other instance is free.
    instance_->listening = false;
    if (auto& waiter = instance_->connect_waiter) {
      auto w = std::move(*waiter);
      waiter.reset();
      w.done(pipe::kErrorPipeNotConnected);
    }
    return {};
  }

  OsResult<Dword> client_process_id() override {
    Locked lock(state_->mutex);
    Dword code = 0;
    // The order matters: a fault wins over the state, and client_pid is looked at once a link is
    // known to exist.
    if (auto f = state_->take_fault("GetNamedPipeClientProcessId")) code = *f;
    else if (!instance_->link) code = pipe::kErrorPipeNotConnected;
    else if (!instance_->link->client_pid) code = kErrorNotFound;
    state_->record("GetNamedPipeClientProcessId", instance_->pipe->path, code);
    if (code != 0) return os_fail(code);
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): code 0 means both are there
    return *instance_->link->client_pid;
  }

 private:
  std::shared_ptr<Link> current_link() {
    // A client connecting on another thread sets the link, so it is copied under the mutex. The
    // lock is released on return, and LinkIo can then take the same mutex, which is not recursive.
    Locked lock(state_->mutex);
    return instance_->link;
  }

  std::unique_ptr<Instance> instance_;
};

// The client's end is made with its link and keeps it for life, so unlike the server's it does not
// test for a missing one.
class FakeClientPipe : public ClientPipe, LinkIo {
 public:
  FakeClientPipe(std::shared_ptr<State> state, std::shared_ptr<Link> link, std::string path)
      : LinkIo(std::move(state), false), link_(std::move(link)), path_(std::move(path)) {}

  ~FakeClientPipe() override {
    Locked lock(state_->mutex);
    close_side(*link_, false);
  }

  asio::awaitable<PipeIo> read(std::span<std::byte> buffer) override { return LinkIo::read(link_, buffer); }
  asio::awaitable<PipeIo> write(std::span<const std::byte> data) override { return LinkIo::write(link_, data); }

  void cancel_io() override {
    Locked lock(state_->mutex);
    fail_all(link_->to_client.readers, pipe::kErrorOperationAborted);
    fail_all(link_->to_server.writers, pipe::kErrorOperationAborted);
  }

  OsResult<Dword> server_process_id() override {
    Locked lock(state_->mutex);
    if (auto f = state_->take_fault("GetNamedPipeServerProcessId")) return os_fail(*f);
    // A server end that was merely destroyed still has its id here; a disconnect does not.
    if (link_->cut) return os_fail(pipe::kErrorPipeNotConnected);
    return link_->server_pid;
  }

  const std::string& path() const { return path_; }

 private:
  std::shared_ptr<Link> link_;
  std::string path_;
};

}  // namespace

FakeNamedPipes::FakeNamedPipes(Dword own_process_id) : state_(std::make_shared<State>()) {
  // The fake starts as one process talking to itself; the setters below make the two sides look
  // different.
  state_->own_pid = own_process_id;
  state_->client_pid = own_process_id;
  state_->server_pid = own_process_id;
}

FakeNamedPipes::~FakeNamedPipes() = default;

// The executor is not used, since waits complete through the context of the coroutine that started
// them.
OsResult<std::unique_ptr<ServerPipe>> FakeNamedPipes::create_named_pipe(std::u16string_view path,
                                                                        const NamedPipeSettings& settings,
                                                                        const asio::any_io_executor&) {
  std::string text = to_wtf8(path);
  Locked lock(state_->mutex);
  auto fail = [&](Dword code) -> OsResult<std::unique_ptr<ServerPipe>> {
    state_->record("CreateNamedPipeW", text, code);
    return os_fail(code);
  };
  if (auto f = state_->take_fault("CreateNamedPipeW")) return fail(*f);
  if (!in_pipe_namespace(text)) return fail(kErrorInvalidName);
  if (settings.max_instances < 1 || settings.max_instances > pipe::kUnlimitedInstances)
    return fail(kErrorInvalidParameter);
  auto key = fold_case(text);
  auto it = state_->pipes.find(key);
  if (it != state_->pipes.end()) {
    if (settings.open_mode & pipe::kFlagFirstPipeInstance) return fail(kErrorAccessDenied);
    // The limit in force is that of the call that created the entry; the value given here has only
    // been checked for its range.
    if (it->second->instances.size() >= it->second->max_instances) return fail(pipe::kErrorPipeBusy);
  } else {
    auto entry = std::make_shared<PipeEntry>();
    entry->path = text;
    entry->max_instances = settings.max_instances;
    it = state_->pipes.emplace(key, std::move(entry)).first;
  }
  auto inst = std::make_unique<Instance>();
  inst->pipe = it->second;
  // Copied now, so set_server_process_id() affects instances created later and not this one.
  inst->server_pid = state_->server_pid;
  inst->in_size = buffer_size(settings.in_buffer_size);
  inst->out_size = buffer_size(settings.out_buffer_size);
  // Moving the unique_ptr into the server end below does not move the instance, so this pointer
  // stays good.
  it->second->instances.push_back(inst.get());
  state_->record("CreateNamedPipeW", text, 0);
  return std::make_unique<FakeServerPipe>(state_, std::move(inst));
}

namespace {

// Opens a client end; `as` names the process id it shows, or the fake's
// current one when null.
OsResult<std::unique_ptr<ClientPipe>> open_client(const std::shared_ptr<State>& state, std::u16string_view path,
                                                  Dword creation_disposition, const std::optional<Dword>* as) {
  std::string text = to_wtf8(path);
  Locked lock(state->mutex);
  auto fail = [&](Dword code) -> OsResult<std::unique_ptr<ClientPipe>> {
    state->record("CreateFileW", text, code);
    return os_fail(code);
  };
  if (auto f = state->take_fault("CreateFileW")) return fail(*f);
  if (creation_disposition != pipe::kOpenExisting) return fail(kErrorInvalidParameter);
  PipeEntry* entry = in_pipe_namespace(text) ? state->find(text) : nullptr;
  if (!entry) return fail(kErrorFileNotFound);
  Instance* chosen = nullptr;
  // Takes the first free instance with a connect() waiting, or else the first free one. If the
  // first is free but idle, the second occupied and the third waiting, the third is chosen.
  for (Instance* inst : entry->instances) {
    if (!inst->listening || inst->link) continue;
    if (inst->connect_waiter) {
      chosen = inst;
      break;
    }
    if (!chosen) chosen = inst;
  }
  if (!chosen) return fail(pipe::kErrorPipeBusy);
  auto link = std::make_shared<Link>();
  // A null `as` and an empty optional differ: the first takes the fake's current id, the second
  // makes a client without an id, for which client_process_id() reports kErrorNotFound.
  link->client_pid = as ? *as : state->client_pid;
  link->server_pid = chosen->server_pid;
  link->to_server.capacity = chosen->in_size;
  link->to_client.capacity = chosen->out_size;
  chosen->link = link;
  // Cleared together with setting the link, under one hold of the mutex, so a second client cannot
  // get the same instance.
  chosen->listening = false;
  if (chosen->connect_waiter) {
    auto w = std::move(*chosen->connect_waiter);
    chosen->connect_waiter.reset();
    // A connect() already waiting gets 0, while one called after this point gets
    // kErrorPipeConnected.
    w.done(0);
  }
  state->record("CreateFileW", text, 0);
  return std::make_unique<FakeClientPipe>(state, std::move(link), text);
}

}  // namespace

OsResult<std::unique_ptr<ClientPipe>> FakeNamedPipes::create_file(std::u16string_view path, Dword, Dword,
                                                                  Dword creation_disposition, Dword,
                                                                  const asio::any_io_executor&) {
  return open_client(state_, path, creation_disposition, nullptr);
}

OsResult<std::unique_ptr<ClientPipe>> FakeNamedPipes::open_client_as(std::optional<Dword> client_process_id,
                                                                     std::u16string_view path) {
  return open_client(state_, path, pipe::kOpenExisting, &client_process_id);
}

void FakeNamedPipes::set_client_process_id(std::optional<Dword> pid) {
  Locked lock(state_->mutex);
  // Seen by clients opened later through create_file(); existing links keep the id they were
  // given.
  state_->client_pid = pid;
}

void FakeNamedPipes::set_server_process_id(Dword pid) {
  Locked lock(state_->mutex);
  state_->server_pid = pid;
}

void FakeNamedPipes::fail_next(std::string operation, Dword code, int count, int after) {
  Locked lock(state_->mutex);
  // Faults queue up in the order of these calls, and the earliest that still applies to an
  // operation is used first.
  state_->faults.push_back({std::move(operation), code, count, after});
}

void FakeNamedPipes::clear_faults() {
  Locked lock(state_->mutex);
  state_->faults.clear();
}

// Returns copies in the order of recording, so the result stays valid while the fake goes on
// working. Without an operation the whole journal is returned.
std::vector<FakeNamedPipes::Call> FakeNamedPipes::calls(std::optional<std::string> operation) const {
  Locked lock(state_->mutex);
  std::vector<Call> out;
  for (const auto& c : state_->journal)
    if (!operation || c.operation == *operation) out.push_back(c);
  return out;
}

std::size_t FakeNamedPipes::instance_count(std::u16string_view path) const {
  Locked lock(state_->mutex);
  auto* entry = state_->find(to_wtf8(path));
  // Counts server ends, with or without a client; a name that was never created and one whose last
  // end has gone both give 0.
  return entry ? entry->instances.size() : 0;
}

std::size_t FakeNamedPipes::waiting_instance_count(std::u16string_view path) const {
  Locked lock(state_->mutex);
  auto* entry = state_->find(to_wtf8(path));
  if (!entry) return 0;
  // An instance that could take a client but has no connect() pending is not counted.
  return static_cast<std::size_t>(std::count_if(entry->instances.begin(), entry->instances.end(),
                                                [](const Instance* i) { return i->connect_waiter.has_value(); }));
}

std::size_t FakeNamedPipes::open_client_count(std::u16string_view path) const {
  Locked lock(state_->mutex);
  auto* entry = state_->find(to_wtf8(path));
  if (!entry) return 0;
  return static_cast<std::size_t>(
      std::count_if(entry->instances.begin(), entry->instances.end(),
                    [](const Instance* i) { return i->link && i->link->client_open && !i->link->cut; }));
}

}  // namespace platform
