// One running instance of a program per user: a named object the first
// instance holds for its life (CreateMutexW in the session's namespace) and a
// channel through which a later launch hands that instance one message and
// ends (a named pipe). A host facility.
//
// Here the name is a private folder of the user (mode 0700, owned by the
// user; a link or a folder others can write is refused): the first instance
// holds an exclusive lock on "instance.lock" in it for its life and listens
// on "instance.sock"; a later launch finds the lock held and writes its
// message to the socket. Launches take "startup.lock" while they decide, and
// the first instance takes it again before it lets go: a launch sees either a
// first instance that listens or none at all, so two racing launches never
// both start and a second one never finds a lock without a listener. The
// socket is bound and reached through the folder's descriptor
// ("/proc/self/fd/<fd>/instance.sock"), so a folder path longer than a
// socket address holds is no limit.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace platform {

class InstanceGuard {
 public:
  // Called on the guard's own thread with each message of a later launch
  // (at most 1 MiB read; a launch that sends nothing for 5 s is cut off).
  using OnMessage = std::function<void(std::string)>;

  // The guard of the first instance, or none when another instance runs and
  // has been handed `message`. `name` (the folder) is made when missing. The
  // error is the failure's text.
  static std::expected<std::unique_ptr<InstanceGuard>, std::string> acquire(const std::filesystem::path& name,
                                                                            const std::string& message,
                                                                            OnMessage on_message);
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  struct State;

 private:
  explicit InstanceGuard(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform
