/*
 * Overwrites held bytes before letting them go, with OPENSSL_cleanse because a compiler may drop a
 * plain memset on memory that is not read again.
 */
#include "lockdown_core/secret_bytes.hpp"

#include <openssl/crypto.h>

namespace lockdown_core {

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  // Without this check a self-move would wipe the bytes it is about to take.
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

void SecretBytes::wipe() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

}  // namespace lockdown_core
