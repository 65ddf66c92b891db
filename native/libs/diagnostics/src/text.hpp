// Text helpers of the report: lossy UTF-8 decoding and Unicode white-space
// trimming.
#pragma once

#include <string>
#include <string_view>

namespace diagnostics::detail {

// Valid UTF-8 with every maximal invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Strips leading and trailing Unicode White_Space from valid UTF-8.
std::string_view trim_white_space(std::string_view text);

}  // namespace diagnostics::detail
