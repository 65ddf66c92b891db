// The OpenSSL primitives of the age format, and age's base64 (standard
// alphabet, no padding, canonical only).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lockdown_core::age::detail {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool random_bytes(std::span<std::uint8_t> out);
// scrypt with N = 2^work_factor, r = 8, p = 1.
bool scrypt(ByteView passphrase, ByteView salt, int work_factor, std::span<std::uint8_t> out);
bool hkdf_sha256(ByteView key, ByteView salt, std::string_view info, std::span<std::uint8_t> out);
bool hmac_sha256(ByteView key, ByteView data, std::span<std::uint8_t, 32> out);
// ChaCha20-Poly1305 with a 32-byte key and a 12-byte nonce; the 16-byte tag
// follows the ciphertext. Both append to `out`.
bool chacha20_poly1305_seal(ByteView key, ByteView nonce, ByteView plaintext, Bytes& out);
bool chacha20_poly1305_open(ByteView key, ByteView nonce, ByteView sealed, Bytes& out);

std::string base64_encode(ByteView bytes);
std::optional<Bytes> base64_decode(std::string_view text);

}  // namespace lockdown_core::age::detail
