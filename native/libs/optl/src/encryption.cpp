/*
 * Encrypts a log record into one base64 line for the holder of a private key, and opens such a
 * line again. For each record, encrypt_log_line draws random bytes, derives a one-use X25519 key
 * pair from them, agrees on a secret with the recipient's public key and runs the HPKE key
 * schedule to get the key and nonce for seal. The line holds the one-use public key, the tag and
 * the ciphertext, in that order. open_log_line cuts it at the same places and derives the same
 * context from the private key. Errors travel as EncryptionResult values through each step.
 */
#include "optl/encryption.hpp"

#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "optl/settings.hpp"
#include "platform/random.hpp"

namespace optl {
namespace {

using std::span;
using U8 = std::uint8_t;

constexpr std::size_t kKeySize = 32;    // X25519 keys, Nsk, Npk, Nenc, Nsecret
constexpr std::size_t kAeadKey = 32;    // ChaCha20-Poly1305 Nk
constexpr std::size_t kAeadNonce = 12;  // Nn
constexpr std::size_t kTagSize = 16;    // Nt
// Both ids become part of the suite ids mixed into the derivations, so another value here gives
// other keys, and lines already written can no longer be opened.
constexpr std::uint16_t kKemId = 0x0020;
constexpr std::uint16_t kAeadId = 0x0003;

EncryptionError failure(std::string message) { return EncryptionError{std::move(message)}; }

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

void append(Bytes& out, span<const U8> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
// High byte first, as HPKE encodes its integers: 0x0020 becomes 00 20.
void append_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<U8>(v >> 8));
  out.push_back(static_cast<U8>(v & 0xff));
}

// The HKDF of one hash: RFC 5869 over HMAC.
struct Kdf {
  const EVP_MD* md;
  std::size_t hash_size;
  std::uint16_t id;
};

// Any value other than Sha384 gets SHA-256.
Kdf kdf_of(hpke::KdfHash hash) {
  if (hash == hpke::KdfHash::Sha384) return {EVP_sha384(), 48, 0x0002};
  return {EVP_sha256(), 32, 0x0001};
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// One HMAC context per hash, set up once; each use works on a copy, so the
// MAC and the digest are not looked up again for every call.
const EVP_MAC_CTX* hmac_template(const Kdf& kdf) {
  // Returns null when the MAC cannot be fetched or set up. The results are kept in statics, so
  // such a failure lasts for the life of the process and each hmac() call with that hash then
  // reports it.
  static const auto make = [](const char* digest) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    // The context holds its own reference to the MAC, so this one can go at once.
    EVP_MAC_free(mac);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(digest), 0),
                           OSSL_PARAM_construct_end()};
    if (ctx && EVP_MAC_CTX_set_params(ctx, params) != 1) {
      EVP_MAC_CTX_free(ctx);
      ctx = nullptr;
    }
    return ctx;
  };
  // Initialization of function statics is thread-safe, and afterwards the templates are only read
  // and duplicated, so threads can share them without a lock.
  static const EVP_MAC_CTX* sha256 = make("SHA256");
  static const EVP_MAC_CTX* sha384 = make("SHA384");
  return kdf.hash_size == 48 ? sha384 : sha256;
}

EncryptionResult<SecretBytes> hmac(const Kdf& kdf, span<const U8> key, span<const U8> data) {
  SecretBytes out(kdf.hash_size);
  const EVP_MAC_CTX* base = hmac_template(kdf);
  MacCtx ctx(base ? EVP_MAC_CTX_dup(base) : nullptr);
  // EVP_MAC_init takes a null key to mean that no key is being given, so an empty key needs a real
  // pointer with length 0. HMAC pads keys with zero bytes, which makes an empty salt equal to one
  // of hash_size zeros.
  static const U8 kNoKey = 0;
  std::size_t length = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), key.empty() ? &kNoKey : key.data(), key.size(), nullptr) != 1 ||
      EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) != 1 || length != kdf.hash_size) {
    return base::fail(failure("HMAC failed"));
  }
  return out;
}

