#include "lockdown_windows/process/handle.hpp"

#include <cstring>

#include "logging/log.hpp"
#include "platform/backends.hpp"
#include "platform/utf16.hpp"

namespace lockdown_windows::process::handle {

namespace {

constexpr const char* kTarget = "lockdown_windows::process::handle";

using registry::RegistryError;
using registry::RegistryResult;

}  // namespace

void close_handle(platform::Handle handle) {
  if (platform::is_no_handle(handle)) return;
  auto closed = platform::handles()->close_handle(handle);
  if (!closed) HV_ERROR(kTarget, "failed to close handle", {"err", platform::display(closed.error())});
}

TokenUserBuffer::TokenUserBuffer(std::size_t size)
    : storage_(new std::uint64_t[(size + 7) / 8]()), size_(size) {}

RegistryResult<TokenUserBuffer> get_token_information(platform::Handle token) {
  auto security = platform::security();
  platform::Dword size = 0;
  auto first = security->get_token_information(token, platform::kTokenUser, nullptr, 0, &size);
  if (first)
    return base::fail(
        base::Report(RegistryError::Token()).attach("function succeeded with empty buffer"));
  if (!first.error().is_win32(platform::kErrorInsufficientBuffer))
    return base::fail(base::Report(first.error()).change_context(RegistryError::Token()));
  if (size == 0)
    return base::fail(base::Report(first.error())
                          .change_context(RegistryError::Token())
                          .attach("`GetTokenInformation` returned 0 bytes"));
  TokenUserBuffer buffer(size);
  auto second = security->get_token_information(token, platform::kTokenUser, buffer.data(), size,
                                                &size);
  if (!second)
    return base::fail(base::Report(second.error())
                          .change_context(RegistryError::Token())
                          .attach("`GetTokenInformation` failed"));
  // TOKEN_USER starts with the pointer to its SID.
  const std::byte* sid = nullptr;
  std::memcpy(&sid, buffer.data(), sizeof sid);
  buffer.set_sid(sid);
  return buffer;
}

RegistryResult<std::string> sid_to_string(const std::byte* sid) {
  auto wide = platform::security()->convert_sid_to_string_sid(sid);
  if (!wide)
    return base::fail(base::Report(wide.error())
                          .change_context(RegistryError::SidError())
                          .attach("`ConvertSidToStringSidW` failed"));
  auto text = platform::from_utf16(*wide);
  if (!text) return base::fail(base::Report(RegistryError::SidError()).attach("failed to convert SID"));
  return *text;
}

}  // namespace lockdown_windows::process::handle
