/*
 * Builds a certificate chain in memory and returns it as DER, leaf first. make_signer_chain walks
 * from the root down, making a key and a certificate for each name and keeping both just long
 * enough to sign the next one below. Private keys are never returned; they are freed along the
 * way. A failure that is detected at one link discards the whole chain.
 */
#include "sim/certificates.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace platform::sim {

namespace {

// Turns an OpenSSL free function into a stateless deleter, so early returns release what was
// built.
template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Free<X509, X509_free>>;
using Name = std::unique_ptr<X509_NAME, Free<X509_NAME, X509_NAME_free>>;

std::vector<unsigned char> sha256(const std::string& text) {
  std::vector<unsigned char> out(32);
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &size, EVP_sha256(), nullptr);
  return out;
}

// The seed depends on the common name alone, so two names that differ only in organization get the
// same deterministic key. Changing the prefix text would change those keys and with them the
// thumbprints.
Key make_key(const CertificateName& name, bool deterministic) {
  std::vector<unsigned char> seed(32);
  if (deterministic) {
    seed = sha256("halvarin simulated signer key: " + name.common_name);
  } else if (RAND_bytes(seed.data(), 32) != 1) {
    return nullptr;
  }
  return Key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

// The order C, O, CN is part of the encoded name. OpenSSL limits O and CN to 1 to 64 characters,
// so an empty or longer value gives nullptr.
Name make_name(const CertificateName& n) {
  Name name(X509_NAME_new());
  auto add = [&](const char* field, const std::string& value) {
    return X509_NAME_add_entry_by_txt(name.get(), field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  if (!name || !add("C", "US") || !add("O", n.organization) || !add("CN", n.common_name)) return nullptr;
  return name;
}

bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // X509_add_ext stores a copy, so ext is still ours to free.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

Cert make_certificate(const CertificateName& subject, EVP_PKEY* subject_key, X509* issuer_cert, EVP_PKEY* issuer_key,
                      bool is_ca, bool deterministic) {
  Cert cert(X509_new());
  auto subject_name = make_name(subject);
  if (!cert || !subject_name) return nullptr;
  // Version numbers count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  std::vector<unsigned char> serial(8);
  if (deterministic) {
    auto digest = sha256("halvarin simulated serial: " + subject.common_name);
    std::copy(digest.begin(), digest.begin() + 8, serial.begin());
  } else {
    RAND_bytes(serial.data(), 8);
  }
  // For example 0xC3 becomes 0x43, which also spares the DER integer a leading zero byte.
  serial[0] &= 0x7F;  // positive
  BIGNUM* bn = BN_bin2bn(serial.data(), 8, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Fixed dates, not the clock, keep deterministic certificates identical between runs.
  ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), "20240101000000Z");
  ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), "20440101000000Z");
  X509_set_subject_name(cert.get(), subject_name.get());
  X509_set_issuer_name(cert.get(), issuer_cert ? X509_get_subject_name(issuer_cert) : subject_name.get());
  X509_set_pubkey(cert.get(), subject_key);
  X509* issuer = issuer_cert ? issuer_cert : cert.get();
  bool ok = add_extension(cert.get(), issuer, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "CA:FALSE") &&
            add_extension(cert.get(), issuer, NID_key_usage,
                          is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature") &&
            (is_ca || add_extension(cert.get(), issuer, NID_ext_key_usage, "codeSigning"));
  // Signing comes last because the signature covers all fields set above. Ed25519 does its own
  // hashing, so the digest must be null.
  if (!ok || X509_sign(cert.get(), issuer_key, nullptr) == 0) return nullptr;
  return cert;
}

std::vector<std::byte> der_of(X509* cert) {
  unsigned char* out = nullptr;
  // With out null, OpenSSL allocates the buffer, which must be released with OPENSSL_free.
  int size = i2d_X509(cert, &out);
  if (size <= 0) return {};
  std::vector<std::byte> der(reinterpret_cast<std::byte*>(out), reinterpret_cast<std::byte*>(out) + size);
  OPENSSL_free(out);
  return der;
}

}  // namespace

std::optional<std::vector<std::vector<std::byte>>> make_signer_chain(const std::vector<CertificateName>& leaf_to_root,
                                                                     bool deterministic) {
  if (leaf_to_root.empty()) return std::nullopt;
  std::vector<std::vector<std::byte>> chain(leaf_to_root.size());
  Cert issuer_cert;
  Key issuer_key;
  // From the root down: each certificate is signed by the one above it.
  for (std::size_t i = leaf_to_root.size(); i-- > 0;) {
    Key key = make_key(leaf_to_root[i], deterministic);
    if (!key) return std::nullopt;
    EVP_PKEY* signing_key = issuer_key ? issuer_key.get() : key.get();
    // With three names, i = 2 is the self-signed root, 1 an intermediate CA and 0 the leaf. A
    // single name gives a self-signed certificate that is no CA.
    Cert cert = make_certificate(leaf_to_root[i], key.get(), issuer_cert.get(), signing_key, i > 0, deterministic);
    if (!cert) return std::nullopt;
    chain[i] = der_of(cert.get());
    if (chain[i].empty()) return std::nullopt;
    issuer_cert = std::move(cert);
    issuer_key = std::move(key);
  }
  return chain;
}

}  // namespace platform::sim
