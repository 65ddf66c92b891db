/*
 * Reads a Windows environment block into name and value pairs, takes added variables and hands out
 * a block for a new process. The system's block itself is left unchanged: it is parsed when
 * entries are first needed, and a new text is built only once entries exist. Adding a variable
 * drops the built text, so the next pointer request builds it again.
 */
#include "lockdown_windows/process/environment_block.hpp"

#include "logging/log.hpp"
#include "platform/backends.hpp"

namespace lockdown_windows::process {

namespace {
constexpr const char* kEnvironmentBlockTarget = "lockdown_windows::process";
}  // namespace

// Leaves the source with a null block, so that the system's block is destroyed once and not by
// both objects.
EnvironmentBlock::EnvironmentBlock(EnvironmentBlock&& other) noexcept
    : system_(std::exchange(other.system_, nullptr)),
      entries_(std::move(other.entries_)),
      rebuilt_(std::move(other.rebuilt_)) {}

void destroy_environment_block(const char16_t* system_block) {
  if (!system_block) return;
  auto destroyed = platform::process_creation()->destroy_environment_block(system_block);
  if (!destroyed)
    HV_ERROR(kEnvironmentBlockTarget, "failed to destroy environment block",
             {"err", platform::display(destroyed.error())});
}

EnvironmentBlock::~EnvironmentBlock() { destroy_environment_block(system_); }

const std::vector<EnvironmentEntry>& EnvironmentBlock::environment_entries() {
  if (entries_) return *entries_;
  entries_.emplace();
  for (const char16_t* p = system_; p;) {
    std::u16string_view text(p);
    if (text.size() < 2) break;
    // The search starts at 1 because Windows has names that begin with an equals sign:
    // "=C:=C:\dir" splits at index 3 into "=C:" and "C:\dir".
    auto cut = text.find(u'=', 1);
    if (cut == std::u16string_view::npos) break;
    entries_->push_back({std::u16string(text.substr(0, cut)), std::u16string(text.substr(cut + 1))});
    p += text.size() + 1;
  }
  return *entries_;
}

void EnvironmentBlock::add_environment_variables(const EnvironmentVariables& variables) {
  for (const auto& [name, value] : variables) {
    if (name.find(u'\0') != std::u16string::npos) {
      HV_WARN(kEnvironmentBlockTarget, "environment variable name contains NUL, not added");
      continue;
    }
    // Called for its effect: it fills entries_ from the system's block, which the push below
    // relies on.
    environment_entries();
    // The value ends at its first NUL, which inside the block would end the entry early; without
    // one, npos keeps it whole.
    entries_->push_back({name, value.substr(0, value.find(u'\0'))});
    rebuilt_.reset();
  }
}

const char16_t* EnvironmentBlock::environment_block_pointer() {
  if (rebuilt_) return rebuilt_->c_str();
  if (!entries_) return system_;
  std::u16string block;
  for (const auto& e : *entries_) {
    block += e.name;
    block += u'=';
    block += e.value;
    block += u'\0';
  }
  // One more NUL ends the list: A=1 and B=2 give "A=1", NUL, "B=2", NUL, NUL.
  block += u'\0';
  if (entries_->empty()) block += u'\0';  // an empty list is two NULs
  rebuilt_ = std::move(block);
  return rebuilt_->c_str();
}

WindowsResult<EnvironmentBlock> create_environment_block(std::optional<platform::Handle> token, bool inherit) {
  auto block = platform::process_creation()->create_environment_block(token.value_or(platform::Handle{}), inherit);
  if (!block) {
    HV_ERROR(kEnvironmentBlockTarget, "failed to create environment block", {"err", platform::display(block.error())});
    return std::unexpected(WindowsError::EnvironmentBlockError("Failed to create environment block"));
  }
  return EnvironmentBlock(*block);
}

}  // namespace lockdown_windows::process
