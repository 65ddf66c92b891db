/*
 * Makes the certificates for TLS tests and keeps them as PEM texts and as files in one directory.
 * Two CAs are created: the first signs the normal server certificate and one for another host
 * name, the second signs one with the normal names. make_test_pki creates the whole set and writes
 * the first CA's file last. open_or_make_test_pki reads an existing set back, or makes a new one
 * when a file is missing.
 */
#include "exam_server/test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>

#include "openssl_util.hpp"

namespace exam_server {
namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

constexpr long kDay = 24L * 60 * 60;

PkeyPtr new_p256_key() {
  PkeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!key) throw std::runtime_error(openssl_error("EC key generation failed"));
  return key;
}

// Random serials keep certificates apart when a directory is made again under the same CA names.
void set_random_serial(X509* cert) {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), bytes.size()) != 1) throw std::runtime_error(openssl_error("RAND_bytes failed"));
  bytes[0] &= 0x7F;  // positive
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(bytes.data(), bytes.size(), nullptr), &BN_free);
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)))
    throw std::runtime_error(openssl_error("serial number failed"));
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The key identifier extensions are computed from these two certificates, so the subject's
  // public key must be set before this is called.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error(openssl_error("extension " + value));
  // X509_add_ext stores a copy, so the extension is freed here whether or not that worked.
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (!ok) throw std::runtime_error(openssl_error("X509_add_ext failed"));
}

bool is_ip_address(const std::string& name) {
  // Sixteen bytes hold an IPv6 address, the larger of the two results.
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// Addresses need the IP type, because clients do not match an address against DNS entries.
// "localhost" and "::1" give "DNS:localhost,IP:::1".
std::string subject_alt_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ',';
    out += (is_ip_address(n) ? "IP:" : "DNS:") + n;
  }
  return out;
}

struct Issued {
  PkeyPtr key;
  X509Ptr cert;
};

// A certificate for `key` named `common_name`; self-signed when issuer is null.
X509Ptr new_certificate(EVP_PKEY* key, const std::string& common_name, const Issued* issuer,
                        const std::vector<std::string>& names) {
  X509Ptr cert(X509_new(), &X509_free);
  if (!cert) throw std::runtime_error(openssl_error("X509_new failed"));
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  set_random_serial(cert.get());
  // Starts a day in the past, so a clock that runs somewhat behind still accepts the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kDay);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650 * kDay);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("exam server test PKI"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  // A self-signed certificate is its own issuer, so its subject name must be complete before it is
  // copied as the issuer name.
  X509* issuer_cert = issuer ? issuer->cert.get() : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert));

  // Must precede the authority key identifier: in a self-signed certificate that one is taken from
  // the identifier added here.
  add_extension(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
  add_extension(cert.get(), issuer_cert, NID_authority_key_identifier, "keyid:always");
  if (!issuer) {
    // Lets this certificate sign others. The branch below forbids that for a leaf and limits it to
    // TLS servers with the given names.
    add_extension(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), issuer_cert, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), issuer_cert, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), issuer_cert, NID_subject_alt_name, subject_alt_names(names));
  }
  EVP_PKEY* signing_key = issuer ? issuer->key.get() : key;
  // The signature covers the fields and extensions set above, so signing comes last; a later
  // change would make it invalid.
  if (X509_sign(cert.get(), signing_key, EVP_sha256()) == 0)
    throw std::runtime_error(openssl_error("X509_sign failed"));
  return cert;
}

Issued new_ca(const std::string& common_name) {
  PkeyPtr key = new_p256_key();
  X509Ptr cert = new_certificate(key.get(), common_name, nullptr, {});
  return {std::move(key), std::move(cert)};
}

// The first name also becomes the common name, so `names` must not be empty.
Issued new_leaf(const Issued& ca, const std::vector<std::string>& names) {
  PkeyPtr key = new_p256_key();
  X509Ptr cert = new_certificate(key.get(), names.front(), &ca, names);
  return {std::move(key), std::move(cert)};
}

