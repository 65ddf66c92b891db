// The logs of the exam road's programs, which run as real child processes
// (base_test::Child) with their output appended to a file: read while they run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base_test/child.hpp"
#include "base_test/eventually.hpp"

namespace exam_e2e {

using Clock = std::chrono::steady_clock;

// A log file read from a position on: finds texts as they are written.
class LogReader {
 public:
  explicit LogReader(std::filesystem::path path) : path_(std::move(path)) {}
  // Waits until `text` appears after the current position and moves the
  // position past it. False when `limit` passed first.
  bool wait_for(const std::string& text, Clock::duration limit);
  // Waits for the first of `texts` after the current position; its index
  // (and the position moved past the line that holds it), or none.
  std::optional<std::size_t> wait_for_any(const std::vector<std::string>& texts, Clock::duration limit,
                                          std::string* line = nullptr);
  // True when `text` appears anywhere after the current position now.
  bool holds(const std::string& text) const;
  // Moves the position to the end of what is written now.
  void skip_to_end();
  // Moves the position to the last `text` written so far (stays when none).
  void skip_to_last(const std::string& text);
  std::string all() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::size_t position_ = 0;
};

using base_test::process_gone;

// True while a process other than this one holds a file below `folder` open.
bool folder_in_use(const std::filesystem::path& folder);

// Every wait of the road names its limit.
inline constexpr base_test::Eventually eventually{std::chrono::seconds(60), std::chrono::milliseconds(20)};

}  // namespace exam_e2e
