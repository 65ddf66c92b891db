// Binary SIDs (revision, sub-authority count, 48-bit big-endian authority,
// 32-bit little-endian sub-authorities) and their "S-1-5-..." form.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::sim {

std::optional<std::vector<std::byte>> sid_from_text(std::string_view text);
// Nothing when the bytes at `sid` are not a valid SID.
std::optional<std::string> sid_to_text(const std::byte* sid);
std::size_t sid_length(const std::byte* sid);

}  // namespace platform::sim
