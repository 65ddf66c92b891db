/*
 * Wraps the Windows calls for handles, processes, sessions, tokens, profiles and SIDs, and turns
 * their failures into the library's own error types. Token lookups form a chain: a token yields a
 * buffer with the user's SID, and that SID can be resolved to an account name or to text. Text
 * goes the other way through string_to_sid, on which the system account checks rest. One
 * process-wide flag guards the audio monitor.
 */
#include "lockdown_windows/process/handle.hpp"

#include <cstring>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "platform/backends.hpp"
#include "platform/utf16.hpp"

namespace lockdown_windows::process::handle {

namespace {

constexpr const char* kHandleTarget = "lockdown_windows::process::handle";

using platform::OsError;
using registry::RegistryError;
using registry::RegistryResult;

// Rights requested on the copy that duplicate_token makes, not on its source. Starting a process
// as a user needs assign-primary, duplicate and query on the primary token.
constexpr platform::Dword kDuplicateAccess = platform::kTokenAssignPrimary | platform::kTokenDuplicate |
                                             platform::kTokenQuery | platform::kTokenAdjustDefault |
                                             platform::kTokenAdjustSessionId;

std::string text_of(const OsError& e) { return platform::display(e); }

std::unexpected<base::Report<RegistryError>> token_failure(const OsError& e, std::string message) {
  return base::fail(base::Report(e).change_context(RegistryError::Token()).attach(std::move(message)));
}

}  // namespace

// Does nothing for the no-handle value. A failed close is only logged, since this function has no
// result to report it with.
void close_handle(Handle handle) noexcept {
  if (platform::is_no_handle(handle)) return;
  auto closed = platform::handles()->close_handle(handle);
  if (!closed) HV_ERROR(kHandleTarget, "failed to close handle", {"err", text_of(closed.error())});
}

SharedHandle share_handle(OwnedHandle handle) { return std::make_shared<const OwnedHandle>(std::move(handle)); }

WindowsResult<OwnedHandle> open_process(std::uint32_t pid, std::uint32_t access) {
  auto opened = platform::processes()->open_process(access, false, pid);
  if (!opened) return std::unexpected(WindowsError::OpenProcessFailed(text_of(opened.error())));
  // A call that succeeds but yields no handle becomes an invalid-handle error, so callers need not
  // test the handle in a successful result.
  if (platform::is_no_handle(*opened))
    return std::unexpected(
        WindowsError::OpenProcessFailed(text_of(OsError::from_win32(platform::kErrorInvalidHandle))));
  return OwnedHandle(*opened);
}

// Ends the process with exit code 1. Our own PID is caught before any handle is opened: that case
// is logged and returns success without ending anything.
WindowsResult<void> kill_process(std::uint32_t pid) {
  auto processes = platform::processes();
  if (pid == processes->current_process_id()) {
    HV_ERROR(kHandleTarget, "process we're trying to kill has same PID as us!", {"pid", pid});
    return {};
  }
  auto process = open_process(pid, platform::kProcessTerminate);
  if (!process) {
    HV_WARN(kHandleTarget, "failed to open process handle", {"err", display(process.error())});
    return std::unexpected(process.error());
  }
  auto ended = processes->terminate_process(process->get(), 1);
  // Access denied is a failure too: the process may well still run.
  if (ended) return {};
  HV_ERROR(kHandleTarget, "failed to kill process", {"err", text_of(ended.error())}, {"pid", pid});
  return std::unexpected(WindowsError::ProcessTerminateFailed(text_of(ended.error())));
}

std::optional<std::uint32_t> active_console_session_id() {
  auto id = platform::sessions()->active_console_session_id();
  if (id == platform::kNoConsoleSession) return std::nullopt;
  // The level is tested first so that the message is formatted only when debug logging is on.
  if (logging::enabled(logging::Level::Debug, kHandleTarget)) {
    auto message = fmt::format("Active console session ID: {}", id);
    logging::emit(logging::Level::Debug, kHandleTarget, message, {}, __FILE__, __LINE__);
  }
  return id;
}

WindowsResult<std::u16string> get_session_username(std::uint32_t session_id) {
  auto name = platform::sessions()->query_session_user_name(session_id);
  if (!name) {
    HV_ERROR(kHandleTarget, "failed to get username for session", {"session_id", session_id});
    return std::unexpected(WindowsError::QueryValueError(text_of(name.error())));
  }
  return *name;
}

// Windows lets only LocalSystem services query a session user's token, hence the hint in the
// returned error. The OS error itself goes to the log.
WindowsResult<TokenHandle> query_user_token(std::uint32_t session_id) {
  auto token = platform::sessions()->query_user_token(session_id);
  if (!token) {
    HV_ERROR(kHandleTarget, "failed to query user token", {"err", text_of(token.error())});
    return std::unexpected(
        WindowsError::UserTokenError("Failed to query user token. Make sure the service is running as LocalSystem."));
  }
  return TokenHandle(*token);
}

WindowsResult<TokenHandle> current_process_token() {
  // Duplicate access is asked for along with read so that the token can serve as the source for
  // duplicate_token.
  auto token = platform::security()->open_process_token(platform::processes()->current_process(),
                                                        platform::kTokenRead | platform::kTokenDuplicate);
  if (!token) {
    HV_ERROR(kHandleTarget, "failed to read current user token", {"err", text_of(token.error())});
    return std::unexpected(WindowsError::UserTokenError(text_of(token.error())));
  }
  return TokenHandle(*token);
}

WindowsResult<TokenHandle> open_process_token(Handle process, std::uint32_t access) {
  auto token = platform::security()->open_process_token(process, access);
  if (!token) {
    HV_ERROR(kHandleTarget, "failed to get process access token", {"err", text_of(token.error())});
    return std::unexpected(WindowsError::UserTokenError("Failed to get process access token"));
  }
  return TokenHandle(*token);
}

// Makes a primary token, the type Windows needs to start a process as that user. The source must
// have been opened with duplicate access.
WindowsResult<TokenHandle> duplicate_token(Handle token) {
  auto copy = platform::security()->duplicate_token_ex(token, kDuplicateAccess, platform::kSecurityImpersonation,
                                                       platform::kTokenPrimary);
  if (!copy) {
    HV_ERROR(kHandleTarget, "failed to duplicate token", {"err", text_of(copy.error())});
    return std::unexpected(WindowsError::UserTokenError("Failed to duplicate token"));
  }
  return TokenHandle(*copy);
}

WindowsResult<LoadedProfile> load_user_profile(std::u16string_view user_name, Handle token) {
  auto profile = platform::profiles()->load_user_profile(token, user_name);
  if (!profile) {
    HV_ERROR(kHandleTarget, "failed to load user profile", {"err", text_of(profile.error())});
    return std::unexpected(WindowsError::UserTokenError(text_of(profile.error())));
  }
  // The token is kept beside the profile because the unload needs both. It is not duplicated here,
  // so it must stay open until unload_user_profile has run.
  return LoadedProfile(ProfileHandle{token, *profile});
}

void unload_user_profile(ProfileHandle profile) noexcept {
  auto unloaded = platform::profiles()->unload_user_profile(profile.token, profile.profile);
  if (!unloaded) HV_ERROR(kHandleTarget, "failed to unload user profile", {"err", text_of(unloaded.error())});
}

// Storage is made of 8-byte words so that the TOKEN_USER at its start is aligned for its pointer.
// The size is rounded up: 44 bytes give (44 + 7) / 8 = 6 words, or 48 bytes, all zeroed.
TokenUserBuffer::TokenUserBuffer(std::size_t size) : storage_(new std::uint64_t[(size + 7) / 8]()), size_(size) {}

// Asks twice: the first call has no buffer and must fail with insufficient-buffer while reporting
// the size, the second fills a buffer of that size. A first call that succeeds, fails in another
// way or reports 0 bytes is an error.
RegistryResult<TokenUserBuffer> get_token_information(Handle token) {
  auto security = platform::security();
  platform::Dword size = 0;
  auto first = security->get_token_information(token, platform::kTokenUser, nullptr, 0, &size);
  if (first) return base::fail(base::Report(RegistryError::Token()).attach("function succeeded with empty buffer"));
  if (!first.error().is_win32(platform::kErrorInsufficientBuffer))
    return base::fail(base::Report(first.error()).change_context(RegistryError::Token()));
  if (size == 0) return token_failure(first.error(), "`GetTokenInformation` returned 0 bytes");
  TokenUserBuffer buffer(size);
  auto second = security->get_token_information(token, platform::kTokenUser, buffer.data(), size, &size);
  if (!second) return token_failure(second.error(), "`GetTokenInformation` failed");
  // TOKEN_USER starts with the pointer to its SID.
  const std::byte* sid = nullptr;
  // The SID lies in this same buffer, so the pointer is valid only as long as the buffer's
  // storage.
  std::memcpy(&sid, buffer.data(), sizeof sid);
  buffer.set_sid(sid);
  return buffer;
}

// A SID that maps to no account gives an empty optional, not an error, so callers can tell an
// unknown owner from a failed lookup. The first call only asks for the two lengths.
RegistryResult<std::optional<AccountName>> lookup_account_sid(const std::byte* sid) {
  auto security = platform::security();
  platform::Dword name_length = 0, domain_length = 0, use = 0;
  auto first = security->lookup_account_sid(sid, nullptr, &name_length, nullptr, &domain_length, &use);
  if (first)
    return base::fail(base::Report(RegistryError::Token()).attach("`LookupAccountSidW` succeeded with empty buffer"));
  if (first.error().is_win32(platform::kErrorNoneMapped)) {
    auto text = sid_to_string(sid);
    HV_DEBUG(kHandleTarget, "failed to lookup account", {"err", text_of(first.error())},
             {"sid", text ? *text : std::string()});
    return std::optional<AccountName>();
  }
  if (!first.error().is_win32(platform::kErrorInsufficientBuffer))
    return token_failure(first.error(), "`LookupAccountSidW` failed");
  std::u16string name(name_length, u'\0'), domain(domain_length, u'\0');
  // The allocated sizes are kept because the second call overwrites the lengths. For "alice" the
  // first call asks for 6 units with the NUL and the second reports 5, so the name is cut to 5 and
  // loses its NUL.
  platform::Dword name_size = name_length, domain_size = domain_length;
  auto second = security->lookup_account_sid(sid, name.data(), &name_length, domain.data(), &domain_length, &use);
  if (!second) return token_failure(second.error(), "`LookupAccountSidW` failed the second time");
  name.resize(std::min(name_size, name_length));
  domain.resize(std::min(domain_size, domain_length));
  auto account = platform::from_utf16(name);
  if (!account) return base::fail(base::Report(RegistryError::SidError()).attach("failed to convert name"));
  auto account_domain = platform::from_utf16(domain);
  if (!account_domain) return base::fail(base::Report(RegistryError::SidError()).attach("failed to convert domain"));
  return std::optional<AccountName>(AccountName{*account, *account_domain});
}

RegistryResult<std::string> sid_to_string(const std::byte* sid) {
  auto wide = platform::security()->convert_sid_to_string_sid(sid);
  if (!wide)
    return base::fail(
        base::Report(wide.error()).change_context(RegistryError::SidError()).attach("`ConvertSidToStringSidW` failed"));
  auto text = platform::from_utf16(*wide);
  if (!text) return base::fail(base::Report(RegistryError::SidError()).attach("failed to convert SID"));
  return *text;
}

WindowsResult<std::vector<std::byte>> string_to_sid(std::string_view text) {
  // Windows reads the text up to its first NUL and would ignore what follows, so such text is
  // refused.
  if (text.find('\0') != std::string_view::npos) {
    HV_ERROR(kHandleTarget, "process user ID contains NULs", {"sid", text});
    return std::unexpected(WindowsError::ProcessCheckFailed("process user ID contains NULs"));
  }
  auto sid = platform::security()->convert_string_sid_to_sid(platform::to_utf16(text));
  if (!sid) {
    HV_ERROR(kHandleTarget, "failed to convert string to SID", {"err", text_of(sid.error())});
    return std::unexpected(
        WindowsError::ProcessCheckFailed("`ConvertStringSidToSidW` failed: " + text_of(sid.error())));
  }
  return *sid;
}

// Compares the binary SID with LocalSystem, LocalService and NetworkService. Text that does not
// parse is an error, not false.
WindowsResult<bool> is_system_account_sid(std::string_view text) {
  auto sid = string_to_sid(text);
  if (!sid) return std::unexpected(sid.error());
  auto security = platform::security();
  for (auto type : {platform::kWinLocalSystemSid, platform::kWinLocalServiceSid, platform::kWinNetworkServiceSid})
    if (security->is_well_known_sid(sid->data(), type)) return true;
  return false;
}

// A process without a user SID counts as a system account. Otherwise the SID is turned into text,
// which is_system_account_sid parses again.
WindowsResult<bool> is_system_account_process(const std::optional<std::vector<std::byte>>& user_sid) {
  if (!user_sid) return true;
  auto text = platform::security()->convert_sid_to_string_sid(user_sid->data());
  if (!text)
    return std::unexpected(
        WindowsError::ProcessCheckFailed("`ConvertSidToStringSidW` failed: " + text_of(text.error())));
  return is_system_account_sid(platform::from_utf16_lossy(*text));
}

std::atomic<bool>& audio_monitor_active() {
  static std::atomic<bool> active{false};
  return active;
}

// Swaps false for true in one atomic step, so of several callers at once one gets true; the others
// get false and do not hold the guard.
bool take_audio_monitor_guard() {
  bool expected = false;
  return audio_monitor_active().compare_exchange_strong(expected, true);
}

// Clears the flag without checking who set it, so call it only after take_audio_monitor_guard
// returned true.
void release_audio_monitor_guard() { audio_monitor_active().store(false); }

}  // namespace lockdown_windows::process::handle
