// The single-instance guard. In a private folder of the user (mode 0700,
// owned by the user; a link or a folder others can write is refused) the
// first instance holds an exclusive lock on "instance.lock" for its life and
// listens on "instance.sock"; a later launch finds the lock held, hands its
// arguments and folder to the first through the socket and ends.
//
// Launches take "startup.lock" while they decide, and the first instance
// takes it again before it lets go: a launch sees either a first instance
// that listens or none at all, so two racing launches never both start and
// a second one never finds a lock without a listener.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/scoped_handle.hpp"
#include "shell/error.hpp"

namespace shell {

struct SecondLaunch {
  std::vector<std::string> argv;
  std::string cwd;
};

class SingleInstanceGuard {
 public:
  using Callback = std::function<void(SecondLaunch)>;

  // The guard of the first instance, or none when another instance runs and
  // has been handed `launch`. `folder` is made when missing.
  static Result<std::unique_ptr<SingleInstanceGuard>> acquire(const std::filesystem::path& folder,
                                                              const SecondLaunch& launch, Callback on_second);
  ~SingleInstanceGuard();
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

  // The guard's folder in the user's runtime folder:
  // <runtime>/<identifier>.instance (empty without a runtime folder).
  static std::filesystem::path folder_for(const std::filesystem::path& runtime_dir, const std::string& identifier);

 private:
  SingleInstanceGuard(platform::ScopedFd folder, platform::ScopedFd instance_lock, platform::ScopedFd listener,
                      platform::ScopedFd wake_read, platform::ScopedFd wake_write, Callback on_second);
  void accept_loop();

  platform::ScopedFd folder_;
  platform::ScopedFd instance_lock_;
  platform::ScopedFd listener_;
  platform::ScopedFd wake_read_;
  platform::ScopedFd wake_write_;
  Callback on_second_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace shell
