// Security descriptors written in SDDL. The simulated machine checks the
// syntax the way ConvertStringSecurityDescriptorToSecurityDescriptorW does and
// keeps the descriptor as its SDDL text (an opaque self-relative blob).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace platform::sim {

// Nothing when the text is not a valid descriptor.
std::optional<std::vector<std::byte>> security_descriptor_from_sddl_text(std::string_view sddl);

}  // namespace platform::sim
