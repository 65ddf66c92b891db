/*
 * Turns PEM texts into TLS server contexts and memory BIOs into strings, with owning pointers
 * around the OpenSSL objects and OpenSSL's queued errors in the exceptions.
 */
#include "openssl_util.hpp"

#include <openssl/pem.h>

#include <stdexcept>

namespace exam_server {

BioPtr new_memory_bio() {
  BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio) throw std::runtime_error(openssl_error("BIO_new failed"));
  return bio;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  // Copied by length, because the bytes belong to the BIO and carry no terminator.
  return std::string(data, static_cast<std::size_t>(len));
}

SslCtxPtr new_server_context(const std::string& cert_pem, const std::string& key_pem) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  if (!ctx) throw std::runtime_error(openssl_error("SSL_CTX_new failed"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);

  BioPtr cert_bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr),
                                                   &X509_free);
  BioPtr key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!cert || !key) throw std::runtime_error(openssl_error("cannot read certificate or key"));
  // The context takes its own references, so the local owners may release theirs on return. The
  // last check refuses a key that does not belong to the certificate, which would otherwise show
  // up only in a handshake.
  if (SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1)
    throw std::runtime_error(openssl_error("cannot use certificate or key"));
  return ctx;
}

}  // namespace exam_server
