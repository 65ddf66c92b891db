// Small OpenSSL helpers shared by the PKI and the TLS listeners.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace exam_server {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;

// `what` followed by the queued OpenSSL errors; clears the queue.
inline std::string openssl_error(const std::string& what) {
  std::string out = what;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  return out;
}

BioPtr new_memory_bio();
std::string bio_text(BIO* bio);

// A TLS server context with the certificate and key (PEM), TLS 1.2 and 1.3.
SslCtxPtr new_server_context(const std::string& cert_pem, const std::string& key_pem);

}  // namespace exam_server
