/*
 * Picks URLs with registered schemes out of command lines and keeps the latest set of links behind
 * a mutex, so threads can store and read it; readers get a copy.
 */
#include "shell/deep_link.hpp"

#include "shell/patterns.hpp"

namespace shell {

std::vector<std::string> DeepLinks::links_in(const std::vector<std::string>& argv) const {
  std::vector<std::string> out;
  for (const auto& arg : argv) {
    auto parts = split_url(arg);
    if (!parts) continue;
    for (const auto& scheme : schemes_)
      if (parts->scheme == scheme) out.push_back(arg);
  }
  return out;
}

void DeepLinks::set_current(std::vector<std::string> links) {
  std::lock_guard lock(mutex_);
  current_ = std::move(links);
}

std::optional<std::vector<std::string>> DeepLinks::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

}  // namespace shell
