// Helpers shared by the Windows facilities: logging OS calls whose failure the
// caller ignores, buffers for calls that fill caller memory, and counted UTF-16
// strings for native calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <type_traits>

#include "logging/level.hpp"
#include "platform/os_error.hpp"

namespace lockdown_windows::util {

// One entry of a level table: failures with this HRESULT are logged at `level`.
struct ErrorLevelOverride {
  platform::Hresult code;
  logging::Level level;
};

// Logs "winapi call failed" (fields `err`, `loc`) at `level`.
void log_winapi_failure(const platform::OsError& error, logging::Level level, const std::source_location& loc);
// The level for `error` from a table: the first entry with its code, else error.
logging::Level level_for(const platform::OsError& error, std::span<const ErrorLevelOverride> levels);

// The value of a successful call; a failed call is logged at error level and
// gives nothing.
template <class T>
  requires(!std::is_void_v<T>)
std::optional<T> log_winapi_error(platform::OsResult<T> result,
                                  std::source_location loc = std::source_location::current()) {
  if (result) return std::move(*result);
  log_winapi_failure(result.error(), logging::Level::Error, loc);
  return std::nullopt;
}

// Whether the call succeeded; a failure is logged at error level.
bool log_winapi_error(platform::OsResult<void> result, std::source_location loc = std::source_location::current());

template <class T>
  requires(!std::is_void_v<T>)
std::optional<T> log_winapi_error_with_levels(platform::OsResult<T> result, std::span<const ErrorLevelOverride> levels,
                                              std::source_location loc = std::source_location::current()) {
  if (result) return std::move(*result);
  log_winapi_failure(result.error(), level_for(result.error(), levels), loc);
  return std::nullopt;
}

bool log_winapi_error_with_levels(platform::OsResult<void> result, std::span<const ErrorLevelOverride> levels,
                                  std::source_location loc = std::source_location::current());

// For destructors and clean-up paths.
void log_winapi_error_in_drop(platform::OsResult<void> result,
                              std::source_location loc = std::source_location::current());
void log_winapi_error_in_drop_with_levels(platform::OsResult<void> result, std::span<const ErrorLevelOverride> levels,
                                          std::source_location loc = std::source_location::current());

// OS-filled buffers are capped at 1 MiB.
inline constexpr std::size_t kMaxWin32Buffer = 0x100000;

// A byte buffer, 128-byte aligned, for calls that write into caller memory.
// `requested_size` is the in/out size the call reports.
class Win32Buffer {
 public:
  Win32Buffer() = default;
  ~Win32Buffer();
  Win32Buffer(Win32Buffer&& other) noexcept;
  Win32Buffer& operator=(Win32Buffer&& other) noexcept;
  Win32Buffer(const Win32Buffer&) = delete;
  Win32Buffer& operator=(const Win32Buffer&) = delete;

  std::byte* data() { return data_; }
  const std::byte* data() const { return data_; }
  std::size_t len() const { return len_; }
  std::size_t capacity() const { return capacity_; }
  std::span<const std::byte> bytes() const { return {data_, len_}; }

  // Grows (zero-filling) or shrinks the length; capacity only grows.
  void set_len(std::size_t len);
  void free();

  std::uint32_t requested_size = 0;

 private:
  std::byte* data_ = nullptr;
  std::size_t len_ = 0;
  std::size_t capacity_ = 0;
};

// Sets the length to the requested size, capped at 1 MiB (with a warning
// "attempting to allocate over 1 MiB of memory!" above it).
void resize_win32_buffer(Win32Buffer& buffer);

// Whether a failure means "the buffer is too small": insufficient buffer, more
// data, or the native buffer-too-small status.
bool is_buffer_too_small(const platform::OsError& error);
// The warning of a call that succeeded on an empty buffer.
void warn_empty_buffer_success();

// Calls `call(data, &size)` (size in: the buffer's length; out: what the call
// needs or wrote) once, and once more with a buffer of the size it asked for
// when it reports the buffer too small. The filled buffer, trimmed to the
// reported size, or the call's error.
template <class Call>
platform::OsResult<Win32Buffer> call_with_win32_buffer(Call&& call, Win32Buffer buffer = {}) {
  auto attempt = [&]() -> platform::OsResult<void> {
    buffer.requested_size = static_cast<std::uint32_t>(buffer.len());
    return call(buffer.data(), &buffer.requested_size);
  };
  bool was_empty = buffer.len() == 0;
  auto first = attempt();
  if (!first && is_buffer_too_small(first.error())) {
    resize_win32_buffer(buffer);
    auto second = attempt();
    if (!second) {
      buffer.free();
      return std::unexpected(second.error());
    }
    buffer.set_len(std::min<std::size_t>(buffer.len(), buffer.requested_size));
    return buffer;
  }
  if (!first) {
    buffer.free();
    return std::unexpected(first.error());
  }
  if (was_empty) warn_empty_buffer_success();
  buffer.set_len(std::min<std::size_t>(buffer.len(), buffer.requested_size));
  return buffer;
}

// Errors of building a counted UTF-16 string (a UNICODE_STRING).
struct CountedStringError {
  enum class Kind { BufferSizeExceedsU16, NulNotFound, UnpairedUtf16Surrogate };
  Kind kind;
  std::uint16_t unpaired_surrogate = 0;
  friend bool operator==(const CountedStringError&, const CountedStringError&) = default;
};
std::string debug_text(const CountedStringError& error);

// A length-prefixed UTF-16 string: `length` and `maximum_length` in bytes,
// `buffer` holding the units and one terminating NUL.
struct CountedString {
  std::u16string buffer;
  std::uint16_t length = 0;
  std::uint16_t maximum_length = 0;
};

// The text as a counted string.
std::expected<CountedString, CountedStringError> counted_string(std::u16string_view text);
// The text up to its terminating NUL, which must be there.
std::expected<CountedString, CountedStringError> counted_string_from_nul_terminated(std::u16string_view text);

}  // namespace lockdown_windows::util