EncryptionResult<SecretBytes> hkdf_expand(const Kdf& kdf, span<const U8> prk, span<const U8> info, std::size_t length) {
  // The block counter is one byte and starts at 1, so at most 255 blocks exist: 255 * 48 = 12240
  // bytes with SHA-384.
  if (length > 255 * kdf.hash_size) return base::fail(failure("HKDF output too long"));
  SecretBytes out(length);
  SecretBytes block;
  std::size_t done = 0;
  // Each pass adds one hash block and the last is cut to fit. For 48 bytes with a 32-byte hash,
  // the first pass copies 32 and the second 16.
  for (U8 counter = 1; done < length; ++counter) {
    // The input is the previous block, then info, then the counter. On the first pass block is
    // empty, so the input is just info and 01.
    SecretBytes input(block.size() + info.size() + 1);
    std::copy(block.view().begin(), block.view().end(), input.data());
    std::copy(info.begin(), info.end(), input.data() + block.size());
    input.data()[input.size() - 1] = counter;
    auto next = hmac(kdf, prk, input.view());
    if (!next) return std::unexpected(std::move(next.error()));
    block = std::move(*next);
    const std::size_t take = std::min(block.size(), length - done);
    std::copy(block.data(), block.data() + take, out.data() + done);
    done += take;
  }
  return out;
}

// LabeledExtract and LabeledExpand of RFC 9180 for one suite id.
struct Labeled {
  // The suite id and label go in front of the input of every derivation, so values derived for
  // different purposes or suites stay apart even from the same secret.
  Kdf kdf;
  Bytes suite_id;

  EncryptionResult<SecretBytes> extract(span<const U8> salt, std::string_view label, span<const U8> ikm) const {
    SecretBytes input;
    Bytes labeled;
    append(labeled, "HPKE-v1");
    append(labeled, suite_id);
    append(labeled, label);
    append(labeled, ikm);
    input = SecretBytes(labeled);
    OPENSSL_cleanse(labeled.data(), labeled.size());
    return hmac(kdf, salt, input.view());
  }

  EncryptionResult<SecretBytes> expand(span<const U8> prk, std::string_view label, span<const U8> info,
                                       std::size_t length) const {
    Bytes labeled;
    // The output length is part of the input, so a shorter output is not simply the start of a
    // longer one. It has to fit in 16 bits; the callers here ask for 48 bytes at most.
    append_u16(labeled, static_cast<std::uint16_t>(length));
    append(labeled, "HPKE-v1");
    append(labeled, suite_id);
    append(labeled, label);
    append(labeled, info);
    return hkdf_expand(kdf, prk, labeled, length);
  }
};

// The KEM keeps SHA-256 whatever hash the suite uses: with Sha384 the shared secret still comes
// from SHA-256, and only the key schedule after it uses SHA-384.
Labeled kem_labels() {
  Bytes id;
  append(id, "KEM");
  append_u16(id, kKemId);
  return {kdf_of(hpke::KdfHash::Sha256), std::move(id)};
}

Labeled suite_labels(const Kdf& kdf) {
  Bytes id;
  append(id, "HPKE");
  append_u16(id, kKemId);
  append_u16(id, kdf.id);
  append_u16(id, kAeadId);
  return {kdf, std::move(id)};
}

EncryptionResult<Pkey> private_key_of(span<const U8> bytes) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes.data(), bytes.size()));
  if (!key) return base::fail(failure("invalid X25519 private key"));
  return key;
}

EncryptionResult<Bytes> public_key_bytes(EVP_PKEY* key) {
  Bytes out(kKeySize);
  // Goes in as the buffer's size and comes back as the bytes written, hence the second check.
  std::size_t size = out.size();
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &size) != 1 || size != kKeySize)
    return base::fail(failure("X25519 public key unavailable"));
  return out;
}

