// Small X.509 certificates for tests, with names encoded as a test needs.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <string>
#include <vector>

namespace test_certs {

struct NameEntry {
  int nid;
  int string_type;  // V_ASN1_UTF8STRING, V_ASN1_IA5STRING, ...
  std::string value;
};

// A self-signed certificate (random Ed25519 key) with this subject, as DER.
inline std::vector<std::byte> make_der(const std::vector<NameEntry>& subject) {
  // The null pointer makes EVP_PKEY_keygen allocate the key. This function owns both key and cert
  // until it frees them at the end.
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  X509* cert = X509_new();
  // X.509 stores the version minus one, so 2 means v3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  ASN1_TIME_set_string(X509_getm_notBefore(cert), "20240101000000Z");
  ASN1_TIME_set_string(X509_getm_notAfter(cert), "20340101000000Z");
  X509_NAME* name = X509_get_subject_name(cert);
  // Location -1 with set 0 appends each entry as a separate RDN, so the vector's order is kept and
  // a repeated NID stays as two entries. Passing the size lets a value hold NUL bytes, as
  // BMPString text does.
  for (const auto& e : subject)
    X509_NAME_add_entry_by_NID(name, e.nid, e.string_type, reinterpret_cast<const unsigned char*>(e.value.data()),
                               static_cast<int>(e.value.size()), -1, 0);
  // The issuer is a copy of the name, so this has to follow the loop.
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  // Signing covers the fields set above, so it comes last. Ed25519 takes no separate digest, hence
  // the null.
  X509_sign(cert, key, nullptr);
  unsigned char* out = nullptr;
  // A null out makes i2d_X509 allocate the buffer, which is copied into the vector and then
  // released with OPENSSL_free.
  int size = i2d_X509(cert, &out);
  std::vector<std::byte> der(reinterpret_cast<std::byte*>(out), reinterpret_cast<std::byte*>(out) + size);
  OPENSSL_free(out);
  X509_free(cert);
  EVP_PKEY_free(key);
  return der;
}

inline std::vector<std::byte> make_der(const std::string& cn, const std::string& org) {
  std::vector<NameEntry> entries;
  // An empty argument leaves the entry out instead of adding an empty one.
  if (!org.empty()) entries.push_back({NID_organizationName, V_ASN1_UTF8STRING, org});
  if (!cn.empty()) entries.push_back({NID_commonName, V_ASN1_UTF8STRING, cn});
  return make_der(entries);
}

inline std::string sha256_upper(const std::vector<std::byte>& der) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(der.data(), der.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The high nibble goes first: byte 0xAF becomes "AF", and 32 bytes become 64 characters.
  for (unsigned i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace test_certs
