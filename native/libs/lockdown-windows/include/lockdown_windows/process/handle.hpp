// Handles, tokens, SIDs, sessions and profiles of the Windows process layer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lockdown_windows/error.hpp"
#include "lockdown_windows/registry.hpp"
#include "platform/scoped_handle.hpp"
#include "platform/types.hpp"

namespace lockdown_windows::process::handle {

using platform::Handle;

// Closes a handle; 0 and INVALID_HANDLE_VALUE are no handle and are left alone.
// A failed close is logged ("failed to close handle") and goes no further.
void close_handle(Handle handle) noexcept;

// The closing call of this layer's kernel handles.
struct KernelHandleTraits {
  using Value = Handle;
  static constexpr Handle none() noexcept { return {}; }
  static constexpr bool is_none(Handle handle) noexcept { return platform::is_no_handle(handle); }
  static void close(Handle handle) noexcept { close_handle(handle); }
};

// A handle the caller owns, closed with close_handle when it goes.
using OwnedHandle = platform::ScopedHandle<KernelHandleTraits>;

// An access token owned by the caller.
using TokenHandle = OwnedHandle;

// Shared ownership of one handle; the last owner closes it.
using SharedHandle = std::shared_ptr<const OwnedHandle>;
SharedHandle share_handle(OwnedHandle handle);

// OpenProcess(access, not inherited, pid): OpenProcessFailed with the system
// error's text when it fails.
WindowsResult<OwnedHandle> open_process(std::uint32_t pid, std::uint32_t access);

// Ends one process (never this one): OpenProcessFailed when it cannot be
// opened for termination, ProcessTerminateFailed when termination fails for
// another reason than access denied (a process that is already gone).
WindowsResult<void> kill_process(std::uint32_t pid);

// The session attached to the physical console, if any.
std::optional<std::uint32_t> active_console_session_id();
// The user name of a session: QueryValueError with the system error's text.
WindowsResult<std::u16string> get_session_username(std::uint32_t session_id);
// The primary token of a session's user (only LocalSystem may have it).
WindowsResult<TokenHandle> query_user_token(std::uint32_t session_id);
// This process's token, for reading and duplicating.
WindowsResult<TokenHandle> current_process_token();
WindowsResult<TokenHandle> open_process_token(Handle process, std::uint32_t access);
// A primary token copy of a token.
WindowsResult<TokenHandle> duplicate_token(Handle token);

// A loaded user profile and the token it was loaded with (borrowed: the
// token must outlive the profile).
struct ProfileHandle {
  Handle token;
  Handle profile;
};
// UnloadUserProfile; a failure is logged ("failed to unload user profile").
void unload_user_profile(ProfileHandle profile) noexcept;
struct ProfileTraits {
  using Value = ProfileHandle;
  static constexpr ProfileHandle none() noexcept { return {}; }
  static constexpr bool is_none(ProfileHandle p) noexcept { return platform::is_no_handle(p.profile); }
  static void close(ProfileHandle p) noexcept { unload_user_profile(p); }
};
// A loaded profile, unloaded when it goes.
using LoadedProfile = platform::ScopedHandle<ProfileTraits>;
WindowsResult<LoadedProfile> load_user_profile(std::u16string_view user_name, Handle token);

// The TokenUser information of a token: the buffer, 8-byte aligned and exactly
// as long as the size query said, and the SID inside it (valid while the
// buffer lives; moving keeps it valid).
class TokenUserBuffer {
 public:
  explicit TokenUserBuffer(std::size_t size);
  std::byte* data() { return reinterpret_cast<std::byte*>(storage_.get()); }
  std::span<const std::byte> bytes() const { return {reinterpret_cast<const std::byte*>(storage_.get()), size_}; }
  const std::byte* sid() const { return sid_; }
  void set_sid(const std::byte* sid) { sid_ = sid; }

 private:
  std::unique_ptr<std::uint64_t[]> storage_;
  std::size_t size_;
  const std::byte* sid_ = nullptr;
};

// GetTokenInformation(TokenUser), size first, then data.
registry::RegistryResult<TokenUserBuffer> get_token_information(Handle token);

struct AccountName {
  std::string name;
  std::string domain;
  friend bool operator==(const AccountName&, const AccountName&) = default;
};
// The account of a SID; nothing for a SID that maps to no account.
registry::RegistryResult<std::optional<AccountName>> lookup_account_sid(const std::byte* sid);

// ConvertSidToStringSidW: "S-1-5-21-...".
registry::RegistryResult<std::string> sid_to_string(const std::byte* sid);
// ConvertStringSidToSidW: the binary SID; ProcessCheckFailed on failure.
WindowsResult<std::vector<std::byte>> string_to_sid(std::string_view text);
// Whether the SID text is LocalSystem, LocalService or NetworkService.
WindowsResult<bool> is_system_account_sid(std::string_view sid);
// The same for a process record's user SID; no SID counts as a system account.
WindowsResult<bool> is_system_account_process(const std::optional<std::vector<std::byte>>& user_sid);

// Lets one audio session monitor run at a time.
std::atomic<bool>& audio_monitor_active();
// Takes the guard (false when a monitor already holds it).
bool take_audio_monitor_guard();
void release_audio_monitor_guard();

}  // namespace lockdown_windows::process::handle
