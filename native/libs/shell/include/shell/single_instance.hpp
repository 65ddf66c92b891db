// The single-instance guard: a Unix socket in the runtime folder. The first
// instance listens; a later one hands it its arguments and folder and ends.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
  // has been handed `launch`.
  static Result<std::unique_ptr<SingleInstanceGuard>> acquire(const std::filesystem::path& socket,
                                                              const SecondLaunch& launch, Callback on_second);
  ~SingleInstanceGuard();
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

  static std::filesystem::path socket_for(const std::filesystem::path& runtime_dir, const std::string& identifier);

 private:
  SingleInstanceGuard(int fd, std::filesystem::path socket, Callback on_second);
  void accept_loop();

  int fd_;
  int wake_[2] = {-1, -1};
  std::filesystem::path socket_;
  Callback on_second_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace shell
