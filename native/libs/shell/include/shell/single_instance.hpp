// The single-instance guard: the first instance holds the platform's
// instance guard for its life; a later launch hands its arguments and folder
// to the first (a JSON record {"argv": [...], "cwd": "..."}) and ends.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/instance_guard.hpp"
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
  ~SingleInstanceGuard() = default;
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

  // The guard's folder in the user's runtime folder:
  // <runtime>/<identifier>.instance (empty without a runtime folder).
  static std::filesystem::path folder_for(const std::filesystem::path& runtime_dir, const std::string& identifier);

 private:
  explicit SingleInstanceGuard(std::unique_ptr<platform::InstanceGuard> guard) : guard_(std::move(guard)) {}

  std::unique_ptr<platform::InstanceGuard> guard_;
};

}  // namespace shell
