// Process information queries.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace lockdown_windows::process {

// The session of the first process in a fresh snapshot whose image name is
// exactly `image_name`; nothing when there is none or its session cannot be read.
std::optional<std::uint32_t> process_session_id(std::string_view image_name);

}  // namespace lockdown_windows::process
