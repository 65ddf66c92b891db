/*
 * Checks the generated test certificates with OpenSSL itself and not through a TLS connection. One
 * test verifies each leaf certificate against a chosen root and host name, including the pairs
 * that must fail. The other works on the files in a folder of its own: it makes a PKI, reads it
 * back, then deletes one file and expects a new set.
 */
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "exam_server/test_pki.hpp"
#include "peer_test_support.hpp"

namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Reads the first certificate in the text. The result is null when there is none, and the BIO only
// borrows the string, which outlives it here.
X509Ptr parse(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
}

// Verifies `leaf` for TLS server use against `root` alone, with the host
// name check of `host`.
bool verifies(const std::string& leaf_pem, const std::string& root_pem, const std::string& host) {
  X509Ptr leaf = parse(leaf_pem);
  X509Ptr root = parse(root_pem);
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  // The store takes a reference of its own, so root is still freed by its own pointer.
  X509_STORE_add_cert(store.get(), root.get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
  // No intermediate certificates are passed, so the leaf has to be issued by the root directly.
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  // An address such as "::1" is matched against the certificate's IP entries. For "localhost" the
  // parse as an address fails and the DNS name check is set instead.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  return X509_verify_cert(ctx.get()) == 1;
}

TEST(TestPki, CertificatesVerifyOnlyWhereTheyShould) {
  const auto& pki = peer_test::shared_pki();
  for (const char* host : {"localhost", "127.0.0.1", "::1", "auth.test.invalid"})
    EXPECT_TRUE(verifies(pki.server.cert_pem, pki.ca_cert_pem, host)) << host;
  EXPECT_FALSE(verifies(pki.server.cert_pem, pki.ca_cert_pem, "other.invalid"));
  EXPECT_TRUE(verifies(pki.wrong_host.cert_pem, pki.ca_cert_pem, exam_server::kWrongHostName));
  EXPECT_FALSE(verifies(pki.wrong_host.cert_pem, pki.ca_cert_pem, "localhost"));
  EXPECT_FALSE(verifies(pki.untrusted.cert_pem, pki.ca_cert_pem, "localhost"));
  // The same certificate passes with its own CA, which shows that the failure above comes from the
  // issuer and not from the name or the dates.
  EXPECT_TRUE(verifies(pki.untrusted.cert_pem, pki.untrusted_ca_cert_pem, "localhost"));

  X509Ptr leaf = parse(pki.server.cert_pem);
  EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(leaf.get())), EVP_PKEY_EC);
}

TEST(TestPki, FilesHoldThePemTextsAndAreReadBack) {
  const auto dir = peer_test::make_temp_dir();
  const auto made = exam_server::make_test_pki(dir);
  EXPECT_EQ(made.ca_cert_file, dir / "ca.pem");
  const auto opened = exam_server::open_or_make_test_pki(dir);
  EXPECT_EQ(opened.ca_cert_pem, made.ca_cert_pem);
  // An equal private key shows that the files were read back, as a newly made PKI would have
  // another key.
  EXPECT_EQ(opened.server.key_pem, made.server.key_pem);
  EXPECT_EQ(opened.untrusted.cert_pem, made.untrusted.cert_pem);
  EXPECT_EQ((std::filesystem::status(made.server.key_file).permissions() & std::filesystem::perms::others_read),
            std::filesystem::perms::none);

  // One missing file is enough for the whole set to be made again, which the changed CA
  // certificate shows.
  std::filesystem::remove(dir / "wrong-host.pem");
  const auto remade = exam_server::open_or_make_test_pki(dir);
  EXPECT_NE(remade.ca_cert_pem, made.ca_cert_pem);
  EXPECT_TRUE(std::filesystem::exists(dir / "wrong-host.pem"));
  std::filesystem::remove_all(dir);
}

}  // namespace
