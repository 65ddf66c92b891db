// The data that a retrieved message's l_param points to, with its real size.
#pragma once

#include <cstdint>
#include <span>

namespace platform {

// The bytes of `l_param` when it is the data copy of the calling thread's
// last retrieved message; empty, with null data, for any other l_param.
std::span<const std::uint8_t> message_data(std::intptr_t l_param);

}  // namespace platform
