/*
 * Checks which root certificates are handed out as PEM text when SSL_CERT_FILE or SSL_CERT_DIR
 * point at files the test wrote. Certificates are made on the spot with chosen validity and usage,
 * written below a folder of the test, and the returned text is compared byte for byte, so order
 * and formatting count too. The variables belong to the whole process, so the fixture clears both
 * before and after a test. A test sets its variable before it asks for the roots, and clears the
 * file variable before it turns to directories.
 */
#include "platform/tls_roots.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

// NOLINTBEGIN(concurrency-mt-unsafe): the tests change the environment while they are alone
namespace {

// A self-signed certificate valid from `from_days` to `to_days` (relative to
// now), optionally limited to one extended key usage.
std::string self_signed_pem(const char* cn, long from_days, long to_days, const char* eku = nullptr) {
  // A fresh key for each call makes two certificates differ even when their names and dates agree.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  // The field counts from zero, so 2 means version 3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  // Days become seconds: -1 is 86400 seconds ago, which leaves room for the clock while the
  // certificate is being checked.
  X509_gmtime_adj(X509_getm_notBefore(cert), from_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), to_days * 86400);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Issuer and subject are the same name, which together with signing by its own key makes the
  // certificate self-signed.
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  // Without a usage the extension is left out entirely, which stands for a certificate with no
  // limit on its purpose.
  if (eku != nullptr) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_ext_key_usage, eku);
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers all fields set above; a later change would
  // invalidate it.
  X509_sign(cert, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // The data pointer refers to memory inside the BIO, so the text is copied before the BIO is
  // freed.
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

class TlsRootsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time out of each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() / ("hv-tls-roots-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    std::filesystem::remove_all(dir_);
  }
  // Writing to a name that exists replaces its content, which the test of changed files relies on.
  // The folder part of the name must exist already.
  std::filesystem::path write(const std::string& name, const std::string& text) {
    auto path = dir_ / name;
    std::ofstream(path) << text;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(TlsRootsTest, CertFileKeepsOnlyCurrentServerAuthenticationRoots) {
  const auto good = self_signed_pem("good", -1, 30);
  const auto server_auth = self_signed_pem("server", -1, 30, "serverAuth");
  const auto expired = self_signed_pem("expired", -30, -1);
  // The start lies two days ahead, so this one is not yet valid; the expired one ended a day ago.
  const auto future = self_signed_pem("future", 2, 30);
  const auto code_signing = self_signed_pem("codesign", -1, 30, "codeSigning");
  // Wanted and unwanted certificates alternate, so a reader that stops at the first bad one would
  // lose the server certificate.
  const auto file = write("roots.pem", good + expired + server_auth + future + code_signing);
  ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  // The survivors keep their order in the file: the one without a usage limit, then the one for
  // server authentication.
  EXPECT_EQ(platform::trusted_tls_roots_pem(), good + server_auth);
}

TEST_F(TlsRootsTest, CertDirectoriesAreReadInsteadOfTheStore) {
  std::filesystem::create_directories(dir_ / "a");
  std::filesystem::create_directories(dir_ / "b");
  const auto one = self_signed_pem("one", -1, 30);
  const auto two = self_signed_pem("two", -1, 30);
  write("a/one.pem", one);
  write("b/two.pem", two);
  // Several directories are separated by a colon and their roots follow in the order of the list.
  const std::string dirs = (dir_ / "a").string() + ":" + (dir_ / "b").string();
  ::setenv("SSL_CERT_DIR", dirs.c_str(), 1);
  EXPECT_EQ(platform::trusted_tls_roots_pem(), one + two);
}

TEST_F(TlsRootsTest, OverridesWithoutCertificatesGiveNoRoots) {
  ::setenv("SSL_CERT_FILE", write("empty.pem", "").c_str(), 1);
  // An empty override still counts as an override: the result is empty and does not fall back to
  // the system's store. The same holds below for a missing file and a missing directory.
  EXPECT_EQ(platform::trusted_tls_roots_pem(), "");
  ::setenv("SSL_CERT_FILE", (dir_ / "missing.pem").c_str(), 1);
  EXPECT_EQ(platform::trusted_tls_roots_pem(), "");
  ::unsetenv("SSL_CERT_FILE");
  ::setenv("SSL_CERT_DIR", (dir_ / "none").c_str(), 1);
  EXPECT_EQ(platform::trusted_tls_roots_pem(), "");
}

// The roots are kept between calls; a changed, added or removed file is read
// again on the next call.
TEST_F(TlsRootsTest, ChangedFilesAreReadAgain) {
  const auto one = self_signed_pem("one", -1, 30);
  const auto two = self_signed_pem("two", -1, 30);
  const auto file = write("roots.pem", one);
  ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  EXPECT_EQ(platform::trusted_tls_roots_pem(), one);
  // The second call has an unchanged file and must give the same text, whether it was kept or read
  // again.
  EXPECT_EQ(platform::trusted_tls_roots_pem(), one);
  // The names have equal length and the rewrite follows at once, so the two versions may be close
  // in both size and time.
  write("roots.pem", two);
  EXPECT_EQ(platform::trusted_tls_roots_pem(), two);
  ::unsetenv("SSL_CERT_FILE");
  std::filesystem::create_directories(dir_ / "d");
  ::setenv("SSL_CERT_DIR", (dir_ / "d").c_str(), 1);
  EXPECT_EQ(platform::trusted_tls_roots_pem(), "");
  // The directory was already read while empty, so a file that appears in it later has to be
  // noticed.
  write("d/one.pem", one);
  EXPECT_EQ(platform::trusted_tls_roots_pem(), one);
  // Removal must be noticed too; otherwise a root that was withdrawn would go on being trusted.
  std::filesystem::remove(dir_ / "d" / "one.pem");
  EXPECT_EQ(platform::trusted_tls_roots_pem(), "");
}

}  // namespace
// NOLINTEND(concurrency-mt-unsafe)