// DH(sk, pk): the X25519 shared value; an all-zero result is refused.
EncryptionResult<SecretBytes> diffie_hellman(EVP_PKEY* own, span<const U8> peer_public) {
  // Bytes of the wrong length give a null key here, which ends as an error and not as a read past
  // the span.
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!peer) return base::fail(failure("invalid X25519 public key"));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own, nullptr));
  SecretBytes out(kKeySize);
  std::size_t size = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &size) != 1 || size != kKeySize) {
    return base::fail(failure("X25519 key agreement failed"));
  }
  return out;
}

// ExtractAndExpand of the KEM, then the key schedule of base mode.
EncryptionResult<hpke::SenderContext> key_schedule(const Kdf& kdf, Bytes enc, span<const U8> dh,
                                                   span<const U8> recipient_public, span<const U8> info) {
  const Labeled kem = kem_labels();
  // Both sides must build this from the same two values in the same order, the one-use public key
  // and then the recipient's; otherwise they arrive at different secrets and open fails. It is a
  // copy because enc itself moves into the result.
  Bytes kem_context = enc;
  append(kem_context, recipient_public);
  auto eae_prk = kem.extract({}, "eae_prk", dh);
  if (!eae_prk) return std::unexpected(std::move(eae_prk.error()));
  auto shared = kem.expand(eae_prk->view(), "shared_secret", kem_context, kKeySize);
  if (!shared) return std::unexpected(std::move(shared.error()));

  const Labeled suite = suite_labels(kdf);
  // Base mode has no pre-shared key, but its empty id is hashed all the same, since the context
  // has a fixed place for it.
  auto psk_id_hash = suite.extract({}, "psk_id_hash", {});
  auto info_hash = suite.extract({}, "info_hash", info);
  if (!psk_id_hash || !info_hash) return base::fail(failure("HPKE key schedule failed"));
  Bytes context{0x00};  // mode_base
  append(context, psk_id_hash->view());
  append(context, info_hash->view());
  // The shared secret goes in as the salt, and the input keying material is the empty pre-shared
  // key.
  auto secret = suite.extract(shared->view(), "secret", {});
  if (!secret) return std::unexpected(std::move(secret.error()));
  auto key = suite.expand(secret->view(), "key", context, kAeadKey);
  auto nonce = suite.expand(secret->view(), "base_nonce", context, kAeadNonce);
  auto exporter = suite.expand(secret->view(), "exp", context, kdf.hash_size);
  if (!key || !nonce || !exporter) return base::fail(failure("HPKE key schedule failed"));
  return hpke::SenderContext{std::move(enc), std::move(*shared), std::move(*key), std::move(*nonce),
                             std::move(*exporter)};
}

EncryptionResult<void> random_bytes(span<U8> out) {
  if (!platform::gen_random(std::span<std::uint8_t>(out.data(), out.size())))
    return base::fail(failure("the system's random source failed"));
  return {};
}

}  // namespace

