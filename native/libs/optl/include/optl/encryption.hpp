// HPKE (RFC 9180) in base mode with DHKEM(X25519, HKDF-SHA256) and
// ChaCha20-Poly1305, the KDF generic over its hash (HKDF-SHA256 or
// HKDF-SHA384), on OpenSSL primitives; and the sealed lines of the log and
// trace files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/report.hpp"

namespace optl {

using Bytes = std::vector<std::uint8_t>;

// Bytes that are wiped when they end.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  ~SecretBytes();
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(SecretBytes&&) noexcept = default;

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  std::span<const std::uint8_t> view() const { return bytes_; }

 private:
  Bytes bytes_;
};

struct EncryptionError {
  std::string message;
};
inline std::string display(const EncryptionError& e) { return e.message; }

template <class T>
using EncryptionResult = base::Result<T, EncryptionError>;

namespace hpke {

enum class KdfHash { Sha256, Sha384 };

// The sender's side of one base-mode context, with what RFC 9180's test
// vectors show.
struct SenderContext {
  Bytes enc;
  SecretBytes shared_secret;
  SecretBytes key;
  SecretBytes base_nonce;
  SecretBytes exporter_secret;
};

struct KeyPair {
  SecretBytes private_key;
  Bytes public_key;
};

// DeriveKeyPair of DHKEM(X25519, HKDF-SHA256).
EncryptionResult<KeyPair> derive_key_pair(std::span<const std::uint8_t> ikm);
// SetupBaseS with the ephemeral key pair derived from `ikm_e`.
EncryptionResult<SenderContext> setup_base_sender(KdfHash kdf, std::span<const std::uint8_t> recipient_public_key,
                                                  std::span<const std::uint8_t> info,
                                                  std::span<const std::uint8_t> ikm_e);
// SetupBaseR: the same context from the recipient's private key.
EncryptionResult<SenderContext> setup_base_recipient(KdfHash kdf, std::span<const std::uint8_t> enc,
                                                     std::span<const std::uint8_t> recipient_private_key,
                                                     std::span<const std::uint8_t> info);

// ChaCha20-Poly1305 with sequence number 0 (the base nonce): ciphertext and
// the 16-byte tag apart.
struct Sealed {
  Bytes ciphertext;
  Bytes tag;
};
EncryptionResult<Sealed> seal(const SenderContext& context, std::span<const std::uint8_t> aad,
                              std::span<const std::uint8_t> plaintext);
EncryptionResult<Bytes> open(const SenderContext& context, std::span<const std::uint8_t> aad,
                             std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> tag);

}  // namespace hpke

// Base64 (standard alphabet, no padding) of the bytes written into it.
class LineEncoder {
 public:
  void write(std::span<const std::uint8_t> bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  // The text of everything written, without a line end.
  std::string finish() const;

 private:
  Bytes bytes_;
};
std::string base64_unpadded(std::span<const std::uint8_t> bytes);
// Reads base64 with or without padding; nothing on a bad character.
std::optional<Bytes> decode_base64(std::string_view text);

// The 32 bytes of the log reader's public key, recovered from the settings.
Bytes log_recipient_public_key();
// "key length should match" unless the key has 32 bytes.
EncryptionResult<void> check_recipient_key(std::span<const std::uint8_t> key);

// Seals one record text for `recipient` (HPKE, KDF HKDF-SHA384, empty info
// and associated data, a new ephemeral key from 32 random bytes) and writes
// the encapsulated key, the tag and the ciphertext into `sink`.
EncryptionResult<void> encrypt_log_line(std::string_view record, LineEncoder& sink,
                                        std::span<const std::uint8_t> recipient);
// The same for the key of the settings.
EncryptionResult<void> encrypt_log_line(std::string_view record, LineEncoder& sink);

// Opens one line of a .log or .trace file (without its line end).
EncryptionResult<std::string> open_log_line(std::string_view line, std::span<const std::uint8_t> private_key);

}  // namespace optl
