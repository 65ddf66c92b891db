// Signer certificates: the X.509 certificates of a verified signature, each
// with its SHA-256 thumbprint, and their short display names.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lockdown_windows/error.hpp"
#include "platform/trust.hpp"

struct x509_st;
struct X509_name_st;

namespace lockdown_windows::process::signing {

// A parsed X.509 certificate (shared, immutable).
class Certificate {
 public:
  // Takes over the certificate.
  explicit Certificate(x509_st* certificate);
  const x509_st* get() const { return cert_.get(); }
  // The certificate written back as DER (empty if that fails).
  std::vector<std::byte> der() const;
  const X509_name_st* subject() const;
  const X509_name_st* issuer() const;
  std::string subject_text() const;  // RFC 2253 form
  std::string issuer_text() const;
  std::string serial_text() const;  // upper-case hex

 private:
  std::shared_ptr<x509_st> cert_;
};

// One certificate of a signer chain; equal by thumbprint alone.
struct SignerCertificate {
  Certificate certificate;
  std::string sha256_thumbprint;  // 64 upper-case hex digits of SHA-256(DER)
  friend bool operator==(const SignerCertificate& a, const SignerCertificate& b) {
    return a.sha256_thumbprint == b.sha256_thumbprint;
  }
};
// SignerCertificate { sha256_thumbprint: "..", issuer: Some(".."), subject: None }
std::string debug_text(const SignerCertificate& certificate);

// Signer certificates, unique by thumbprint: adding one whose thumbprint is
// there keeps the one that was there.
class SignerCertificateSet {
 public:
  bool insert(SignerCertificate certificate);
  void merge(const SignerCertificateSet& other);
  bool contains(const std::string& thumbprint) const { return by_thumbprint_.contains(thumbprint); }
  std::size_t size() const { return by_thumbprint_.size(); }
  bool empty() const { return by_thumbprint_.empty(); }
  std::vector<std::string> thumbprints() const;
  auto begin() const { return by_thumbprint_.begin(); }
  auto end() const { return by_thumbprint_.end(); }

 private:
  std::map<std::string, SignerCertificate> by_thumbprint_;
};
// {SignerCertificate { .. }, ..}
std::string debug_text(const SignerCertificateSet& set);

// Every certificate of every signer of an open verification state;
// CodeSignVerificationFailed when there is none.
WindowsResult<SignerCertificateSet> read_signer_certificate(platform::Handle state);
// One CERT_CONTEXT as an X.509 certificate (X509_ASN_ENCODING only).
WindowsResult<Certificate> parse_certificate(const platform::CertContext& context);
SignerCertificate new_signer_certificate(Certificate certificate);

// "CN; O=O" from the first common name and organisation of a name; nothing
// when it has neither or either cannot be read.
std::optional<std::string> cert_display_name(const X509_name_st* name);

}  // namespace lockdown_windows::process::signing
