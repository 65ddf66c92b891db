#include "platform/tls_roots.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace platform {
namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

bool valid_now(X509* cert) {
  return X509_cmp_current_time(X509_get0_notBefore(cert)) < 0 &&
         X509_cmp_current_time(X509_get0_notAfter(cert)) > 0;
}

bool usable_for_server_auth(X509* cert) {
  // Without an extended key usage a certificate serves every purpose.
  if ((X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) == 0) return true;
  return (X509_get_extended_key_usage(cert) & (XKU_SSL_SERVER | XKU_ANYEKU)) != 0;
}

// Appends the usable certificates of one PEM file to `out`.
void append_file(const std::filesystem::path& path, BIO* out) {
  BioPtr in(BIO_new_file(path.c_str(), "r"), &BIO_free);
  if (!in) return;
  while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    if (valid_now(cert) && usable_for_server_auth(cert)) PEM_write_bio_X509(out, cert);
    X509_free(cert);
  }
}

void append_folder(const std::filesystem::path& folder, BIO* out) {
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.is_regular_file(ec)) files.push_back(entry.path());
  }
  for (const auto& file : files) append_file(file, out);
}

void append_folders(std::string_view list, BIO* out) {
  while (!list.empty()) {
    const auto colon = list.find(':');
    const auto item = list.substr(0, colon);
    if (!item.empty()) append_folder(std::filesystem::path(item), out);
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
}

std::string take_text(BIO* out) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace

std::string trusted_tls_roots_pem() {
  BioPtr out(BIO_new(BIO_s_mem()), &BIO_free);
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dirs = std::getenv("SSL_CERT_DIR");
  if (file != nullptr || dirs != nullptr) {
    if (file != nullptr && *file != '\0') append_file(file, out.get());
    if (dirs != nullptr) append_folders(dirs, out.get());
    return take_text(out.get());
  }
  std::error_code ec;
  const std::filesystem::path bundle = X509_get_default_cert_file();
  if (std::filesystem::is_regular_file(bundle, ec)) {
    append_file(bundle, out.get());
  } else {
    append_folders(X509_get_default_cert_dir(), out.get());
  }
  return take_text(out.get());
}

}  // namespace platform
