// The environment of a user for a new process: the system's block, its
// entries parsed on first use, and a block rebuilt from them after variables
// were added.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lockdown_windows/error.hpp"
#include "platform/types.hpp"

namespace lockdown_windows::process {

struct EnvironmentEntry {
  std::u16string name;
  std::u16string value;
  friend bool operator==(const EnvironmentEntry&, const EnvironmentEntry&) = default;
};

using EnvironmentVariables = std::vector<std::pair<std::u16string, std::u16string>>;

class EnvironmentBlock {
 public:
  // Takes over a block the system made (CreateEnvironmentBlock).
  explicit EnvironmentBlock(const char16_t* system_block) : system_(system_block) {}
  EnvironmentBlock(EnvironmentBlock&& other) noexcept;
  EnvironmentBlock& operator=(EnvironmentBlock&&) = delete;
  EnvironmentBlock(const EnvironmentBlock&) = delete;
  // destroy_environment_block.
  ~EnvironmentBlock();

  // The system block's entries, parsed on first use: a string shorter than
  // two characters or without "=" after its first character ends them.
  const std::vector<EnvironmentEntry>& environment_entries();
  // Appends each pair (the value cut at its first NUL); a name that is
  // already there stays, so it may then occur twice. A name with a NUL
  // cannot be written into a block and is refused (logged).
  void add_environment_variables(const EnvironmentVariables& variables);
  // The block for CreateProcessAsUserW: the system block itself while nothing
  // was added, else one rebuilt from the entries.
  const char16_t* environment_block_pointer();

 private:
  const char16_t* system_ = nullptr;
  std::optional<std::vector<EnvironmentEntry>> entries_;
  std::optional<std::u16string> rebuilt_;
};

// DestroyEnvironmentBlock of a system block; a failure is logged.
void destroy_environment_block(const char16_t* system_block);

// CreateEnvironmentBlock for a token (or none) without or with the caller's
// environment: EnvironmentBlockError "Failed to create environment block".
WindowsResult<EnvironmentBlock> create_environment_block(std::optional<platform::Handle> token, bool inherit);

}  // namespace lockdown_windows::process
