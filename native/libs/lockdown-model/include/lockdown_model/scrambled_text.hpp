// Text kept scrambled in the program image and restored when it is needed.
// The literal handed to the constructor is consumed at compile time, so only
// the scrambled bytes reach the binary.
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace lockdown_model::detail {

template <std::size_t N>
class ScrambledText {
 public:
  consteval ScrambledText(const char (&text)[N]) {  // NOLINT: built from literals
    for (std::size_t i = 0; i + 1 < N; ++i) bytes_[i] = static_cast<char>(static_cast<unsigned char>(text[i]) ^ key(i));
  }

  static constexpr std::size_t size() { return N - 1; }

  // Restores the text into `out` (of size()), for secrets kept in wiped memory.
  void reveal_into(unsigned char* out) const {
    for (std::size_t i = 0; i < bytes_.size(); ++i)
      out[i] = static_cast<unsigned char>(static_cast<unsigned char>(bytes_[i]) ^ key(i));
  }

  std::string reveal() const {
    std::string out(bytes_.size(), '\0');
    for (std::size_t i = 0; i < bytes_.size(); ++i)
      out[i] = static_cast<char>(static_cast<unsigned char>(bytes_[i]) ^ key(i));
    return out;
  }

 private:
  // A light scramble: a key stream of the position and the length.
  static constexpr unsigned char key(std::size_t i) {
    return static_cast<unsigned char>(0xA5u ^ (i * 0x3Du) ^ (N * 0x11u));
  }

  std::array<char, N - 1> bytes_{};
};

// Each entry is restored by a routine of its own from its scrambled constant.
template <std::size_t N>
std::string reveal(const ScrambledText<N>& text) {
  return text.reveal();
}

}  // namespace lockdown_model::detail
