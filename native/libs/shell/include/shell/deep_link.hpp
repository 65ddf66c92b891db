// Deep links: program arguments that are links of the configured schemes
// become the current links and are announced as "deep-link://new-url".
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace shell {

inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

class DeepLinks {
 public:
  explicit DeepLinks(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}

  const std::vector<std::string>& schemes() const { return schemes_; }
  // The arguments that are links of a configured scheme, in order.
  std::vector<std::string> links_in(const std::vector<std::string>& argv) const;
  void set_current(std::vector<std::string> links);
  std::optional<std::vector<std::string>> current() const;

 private:
  std::vector<std::string> schemes_;
  mutable std::mutex mutex_;
  std::optional<std::vector<std::string>> current_;
};

}  // namespace shell
