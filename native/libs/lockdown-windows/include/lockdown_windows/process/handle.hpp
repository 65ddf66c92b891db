// Handles, tokens and SIDs of the Windows process layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "lockdown_windows/registry.hpp"
#include "platform/types.hpp"

namespace lockdown_windows::process::handle {

// Closes a handle; 0 and INVALID_HANDLE_VALUE are no handle and are left alone.
// A failed close is logged ("failed to close handle") and goes no further.
void close_handle(platform::Handle handle);

// The TokenUser information of a token: the buffer, 8-byte aligned and exactly
// as long as the size query said, and the SID inside it (valid while the
// buffer lives; moving keeps it valid).
class TokenUserBuffer {
 public:
  explicit TokenUserBuffer(std::size_t size);
  std::byte* data() { return reinterpret_cast<std::byte*>(storage_.get()); }
  std::span<const std::byte> bytes() const {
    return {reinterpret_cast<const std::byte*>(storage_.get()), size_};
  }
  const std::byte* sid() const { return sid_; }
  void set_sid(const std::byte* sid) { sid_ = sid; }

 private:
  std::unique_ptr<std::uint64_t[]> storage_;
  std::size_t size_;
  const std::byte* sid_ = nullptr;
};

// GetTokenInformation(TokenUser), size first, then data.
registry::RegistryResult<TokenUserBuffer> get_token_information(platform::Handle token);

// ConvertSidToStringSidW: "S-1-5-21-...".
registry::RegistryResult<std::string> sid_to_string(const std::byte* sid);

}  // namespace lockdown_windows::process::handle
