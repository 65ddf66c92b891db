// Bytes as upper-case hex pairs with a space between them ("0A 1F"), for
// comparing encodings in the tests.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace protocol {

inline std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02X}", c);
  }
  return out;
}

}  // namespace protocol