std::string cert_pem(X509* cert) {
  BioPtr bio = new_memory_bio();
  if (PEM_write_bio_X509(bio.get(), cert) != 1) throw std::runtime_error(openssl_error("PEM cert"));
  return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
  BioPtr bio = new_memory_bio();
  // A null cipher writes the key unencrypted, so it can be loaded without a passphrase.
  if (PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw std::runtime_error(openssl_error("PEM key"));
  return bio_text(bio.get());
}

// Writes to a temporary file in the same directory and renames it, so the final name does not show
// a half-written file and an older one is replaced in one step. The inner block closes the stream
// before the rename.
void write_file(const std::filesystem::path& path, const std::string& text) {
  const auto tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + tmp);
  }
  std::filesystem::rename(tmp, path);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The file layout of a PKI directory.
TestPki layout(const std::filesystem::path& dir) {
  // Fills in the paths only. The PEM texts stay empty until the files are made or read.
  TestPki pki;
  pki.dir = dir;
  pki.ca_cert_file = dir / "ca.pem";
  pki.untrusted_ca_cert_file = dir / "untrusted-ca.pem";
  pki.server = {dir / "server.pem", dir / "server.key", {}, {}};
  pki.wrong_host = {dir / "wrong-host.pem", dir / "wrong-host.key", {}, {}};
  pki.untrusted = {dir / "untrusted.pem", dir / "untrusted.key", {}, {}};
  return pki;
}

// Expects the paths from layout; fills the texts and writes the same texts to the files.
void store(KeyPair& pair, const Issued& issued) {
  pair.cert_pem = cert_pem(issued.cert.get());
  pair.key_pem = key_pem(issued.key.get());
  write_file(pair.key_file, pair.key_pem);
  std::filesystem::permissions(pair.key_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  write_file(pair.cert_file, pair.cert_pem);
}

}  // namespace

TestPki make_test_pki(const std::filesystem::path& dir, const std::vector<std::string>& extra_server_names) {
  std::filesystem::create_directories(dir);
  TestPki pki = layout(dir);

  // Covers loopback by name and by IPv4 and IPv6 address, so a client may connect by any of them.
  std::vector<std::string> names{"localhost", "127.0.0.1", "::1"};
  names.insert(names.end(), extra_server_names.begin(), extra_server_names.end());

  const Issued ca = new_ca("exam server test CA");
  const Issued other_ca = new_ca("exam server untrusted CA");
  store(pki.server, new_leaf(ca, names));
  // Each of the two bad certificates has one defect: this one chains to the first CA but carries
  // another name, and the next has the right names but chains to the second CA. A refused
  // connection thus points to one check.
  store(pki.wrong_host, new_leaf(ca, {kWrongHostName}));
  store(pki.untrusted, new_leaf(other_ca, names));

  pki.ca_cert_pem = cert_pem(ca.cert.get());
  pki.untrusted_ca_cert_pem = cert_pem(other_ca.cert.get());
  write_file(pki.untrusted_ca_cert_file, pki.untrusted_ca_cert_pem);
  // Written last: its presence marks a complete PKI for open_or_make_test_pki.
  write_file(pki.ca_cert_file, pki.ca_cert_pem);
  return pki;
}

TestPki open_or_make_test_pki(const std::filesystem::path& dir) {
  TestPki pki = layout(dir);
  for (const auto* file :
       {&pki.ca_cert_file, &pki.untrusted_ca_cert_file, &pki.server.cert_file, &pki.server.key_file,
        &pki.wrong_host.cert_file, &pki.wrong_host.key_file, &pki.untrusted.cert_file, &pki.untrusted.key_file}) {
    // One missing file renews the whole set, since new CA keys would not match certificates signed
    // by the old ones. The new set has no extra server names.
    if (!std::filesystem::exists(*file)) return make_test_pki(dir);
  }
  pki.ca_cert_pem = read_file(pki.ca_cert_file);
  pki.untrusted_ca_cert_pem = read_file(pki.untrusted_ca_cert_file);
  for (KeyPair* pair : {&pki.server, &pki.wrong_host, &pki.untrusted}) {
    pair->cert_pem = read_file(pair->cert_file);
    pair->key_pem = read_file(pair->key_file);
  }
  return pki;
}

}  // namespace exam_server
