// Code-signature verification of files and processes: embedded Authenticode
// signatures (primary and secondary) and system security catalogs, with the
// certificates that signed them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "lockdown_windows/error.hpp"
#include "lockdown_windows/process/certificate.hpp"
#include "lockdown_windows/wmi.hpp"
#include "platform/trust.hpp"

namespace lockdown_windows::process::signing {

// A check that found nothing to reject. The signer set is empty for a file
// without an embedded signature or catalog entry: the callers decide.
struct ValidatedProcess {
  std::u16string path;
  SignerCertificateSet signer_certificates;
};
std::string debug_text(const ValidatedProcess& validated);

// Why a file was rejected.
class SignatureVerdict {
 public:
  enum class Kind { Invalid, NotSigned, Inaccessible };
  static SignatureVerdict Invalid(std::u16string path) { return {Kind::Invalid, std::move(path)}; }
  static SignatureVerdict NotSigned(std::u16string path) { return {Kind::NotSigned, std::move(path)}; }
  static SignatureVerdict Inaccessible() { return {Kind::Inaccessible, {}}; }
  Kind kind() const { return kind_; }
  const std::u16string& path() const { return path_; }
  friend bool operator==(const SignatureVerdict&, const SignatureVerdict&) = default;

 private:
  SignatureVerdict(Kind kind, std::u16string path) : kind_(kind), path_(std::move(path)) {}
  Kind kind_;
  std::u16string path_;
};
// "process validation failed", "process has no signature",
// "could not locate or access process executable".
std::string display(const SignatureVerdict& verdict);
// Invalid("path"), NotSigned("path"), Inaccessible
std::string debug_text(const SignatureVerdict& verdict);

// The outcome of a check: an error, a verdict, or a validated process.
using CheckOutcome = std::variant<ValidatedProcess, SignatureVerdict>;
using CheckResult = WindowsResult<CheckOutcome>;
std::string debug_text(const CheckOutcome& outcome);

// What one verification run found: its signers, or why not.
enum class FailureKind { Invalid, NotSigned, Inaccessible };
using TrustResult = WindowsResult<std::variant<SignerCertificateSet, FailureKind>>;

// One verification run (a file's embedded signatures, or one catalog): the
// WINTRUST_DATA and the secondary signature count its first success records.
// Destroying it closes the verification state.
class TrustData {
 public:
  explicit TrustData(platform::TrustData data) : data(std::move(data)) {}
  ~TrustData();
  TrustData(const TrustData&) = delete;
  TrustData& operator=(const TrustData&) = delete;

  platform::TrustData data;
  std::optional<std::uint32_t> secondary_signature_count;
};

// The WINTRUST_DATA of every run: no UI, no revocation, verify, the provider
// flags 0x3022, the settings asking for the secondary signature count and the
// strong-signature policy.
platform::TrustData new_wintrust_data();

// The primary signature, then each secondary one.
TrustResult verify_signatures(TrustData& trust);
// One WinVerifyTrustEx run with its result mapping (and the strong-signature retry).
TrustResult win_verify_trust(TrustData& trust);
WindowsResult<void> close_trust_state(TrustData& trust);

// A file: its embedded signatures and every catalog that lists it.
CheckResult validate_file(const std::u16string& path);
// The catalogs that list the file's hash.
CheckResult verify_file_catalog_signature(const std::u16string& path);
// A process's image (found from the pid when no path is given).
CheckResult validate_process_signature(std::uint32_t pid, std::optional<std::u16string> exe_path,
                                       const wmi::WmiConnection* wmi = nullptr);

}  // namespace lockdown_windows::process::signing
