/*
 * Turns the certificates that a Windows trust check found into a set of signers keyed by SHA-256
 * thumbprint, and gives readable text for their names. Raw contexts from the provider state are
 * parsed with OpenSSL, hashed and inserted, so a certificate that turns up in several chains is
 * kept once. A single unreadable certificate is logged and skipped, and reading fails as a whole
 * only when nothing usable is left. The provider state must still be open while it is read.
 */
#include "lockdown_windows/process/certificate.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "base/debug_text.hpp"
#include "base/hex.hpp"
#include "logging/log.hpp"
#include "platform/backends.hpp"
#include "platform/utf16.hpp"

namespace lockdown_windows::process::signing {

namespace {

constexpr const char* kCertificateTarget = "lockdown_windows::process::signing";

WindowsError certificate_failed(std::string text) { return WindowsError::CodeSignVerificationFailed(std::move(text)); }

// Gives the whole name in RFC 2253 form, or an empty string when OpenSSL cannot print it.
std::string name_text(const X509_NAME* name) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return {};
  char* data = nullptr;
  // The data pointer refers to memory owned by the BIO, so the text is copied into a string before
  // the BIO is freed.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// A directory string as text: UTF8String, PrintableString, TeletexString or
// BMPString; anything else, or bytes that do not decode, is an error.
std::expected<std::string, std::string> directory_string(const ASN1_STRING* value) {
  const auto* data = ASN1_STRING_get0_data(value);
  auto size = static_cast<std::size_t>(ASN1_STRING_length(value));
  std::string bytes(reinterpret_cast<const char*>(data), size);
  switch (ASN1_STRING_type(value)) {
    case V_ASN1_UTF8STRING: {
      auto units = platform::to_utf16(bytes);
      auto back = platform::from_utf16(units);
      // The check is a round trip: bytes that are not valid UTF-8, such as a lone 0xFF, do not
      // come back unchanged from UTF-16 and are refused.
      if (!back || *back != bytes) return std::unexpected("invalid UTF-8 in UTF8String");
      return bytes;
    }
    case V_ASN1_PRINTABLESTRING:
      for (unsigned char c : bytes)
        if (c >= 0x80) return std::unexpected("invalid character in PrintableString");
      return bytes;
    case V_ASN1_T61STRING: {
      std::u16string units;  // read as ISO 8859-1
      // Each byte maps to the code point of the same number, so 0xE9 becomes U+00E9 and no input
      // can fail.
      for (unsigned char c : bytes) units += static_cast<char16_t>(c);
      return platform::from_utf16_lossy(units);
    }
    case V_ASN1_BMPSTRING: {
      // BMPString stores two bytes per unit, high byte first: 0x00 0x41 gives 0x0041, the letter
      // A. An odd length would leave half a unit and make the loop read past the end.
      if (size % 2 != 0) return std::unexpected("odd length of BMPString");
      std::u16string units;
      for (std::size_t i = 0; i < size; i += 2)
        units += static_cast<char16_t>((static_cast<unsigned char>(bytes[i]) << 8) |
                                       static_cast<unsigned char>(bytes[i + 1]));
      auto text = platform::from_utf16(units);
      if (!text) return std::unexpected("invalid UTF-16 in BMPString");
      return *text;
    }
    default: return std::unexpected(fmt::format("unsupported string type {}", ASN1_tag2str(ASN1_STRING_type(value))));
  }
}

// The first attribute of a type in RDN order; nothing when there is none.
std::optional<std::expected<std::string, std::string>> first_attribute(const X509_NAME* name, int nid) {
  // The search begins after the given index, so -1 includes entry 0.
  int at = X509_NAME_get_index_by_NID(name, nid, -1);
  if (at < 0) return std::nullopt;
  return directory_string(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
}

void add_certificate(SignerCertificateSet& set, Certificate certificate) {
  set.insert(new_signer_certificate(std::move(certificate)));
}

// Collects from both places where the provider keeps certificates, the chain elements and the
// signer's own chain. The same certificate often appears in both, and the set drops the repeat.
void read_signer(const platform::ProviderSigner& signer, std::size_t signer_idx, SignerCertificateSet& set) {
  if (signer.chain_elements) {
    for (std::size_t chain_idx = 0; chain_idx < signer.chain_elements->size(); ++chain_idx) {
      auto cert = parse_certificate((*signer.chain_elements)[chain_idx]);
      if (!cert) {
        HV_ERROR(kCertificateTarget, "failed to get chain certificate", {"err", display(cert.error())},
                 {"signer_idx", signer_idx}, {"chain_idx", chain_idx});
        // One bad entry does not hide the rest of the chain; the logged indices tell which one was
        // left out.
        continue;
      }
      add_certificate(set, std::move(*cert));
    }
  }
  for (std::size_t signer_chain_idx = 0; signer_chain_idx < signer.cert_chain.size(); ++signer_chain_idx) {
    const auto& provider_cert = signer.cert_chain[signer_chain_idx];
    if (!provider_cert) {
      HV_ERROR(kCertificateTarget, "no signer certificate found", {"signer_idx", signer_idx},
               {"signer_chain_idx", signer_chain_idx});
      continue;
    }
    auto cert = parse_certificate(*provider_cert);
    if (!cert) {
      HV_ERROR(kCertificateTarget, "failed to get signer certificate", {"err", display(cert.error())},
               {"signer_idx", signer_idx}, {"signer_chain_idx", signer_chain_idx});
      continue;
    }
    add_certificate(set, std::move(*cert));
  }
}

}  // namespace

// Takes ownership of the pointer and frees it with X509_free, so the caller must not free it as
// well.
Certificate::Certificate(x509_st* certificate) : cert_(certificate, X509_free) {}

std::vector<std::byte> Certificate::der() const {
  // With a null output pointer, i2d_X509 allocates the buffer itself, which then has to be
  // released with OPENSSL_free. A failed encoding gives an empty vector.
  unsigned char* out = nullptr;
  int size = i2d_X509(cert_.get(), &out);
  if (size <= 0) return {};
  std::vector<std::byte> der(reinterpret_cast<std::byte*>(out), reinterpret_cast<std::byte*>(out) + size);
  OPENSSL_free(out);
  return der;
}

// The returned name points into the certificate and is valid only as long as that lives.
const X509_name_st* Certificate::subject() const { return X509_get_subject_name(cert_.get()); }
const X509_name_st* Certificate::issuer() const { return X509_get_issuer_name(cert_.get()); }
std::string Certificate::subject_text() const { return name_text(subject()); }
std::string Certificate::issuer_text() const { return name_text(issuer()); }

// Prints the stored magnitude bytes of the serial number in order, so the bytes 0A 1B read as
// 0A1B. The sign is not part of them.
std::string Certificate::serial_text() const {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert_.get());
  return base::hex_upper(
      std::span(ASN1_STRING_get0_data(serial), static_cast<std::size_t>(ASN1_STRING_length(serial))));
}

std::string debug_text(const SignerCertificate& c) {
  return base::debug::Record("SignerCertificate")
      .field("sha256_thumbprint", c.sha256_thumbprint)
      .field("issuer", cert_display_name(c.certificate.issuer()))
      .field("subject", cert_display_name(c.certificate.subject()))
      .finish();
}

// Returns false when the thumbprint is already present, and the earlier entry then stays.
bool SignerCertificateSet::insert(SignerCertificate certificate) {
  // The key is copied out first because the certificate that holds it is moved in the next
  // statement.
  auto key = certificate.sha256_thumbprint;
  return by_thumbprint_.emplace(std::move(key), std::move(certificate)).second;
}

// The other set is left unchanged; its entries are copied, and on equal thumbprints the one
// already here wins.
void SignerCertificateSet::merge(const SignerCertificateSet& other) {
  for (const auto& [thumbprint, c] : other) insert(c);
}

std::vector<std::string> SignerCertificateSet::thumbprints() const {
  std::vector<std::string> out;
  out.reserve(by_thumbprint_.size());
  for (const auto& [thumbprint, c] : by_thumbprint_) out.push_back(thumbprint);
  return out;
}

std::string debug_text(const SignerCertificateSet& set) {
  std::string out = "{";
  // The text starts with one brace, so a length above 1 means that an entry has been written and a
  // comma is needed.
  for (const auto& [thumbprint, c] : set) out += (out.size() > 1 ? ", " : "") + debug_text(c);
  return out + "}";
}

WindowsResult<SignerCertificateSet> read_signer_certificate(platform::Handle state) {
  auto provider = platform::trust()->provider_data(state);
  if (!provider) return std::unexpected(certificate_failed("state data handle was invalid"));
  SignerCertificateSet set;
  for (std::size_t signer_idx = 0; signer_idx < provider->signers.size(); ++signer_idx) {
    const auto& signer = provider->signers[signer_idx];
    if (!signer) {
      HV_ERROR(kCertificateTarget, "failed to get certificate signer", {"signer_idx", signer_idx});
      continue;
    }
    read_signer(*signer, signer_idx, set);
  }
  // Missing signers and unparsable certificates were only logged, so this is where a result
  // without a single signer becomes an error. Callers never receive an empty set.
  if (set.empty()) return std::unexpected(certificate_failed("failed to get signer certificate"));
  return set;
}

WindowsResult<Certificate> parse_certificate(const platform::CertContext& context) {
  // The bytes are handed to a DER X.509 parser, so a context that declares another encoding is
  // refused before parsing.
  if (context.encoding_type != platform::kX509AsnEncoding) {
    HV_ERROR(kCertificateTarget, "cert has unsupported encoding type", {"encoding", context.encoding_type});
    return std::unexpected(certificate_failed("cert has unsupported encoding type"));
  }
  if (context.encoded.empty()) return std::unexpected(certificate_failed("certificate was empty"));
  // d2i_X509 moves the pointer it is given past the parsed data, so it gets a local copy.
  const auto* p = reinterpret_cast<const unsigned char*>(context.encoded.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(context.encoded.size()));
  if (!cert) {
    HV_ERROR(kCertificateTarget, "failed to parse cert contents", {"err", "malformed DER certificate"});
    return std::unexpected(certificate_failed("certificate could not be parsed"));
  }
  // From here the Certificate owns the parsed object.
  return Certificate(cert);
}

SignerCertificate new_signer_certificate(Certificate certificate) {
  // Building the three texts takes work, so it is skipped unless trace logging is on.
  if (logging::enabled(logging::Level::Trace, kCertificateTarget))
    HV_TRACE(kCertificateTarget, "certificate details", {"subject", certificate.subject_text()},
             {"issuer", certificate.issuer_text()}, {"serial", certificate.serial_text()});
  // The hash covers the complete DER encoding, so equal thumbprints mean the same certificate, not
  // merely the same subject. The encoding must be taken before the certificate is moved into the
  // result.
  auto der = certificate.der();
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(der.data(), der.size(), digest, &size, EVP_sha256(), nullptr);
  auto thumbprint = base::hex_upper(std::span(digest, size));
  return SignerCertificate{std::move(certificate), std::move(thumbprint)};
}

// Joins common name and organisation: Example and Acme give "Example; O=Acme". A missing part
// stays empty, so an organisation alone gives "; O=Acme". There is no value when both are absent
// or when either is unreadable, even if the other could be read.
std::optional<std::string> cert_display_name(const X509_name_st* name) {
  auto cn = first_attribute(name, NID_commonName);
  auto org = first_attribute(name, NID_organizationName);
  // The flag delays the return so that both attributes are checked and both errors reach the log.
  bool broken = false;
  if (cn && !*cn) {
    HV_ERROR(kCertificateTarget, "failed to read cert name", {"err", cn->error()});
    broken = true;
  }
  if (org && !*org) {
    HV_ERROR(kCertificateTarget, "failed to read cert org", {"err", org->error()});
    broken = true;
  }
  if (broken || (!cn && !org)) return std::nullopt;
  return (cn ? **cn : std::string()) + "; O=" + (org ? **org : std::string());
}

}  // namespace lockdown_windows::process::signing
