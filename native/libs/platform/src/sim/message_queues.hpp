// The user32 side of the simulated machine: windows, posted messages, and
// low-level keyboard hooks with the key events injected for them.
//
// Windows and hooks are rows of the shared database (machine-wide handles,
// so another process can post to a window or inject a key for a hook); their
// procedures, which only this process can call, live here. A thread that
// retrieves messages first runs its hooks for the key events waiting for
// them, as Windows calls low-level hooks inside GetMessageW/PeekMessageW.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/keyboard_hooks.hpp"
#include "platform/window_messages.hpp"
#include "sim/machine_impl.hpp"

namespace platform::sim {

// The simulated thread id of the calling thread (GetCurrentThreadId).
Dword current_thread_id();

// Whether the host process behind a process id is still running.
bool host_process_alive(Dword id);

class MessageQueues {
 public:
  struct Window {
    WindowProcedure procedure = nullptr;
    Dword thread_id = 0;
    std::u16string class_key;  // the class name in upper case
  };
  struct Class {
    WindowProcedure procedure = nullptr;
    std::u16string name;
    std::uint16_t atom = 0;
  };
  struct Hook {
    HookProcedure procedure = nullptr;
    Dword thread_id = 0;
  };

  std::mutex mutex;
  std::unordered_map<std::u16string, Class> classes;  // by upper-case name
  std::unordered_map<std::uint64_t, Window> windows;
  std::unordered_map<std::uint64_t, Hook> hooks;
  std::uint16_t next_atom = 0xC000;

  // Wakes waiting GetMessageW calls of this process: a message was posted.
  void notify_posted();
  // Waits until a message is posted in this process after `seen`, or until
  // the poll interval for other processes' posts has passed.
  void wait_posted(std::uint64_t seen);
  std::uint64_t posted_generation();

  // Calls the calling thread's hooks for the key events waiting for them
  // and records each outcome.
  void run_thread_hooks(Machine::Impl& m);

 private:
  std::condition_variable posted_;
  std::uint64_t generation_ = 0;
};

MessageQueues& message_queues(Machine::Impl& m);

// The hook event being handled on this thread (CallNextHookEx marks it).
void mark_event_handed_on();

// Posts a message into the queue of a window's thread, with `data` copied
// into the receiver's memory (its l_param then points to the copy).
// The receiving process's id; ERROR_INVALID_WINDOW_HANDLE for a window that
// does not exist (its process ended). A receiver in this process is woken
// with notify_posted once the post is committed.
OsResult<Dword> insert_posted_message(Db& db, Machine::Impl& m, std::uint64_t window, Dword message,
                                      std::uintptr_t w_param, std::intptr_t l_param,
                                      const std::optional<std::vector<std::uint8_t>>& data);

extern const FacilityTables kWindowTables;

}  // namespace platform::sim
