// The byte forms of registry value data, as RegSetValueExW takes them and
// RegQueryValueExW gives them back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.hpp"

namespace platform::reg_data {

// REG_SZ / REG_EXPAND_SZ: UTF-16LE with one terminating NUL.
std::vector<std::byte> sz(std::string_view text);
// REG_MULTI_SZ: each text NUL-terminated, then one more NUL.
std::vector<std::byte> multi_sz(const std::vector<std::string>& texts);
// REG_DWORD: 4 bytes little-endian.
std::vector<std::byte> dword(std::uint32_t value);
// REG_QWORD: 8 bytes little-endian.
std::vector<std::byte> qword(std::uint64_t value);

// The texts of REG_MULTI_SZ data (lossy for unpaired surrogates).
std::vector<std::string> multi_sz_texts(std::span<const std::byte> data);
// Little-endian number of exactly 4 or 8 bytes.
std::optional<std::uint64_t> number(std::span<const std::byte> data);

// Data of any type as `reg query` shows it: texts as they are, numbers as
// 0x-hex, multi-texts joined with "\0", binary as upper-case hex digits.
std::string to_display(Dword type, std::span<const std::byte> data);

}  // namespace platform::reg_data
