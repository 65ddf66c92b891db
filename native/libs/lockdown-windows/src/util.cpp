/*
 * Helpers around Win32 calls: failure logging, a growable aligned byte buffer and UTF-16 strings
 * with 16-bit byte lengths. The logging functions reduce a result to true or false, or to nothing
 * in the drop variants, and can take the log level from a caller's list of error codes. The buffer
 * functions suit calls that report the size they need: is_buffer_too_small() picks out the errors
 * that ask for more room, and resize_win32_buffer() brings the buffer to requested_size.
 */
#include "lockdown_windows/util.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "base/debug_text.hpp"
#include "logging/log.hpp"
#include "platform/utf16.hpp"

namespace lockdown_windows::util {

namespace {

constexpr const char* kUtilTarget = "lockdown_windows::util";
// Each allocation and release of buffer memory must pass this same alignment; a mismatch between
// operator new and operator delete is undefined behaviour.
constexpr std::align_val_t kAlignment{128};

}  // namespace

// The first matching entry wins, so the order of the list decides between duplicate codes. An
// empty list gives Error.
logging::Level level_for(const platform::OsError& error, std::span<const ErrorLevelOverride> levels) {
  for (const auto& entry : levels)
    if (entry.code == error.code()) return entry.level;
  return logging::Level::Error;
}

void log_winapi_failure(const platform::OsError& error, logging::Level level, const std::source_location& loc) {
  HV_LOG(level, kUtilTarget, "winapi call failed", {"err", platform::display(error)},
         {"loc", fmt::format("{}:{}:{}", loc.file_name(), loc.line(), loc.column())});
}

bool log_winapi_error(platform::OsResult<void> result, std::source_location loc) {
  if (result) return true;
  log_winapi_failure(result.error(), logging::Level::Error, loc);
  return false;
}

bool log_winapi_error_with_levels(platform::OsResult<void> result, std::span<const ErrorLevelOverride> levels,
                                  std::source_location loc) {
  if (result) return true;
  log_winapi_failure(result.error(), level_for(result.error(), levels), loc);
  return false;
}

void log_winapi_error_in_drop(platform::OsResult<void> result, std::source_location loc) {
  if (!result) log_winapi_failure(result.error(), logging::Level::Error, loc);
}

void log_winapi_error_in_drop_with_levels(platform::OsResult<void> result, std::span<const ErrorLevelOverride> levels,
                                          std::source_location loc) {
  if (!result) log_winapi_failure(result.error(), level_for(result.error(), levels), loc);
}

Win32Buffer::~Win32Buffer() { free(); }

// requested_size is copied, while the storage fields are taken and zeroed. The source is left as
// an empty buffer that can be destroyed or grown again.
Win32Buffer::Win32Buffer(Win32Buffer&& other) noexcept
    : requested_size(other.requested_size),
      data_(std::exchange(other.data_, nullptr)),
      len_(std::exchange(other.len_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Win32Buffer& Win32Buffer::operator=(Win32Buffer&& other) noexcept {
  // Without this check, self-assignment would free the very storage it is about to take.
  if (this != &other) {
    free();
    requested_size = other.requested_size;
    data_ = std::exchange(other.data_, nullptr);
    len_ = std::exchange(other.len_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

// Shrinking only lowers len_ and keeps the memory. Growth past the capacity at least doubles it,
// with a floor of 8 bytes: from capacity 8, a length of 10 allocates 16 and a length of 100
// allocates 100. That moves the data, so pointers taken earlier go stale.
void Win32Buffer::set_len(std::size_t len) {
  if (len > capacity_) {
    std::size_t capacity = std::max({len, capacity_ * 2, std::size_t{8}});
    auto* grown = static_cast<std::byte*>(::operator new(capacity, kAlignment));
    // data_ is null before the first allocation, and memcpy must not get a null pointer even for
    // zero bytes.
    if (len_ > 0) std::memcpy(grown, data_, len_);
    if (data_) ::operator delete(data_, kAlignment);
    data_ = grown;
    capacity_ = capacity;
  }
  // Counts from the old length, so bytes left behind by an earlier shrink are cleared as well.
  if (len > len_) std::memset(data_ + len_, 0, len - len_);
  len_ = len;
}

void Win32Buffer::free() {
  if (data_) ::operator delete(data_, kAlignment);
  data_ = nullptr;
  len_ = 0;
  capacity_ = 0;
}

// A request above the cap leaves the buffer shorter than asked for, with the warning as the only
// sign. A request below the current length shrinks the buffer.
void resize_win32_buffer(Win32Buffer& buffer) {
  if (buffer.requested_size > kMaxWin32Buffer) HV_WARN(kUtilTarget, "attempting to allocate over 1 MiB of memory!");
  std::size_t target = std::min<std::size_t>(buffer.requested_size, kMaxWin32Buffer);
  if (target != buffer.len()) buffer.set_len(target);
}

bool is_buffer_too_small(const platform::OsError& error) {
  auto code = static_cast<std::uint32_t>(error.code());
  return code == 0x8007007A || code == 0x800700EA || code == 0xD0000023;
}

void warn_empty_buffer_success() { HV_WARN(kUtilTarget, "function succeeded with empty buffer"); }

std::string debug_text(const CountedStringError& error) {
  switch (error.kind) {
    case CountedStringError::Kind::BufferSizeExceedsU16: return "BufferSizeExceedsU16";
    case CountedStringError::Kind::NulNotFound: return "NulNotFound";
    case CountedStringError::Kind::UnpairedUtf16Surrogate:
      return base::debug::Record("UnpairedUtf16Surrogate")
          .field("unpaired_surrogate", error.unpaired_surrogate)
          .finish();
  }
  return {};
}

// length counts bytes without the NUL and maximum_length with it: "abc" gives 6 and 8. The longest
// text accepted is 32766 units, as one more would need 65536 bytes. Surrogates are checked first,
// so text that is both malformed and too long reports the surrogate. A NUL inside the text is kept
// and counted.
std::expected<CountedString, CountedStringError> counted_string(std::u16string_view text) {
  if (auto unit = platform::find_unpaired_surrogate(text))
    return std::unexpected(CountedStringError{CountedStringError::Kind::UnpairedUtf16Surrogate, *unit});
  // The byte length, and the buffer's with its NUL, must fit in 16 bits.
  if ((text.size() + 1) * 2 > 0xFFFF)
    return std::unexpected(CountedStringError{CountedStringError::Kind::BufferSizeExceedsU16});
  CountedString out;
  out.buffer = std::u16string(text);
  out.buffer.push_back(u'\0');
  out.length = static_cast<std::uint16_t>(text.size() * 2);
  out.maximum_length = static_cast<std::uint16_t>(out.buffer.size() * 2);
  return out;
}

// Only the part before the first NUL is checked and copied, so a lone surrogate after it does no
// harm. A NUL at the start gives an empty string with length 0 and maximum_length 2.
std::expected<CountedString, CountedStringError> counted_string_from_nul_terminated(std::u16string_view text) {
  auto nul = text.find(u'\0');
  if (nul == std::u16string_view::npos)
    return std::unexpected(CountedStringError{CountedStringError::Kind::NulNotFound});
  return counted_string(text.substr(0, nul));
}

}  // namespace lockdown_windows::util
