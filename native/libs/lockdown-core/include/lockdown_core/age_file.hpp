// The age file format, version 1, with one passphrase (scrypt) recipient:
// the binary form (no ASCII armor), a STREAM payload of 64 KiB chunks.
// Written on OpenSSL's scrypt, HKDF-SHA-256, HMAC-SHA-256 and
// ChaCha20-Poly1305; files interoperate with the `age` tool.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/report.hpp"

namespace lockdown_core::age {

enum class AgeError {
  Header,          // not an age v1 file, or a malformed header
  NotPassphrase,   // the header holds another recipient, or more than one
  WorkFactor,      // the file's scrypt work factor is out of the accepted range
  Passphrase,      // the passphrase does not open the file key
  HeaderMac,       // the header was changed
  Payload,         // the payload is cut, extended or changed
  Crypto,          // an OpenSSL primitive failed
};

// Fixed texts, e.g. "incorrect passphrase".
std::string display(AgeError error);

template <class T>
using Result = base::Result<T, AgeError>;

// The largest work factor (log2 of scrypt's N) a reader accepts: age's own
// default for passphrases, so files the `age` tool writes can be read.
inline constexpr int kMaxReadWorkFactor = 18;

// A new age file of `plaintext`, to one scrypt recipient of `passphrase`,
// with a fresh file key, salt and payload nonce. `work_factor` is log2(N).
Result<std::vector<std::uint8_t>> encrypt_with_passphrase(std::span<const std::uint8_t> plaintext,
                                                          std::span<const std::uint8_t> passphrase, int work_factor);

// The plaintext of a whole age file, which must have exactly one scrypt
// recipient with a work factor of at most `max_work_factor`.
Result<std::vector<std::uint8_t>> decrypt_with_passphrase(std::span<const std::uint8_t> file,
                                                          std::span<const std::uint8_t> passphrase,
                                                          int max_work_factor = kMaxReadWorkFactor);

}  // namespace lockdown_core::age
