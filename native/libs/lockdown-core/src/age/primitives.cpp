/*
 * Wraps OpenSSL's ChaCha20-Poly1305, scrypt, HKDF and HMAC, and carries its own unpadded base64.
 * The calls keep no state between them, and contexts are freed when their owner goes out of scope.
 * Failure is reported as false or an empty optional, so callers must check the result before using
 * an output buffer. Sealing and opening share one routine that differs only in direction and in
 * where the tag comes from.
 */
#include "age/primitives.hpp"

#include <array>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include "platform/random.hpp"

namespace lockdown_core::age::detail {
namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Two overloads let one deleter serve both the fetched algorithm and the context made from it.
struct KdfFree {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

constexpr std::size_t kPrimitivesTagSize = 16;
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for anything outside the alphabet, including '=' and line breaks, which is how the
// decoder comes to refuse padding and wrapped text.
int alphabet_index(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Seal or open; `seal` decides the direction and the tag handling.
bool chacha20_poly1305(bool seal, ByteView key, ByteView nonce, ByteView input, Bytes& out) {
  if (key.size() != 32 || nonce.size() != 12) return false;
  if (!seal && input.size() < kPrimitivesTagSize) return false;
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  const int enc = seal ? 1 : 0;
  if (EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data(), enc) != 1) return false;
  // When opening, the last 16 bytes are the tag: 48 sealed bytes give a body of 32. The result
  // lands after what `out` already holds, and the resize may move its storage, so `input` must not
  // be a view into `out`.
  const std::size_t body = seal ? input.size() : input.size() - kPrimitivesTagSize;
  const std::size_t start = out.size();
  out.resize(start + body + (seal ? kPrimitivesTagSize : 0));
  int written = 0;
  // An empty body skips this step, so sealing nothing yields just the 16-byte tag.
  if (body > 0 && EVP_CipherUpdate(ctx.get(), out.data() + start, &written, input.data(), static_cast<int>(body)) != 1)
    return false;
  // OpenSSL needs the expected tag before the final call, since that is where the comparison
  // happens.
  if (!seal) {
    std::array<std::uint8_t, kPrimitivesTagSize> tag{};
    std::copy(input.end() - kPrimitivesTagSize, input.end(), tag.begin());
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kPrimitivesTagSize, tag.data()) != 1) return false;
  }
  int final_len = 0;
  // When opening, a wrong key, nonce or tag shows up here, after plaintext was already written.
  // Shrinking `out` back drops those unauthenticated bytes and keeps the earlier contents.
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + start + written, &final_len) != 1) {
    out.resize(start);
    return false;
  }
  // The tag exists only once the final call has run, so it is fetched last, into the 16 bytes
  // reserved behind the body.
  if (seal && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kPrimitivesTagSize, out.data() + start + body) != 1)
    return false;
  return true;
}

}  // namespace

bool random_bytes(std::span<std::uint8_t> out) { return platform::gen_random(out).has_value(); }

bool scrypt(ByteView passphrase, ByteView salt, int work_factor, std::span<std::uint8_t> out) {
  // A factor of 0 would give N = 1, which scrypt does not allow. At 30 the working memory is
  // already 1 TiB.
  if (work_factor < 1 || work_factor > 30) return false;
  // OpenSSL refuses to run when its memory estimate exceeds `maxmem`, and its default limit is too
  // small for high factors. The limit below is about twice the need: factor 18 needs 256 MiB and
  // is allowed roughly 512 MiB.
  const std::uint64_t n = std::uint64_t{1} << work_factor;
  constexpr std::uint64_t r = 8, p = 1;
  // Room for scrypt's working memory (128 * r * N) and its buffers.
  const std::uint64_t maxmem = std::uint64_t{2} * 128 * r * (n + 2) + 128 * r * p;
  return EVP_PBE_scrypt(reinterpret_cast<const char*>(passphrase.data()), passphrase.size(), salt.data(), salt.size(),
                        n, r, p, maxmem, out.data(), out.size()) == 1;
}

bool hkdf_sha256(ByteView key, ByteView salt, std::string_view info, std::span<std::uint8_t> out) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return false;
  std::unique_ptr<EVP_KDF_CTX, KdfFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return false;
  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker; without a salt only four slots are used.
  // The parameters point at the caller's buffers instead of copying them, so those must stay alive
  // until the derivation returns.
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size());
  // An empty salt is HKDF's default (a block of zeros), which age relies on.
  if (!salt.empty())
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  // The size of `out` sets how much is derived; HKDF with SHA-256 can give at most 255 * 32 = 8160
  // bytes.
  return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

bool hmac_sha256(ByteView key, ByteView data, std::span<std::uint8_t, 32> out) {
  unsigned int len = 0;
  return HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len) !=
             nullptr &&
         len == 32;
}

bool chacha20_poly1305_seal(ByteView key, ByteView nonce, ByteView plaintext, Bytes& out) {
  return chacha20_poly1305(true, key, nonce, plaintext, out);
}

bool chacha20_poly1305_open(ByteView key, ByteView nonce, ByteView sealed, Bytes& out) {
  return chacha20_poly1305(false, key, nonce, sealed, out);
}

std::string base64_encode(ByteView bytes) {
  std::string out;
  // Rounds up to the unpadded length: 1 byte gives 2 characters, 2 give 3, and 3 give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One byte fills two characters, the second padded with four zero bits: 0x4D becomes 19 and 16,
  // "TQ".
  if (rest == 1) {
    const std::uint32_t v = bytes[i] << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  // One character over a multiple of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = alphabet_index(c);
    if (v < 0) return std::nullopt;
    // Old bits may shift out of the top harmlessly, because at most 12 low bits are ever pending.
    // For "TQ", 19 and 16 make 1232 with 12 bits; taking the top 8 gives 77 (0x4D) and leaves four
    // zero bits. "TR" leaves a 1 there and is refused below.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Canonical form only: the bits left over must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace lockdown_core::age::detail