SecretBytes::~SecretBytes() {
  // OPENSSL_cleanse is used because a plain memset before the memory is freed may be optimized
  // away. A moved-from object is empty and has nothing to wipe.
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

namespace hpke {

namespace {

// The derived pair with its imported private key: the import is the one
// scalar multiplication of the derivation.
struct DerivedKey {
  KeyPair pair;
  Pkey key;
};

// Deterministic: the same ikm gives the same pair, so a one-use pair is only as fresh and as
// secret as the bytes passed in.
EncryptionResult<DerivedKey> derive_key(span<const U8> ikm) {
  const Labeled kem = kem_labels();
  auto prk = kem.extract({}, "dkp_prk", ikm);
  if (!prk) return std::unexpected(std::move(prk.error()));
  auto sk = kem.expand(prk->view(), "sk", {}, kKeySize);
  if (!sk) return std::unexpected(std::move(sk.error()));
  auto key = private_key_of(sk->view());
  if (!key) return std::unexpected(std::move(key.error()));
  auto pk = public_key_bytes(key->get());
  if (!pk) return std::unexpected(std::move(pk.error()));
  return DerivedKey{KeyPair{std::move(*sk), std::move(*pk)}, std::move(*key)};
}

}  // namespace

EncryptionResult<KeyPair> derive_key_pair(span<const U8> ikm) {
  auto derived = derive_key(ikm);
  if (!derived) return std::unexpected(std::move(derived.error()));
  return std::move(derived->pair);
}

// ikm_e must be new random bytes for each message. Repeating it for the same recipient and info
// repeats the key and the nonce as well. The public half of the derived pair becomes the context's
// enc, which the recipient needs to reach the same secret.
EncryptionResult<SenderContext> setup_base_sender(KdfHash kdf, span<const U8> recipient_public_key, span<const U8> info,
                                                  span<const U8> ikm_e) {
  auto ephemeral = derive_key(ikm_e);
  if (!ephemeral) return std::unexpected(std::move(ephemeral.error()));
  auto dh = diffie_hellman(ephemeral->key.get(), recipient_public_key);
  if (!dh) return std::unexpected(std::move(dh.error()));
  return key_schedule(kdf_of(kdf), ephemeral->pair.public_key, dh->view(), recipient_public_key, info);
}

// Reaches the sender's secret from the other side: the recipient's private key with enc gives the
// same X25519 value as the one-use private key with the recipient's public key. The recipient's
// own public key is computed again because the key schedule mixes it in.
EncryptionResult<SenderContext> setup_base_recipient(KdfHash kdf, span<const U8> enc,
                                                     span<const U8> recipient_private_key, span<const U8> info) {
  auto key = private_key_of(recipient_private_key);
  if (!key) return std::unexpected(std::move(key.error()));
  auto own_public = public_key_bytes(key->get());
  if (!own_public) return std::unexpected(std::move(own_public.error()));
  auto dh = diffie_hellman(key->get(), enc);
  if (!dh) return std::unexpected(std::move(dh.error()));
  return key_schedule(kdf_of(kdf), Bytes(enc.begin(), enc.end()), dh->view(), *own_public, info);
}

// Uses base_nonce as it is, without a message counter, so a context may seal one message only; a
// second would reuse the nonce under the same key. The cipher adds no padding, so the ciphertext
// is as long as the plaintext.
EncryptionResult<Sealed> seal(const SenderContext& context, span<const U8> aad, span<const U8> plaintext) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  Sealed out{Bytes(plaintext.size()), Bytes(kTagSize)};
  int n = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and the key and nonce
  // come last, when their sizes are settled.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, kAeadNonce, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, context.key.data(), context.base_nonce.data()) == 1;
  // A null output pointer tells OpenSSL that these bytes are authenticated but not encrypted.
  if (ok && !aad.empty()) ok = EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1;
  if (ok && !plaintext.empty())
    ok = EVP_EncryptUpdate(ctx.get(), out.ciphertext.data(), &n, plaintext.data(),
                           static_cast<int>(plaintext.size())) == 1;
  // The tag exists only once the final step is done, so it is fetched after it.
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out.ciphertext.data() + out.ciphertext.size(), &n) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, out.tag.data()) == 1;
  if (!ok) return base::fail(failure("ChaCha20-Poly1305 seal failed"));
  return out;
}

// Takes the parts seal produced; aad must be the same bytes, or the tag check fails.
EncryptionResult<Bytes> open(const SenderContext& context, span<const U8> aad, span<const U8> ciphertext,
                             span<const U8> tag) {
  if (tag.size() != kTagSize) return base::fail(failure("bad tag length"));
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  Bytes out(ciphertext.size());
  int n = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, kAeadNonce, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, context.key.data(), context.base_nonce.data()) == 1;
  if (ok && !aad.empty()) ok = EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1;
  if (ok && !ciphertext.empty())
    ok = EVP_DecryptUpdate(ctx.get(), out.data(), &n, ciphertext.data(), static_cast<int>(ciphertext.size())) == 1;
  // The tag has to be set before the final step, which compares it. The cast is there because the
  // control call takes a non-const pointer, though it only reads the tag.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, const_cast<U8*>(tag.data())) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), out.data() + out.size(), &n) == 1;
  // out already holds decrypted bytes by now, but they are unauthenticated until the final step
  // succeeds, so a failure discards them.
  if (!ok) return base::fail(failure("ChaCha20-Poly1305 open failed"));
  return out;
}

}  // namespace hpke

