// Settings of the protocol messages that the project supplies.
#pragma once

#include <string_view>

namespace protocol::settings {

// The 36-character client identifier that starts the text of the
// deprecation digest; the exam server knows the same value. Replace it
// with the identifier agreed with the server.
inline constexpr std::string_view kDeprecationClientIdentifier = "5b0e7c4d-2f1a-4e8b-9c63-a7d15e2f08b9";

}  // namespace protocol::settings