std::string LineEncoder::finish() const { return base64_unpadded(bytes_); }

std::string base64_unpadded(span<const U8> bytes) {
  // EVP_EncodeBlock writes 4 characters for every 3 bytes begun, and a closing NUL. For 50 bytes
  // that is 4 * 17 + 1 = 69; the resize drops the NUL to leave 68, and removing one '=' leaves 67.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Takes text with or without padding, by stripping it and adding back what makes the length a
// multiple of 4. "QUI" becomes "QUI=", which decodes to 3 bytes; less the one '=' added, 2 remain.
std::optional<Bytes> decode_base64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string padded(text);
  while (padded.size() % 4 != 0) padded += '=';
  Bytes out(padded.size() / 4 * 3 + 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(padded.data()),
                                static_cast<int>(padded.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t size = static_cast<std::size_t>(n) - (padded.size() - text.size());
  out.resize(size);
  return out;
}

Bytes log_recipient_public_key() {
  // The key is the XOR of two arrays in the settings. The loop runs over the length of the first,
  // so the mask must be at least as long.
  Bytes key(settings::kLogRecipientKeyMasked.size());
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = settings::kLogRecipientKeyMasked[i] ^ settings::kLogRecipientKeyMask[i];
  return key;
}

EncryptionResult<void> check_recipient_key(span<const U8> key) {
  if (key.size() != kKeySize) return base::fail(failure("key length should match"));
  return {};
}

// The sink is written only after sealing has succeeded, so a failure adds nothing to it. A
// 100-byte record makes 32 + 16 + 100 = 148 bytes, or 198 characters of unpadded base64.
EncryptionResult<void> encrypt_log_line(std::string_view record, LineEncoder& sink, span<const U8> recipient) {
  if (auto checked = check_recipient_key(recipient); !checked) return checked;
  SecretBytes ikm(kKeySize);
  if (auto drawn = random_bytes(span<U8>(ikm.data(), ikm.size())); !drawn) return drawn;
  // The hash, the empty info and the empty aad below must match those in open_log_line; none of
  // them is stored in the line.
  auto context = hpke::setup_base_sender(hpke::KdfHash::Sha384, recipient, {}, ikm.view());
  if (!context) return std::unexpected(std::move(context.error()));
  auto sealed = hpke::seal(*context, {}, span(reinterpret_cast<const U8*>(record.data()), record.size()));
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  sink.write(context->enc);
  sink.write(sealed->tag);
  sink.write(sealed->ciphertext);
  return {};
}

EncryptionResult<void> encrypt_log_line(std::string_view record, LineEncoder& sink) {
  const Bytes key = log_recipient_public_key();
  return encrypt_log_line(record, sink, key);
}

EncryptionResult<std::string> open_log_line(std::string_view line, span<const U8> private_key) {
  auto bytes = decode_base64(line);
  if (!bytes) return base::fail(failure("the line is not base64"));
  // 48 bytes is the length of an encrypted empty record, so that is still accepted. The check also
  // keeps the cuts below within the span.
  if (bytes->size() < kKeySize + kTagSize) return base::fail(failure("the line is too short"));
  const span<const U8> all(*bytes);
  auto context = hpke::setup_base_recipient(hpke::KdfHash::Sha384, all.first(kKeySize), private_key, {});
  if (!context) return std::unexpected(std::move(context.error()));
  auto opened = hpke::open(*context, {}, all.subspan(kKeySize + kTagSize), all.subspan(kKeySize, kTagSize));
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::string(opened->begin(), opened->end());
}

}  // namespace optl
