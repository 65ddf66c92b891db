/*
 * Decides whether a process's executable carries a valid signature and gathers the certificates of
 * its signers. validate_process_signature finds the path, validate_file checks the embedded
 * signatures and then the catalogs, and verify_signatures calls win_verify_trust once for the
 * primary signature and once for each secondary one. Those runs share one TrustData, whose open
 * state must be closed before the next run. A TrustResult has three outcomes: a certificate set, a
 * FailureKind for a negative finding, or an error when the check itself broke down.
 */
#include "lockdown_windows/process/signing.hpp"

#include <fmt/format.h>

#include "base/debug_text.hpp"
#include "lockdown_windows/process/info.hpp"
#include "logging/log.hpp"
#include "platform/backends.hpp"
#include "platform/utf16.hpp"

namespace lockdown_windows::process::signing {

namespace {

constexpr const char* kSigningTarget = "lockdown_windows::process::signing";

using platform::Hresult;
using platform::OsError;

// A positive WinVerifyTrustEx result is a Win32 code.
Hresult as_hresult(std::int32_t r) {
  // Same mapping as HRESULT_FROM_WIN32: 5 becomes 0x80070005. Zero and negative values pass
  // through, so 0 still means success and map_failure can compare full HRESULTs.
  return r > 0 ? static_cast<Hresult>(0x80070000u | (static_cast<std::uint32_t>(r) & 0xFFFF)) : r;
}

std::string text_of(Hresult code) { return platform::display(OsError(code)); }

// Events whose message carries values ("found {} secondary signatures").
template <class... A>
void log_formatted(logging::Level level, fmt::format_string<A...> message, A&&... args) {
  // Asked first so that a disabled level costs no formatting.
  if (!logging::enabled(level, kSigningTarget)) return;
  auto text = fmt::format(message, std::forward<A>(args)...);
  logging::emit(level, kSigningTarget, text, {}, __FILE__, __LINE__);
}

// Must run while the state of the last verification is still open, because the certificates are
// read out of state_data.
TrustResult signers_of(TrustData& trust) {
  auto set = read_signer_certificate(trust.data.state_data);
  if (!set) return std::unexpected(set.error());
  // Filled once, by the first run that gets this far, and kept. Later runs for single secondary
  // signatures leave the count alone, so the loop bound in verify_signatures stays that of the
  // primary run.
  if (!trust.secondary_signature_count) {
    trust.secondary_signature_count = trust.data.signature_settings.secondary_signatures;
    log_formatted(logging::Level::Debug, "found {} secondary signatures", *trust.secondary_signature_count);
  }
  return *set;
}

// The strong-signature retry: once per run, without the policy.
TrustResult retry_without_policy(TrustData& trust, const char* still_failing) {
  if (trust.data.signature_settings.strong_sign_policy) {
    // Dropping the policy before the new run is what ends the recursion through win_verify_trust
    // and map_failure: a second failure of this sort finds no policy and becomes Invalid. The
    // policy stays off for the later signatures checked with the same TrustData.
    trust.data.signature_settings.strong_sign_policy.reset();
    return win_verify_trust(trust);
  }
  HV_ERROR(kSigningTarget, still_failing);
  return FailureKind::Invalid;
}

// Sorts a failed run into one of three ends: another try without the strong-signature policy,
// signers accepted despite the code, or a FailureKind. The switch is on the unsigned value because
// the codes have their top bit set and an Hresult holds them as negative numbers.
TrustResult map_failure(TrustData& trust, Hresult code) {
  switch (static_cast<std::uint32_t>(code)) {
    case 0x80090008:
      HV_DEBUG(kSigningTarget, "application was signed with an insecure algorithm (MD2/MD4/etc)",
               {"msg", text_of(code)});
      return retry_without_policy(trust,
                                  "insecure algorithm error happened despite disabling strong signature verification");
    case 0x80096004:
      HV_DEBUG(kSigningTarget, "signature cannot be verified, usually due to being too old", {"msg", text_of(code)});
      return retry_without_policy(
          trust, "signature verification error happened despite disabling strong signature verification");
    case 0x80092003:
      HV_WARN(kSigningTarget, "failed to access file to verify", {"err", text_of(code)});
      return FailureKind::Inaccessible;
    case 0x80096005:
    case 0x800B0101:
      HV_WARN(kSigningTarget, "signature timestamp is expired", {"msg", text_of(code)});
      // Expiry is only warned about: the signers are read just as after a successful run, and the
      // signature counts as verified.
      return signers_of(trust);
    case 0x800B0004:
    case 0x800B010A:
      HV_WARN(kSigningTarget, "process failed verification", {"msg", text_of(code)});
      return FailureKind::Invalid;
    // Kept apart from Invalid because validate_file goes on to the catalogs only for NotSigned.
    case 0x800B0100: HV_DEBUG(kSigningTarget, "process has no signature"); return FailureKind::NotSigned;
    // An unknown code is a finding, not an error. Errors are left for a state that would not close
    // or certificates that could not be read.
    default:
      HV_ERROR(kSigningTarget, "`WinVerifyTrustEx` returned unknown error", {"err", text_of(code)});
      return FailureKind::Inaccessible;
  }
}

// Call only on a result that has a value and for which is_set is false; std::get throws on a
// certificate set.
FailureKind kind_of(const TrustResult& r) { return std::get<FailureKind>(*r); }
bool is_set(const TrustResult& r) { return std::holds_alternative<SignerCertificateSet>(*r); }

SignatureVerdict verdict_of(FailureKind kind, const std::u16string& path) {
  switch (kind) {
    case FailureKind::Invalid: return SignatureVerdict::Invalid(path);
    case FailureKind::NotSigned: return SignatureVerdict::NotSigned(path);
    case FailureKind::Inaccessible: return SignatureVerdict::Inaccessible();
  }
  // Reached only by a value outside the enumeration, which gets the verdict without a path.
  return SignatureVerdict::Inaccessible();
}

}  // namespace

// A failed verification, of an embedded signature or of a catalog.
WindowsError verification_failed(std::string text) { return WindowsError::CodeSignVerificationFailed(std::move(text)); }

// An instrumented check's result: an error at error level, the rest at debug.
void log_outcome(const char* failed_message, const char* returned_message, const CheckResult& result) {
  // Only a check that broke down is an error here. A negative verdict is a normal result and goes
  // to the debug level with the positive ones.
  if (!result) {
    HV_ERROR(kSigningTarget, failed_message, {"error", display(result.error())});
  } else {
    HV_DEBUG(kSigningTarget, returned_message, {"return", debug_text(*result)});
  }
}

std::string debug_text(const ValidatedProcess& v) {
  return base::debug::Record("ValidatedProcess")
      .field("path", platform::from_utf16_lossy(v.path))
      .raw("signer_certificates", debug_text(v.signer_certificates))
      .finish();
}

std::string display(const SignatureVerdict& verdict) {
  switch (verdict.kind()) {
    case SignatureVerdict::Kind::Invalid: return "process validation failed";
    case SignatureVerdict::Kind::NotSigned: return "process has no signature";
    case SignatureVerdict::Kind::Inaccessible: return "could not locate or access process executable";
  }
  return {};
}

std::string debug_text(const SignatureVerdict& verdict) {
  auto path = platform::from_utf16_lossy(verdict.path());
  switch (verdict.kind()) {
    case SignatureVerdict::Kind::Invalid: return base::debug::tuple("Invalid", path);
    case SignatureVerdict::Kind::NotSigned: return base::debug::tuple("NotSigned", path);
    case SignatureVerdict::Kind::Inaccessible: return "Inaccessible";
  }
  return {};
}

std::string debug_text(const CheckOutcome& outcome) {
  return std::visit([](const auto& o) { return debug_text(o); }, outcome);
}

TrustData::~TrustData() {
  // kWtdStateActionVerify means a close is still owed; after close_trust_state the action is Close
  // and nothing is done. A destructor cannot return a failure, so it is only logged.
  if (data.state_action != platform::kWtdStateActionVerify) return;
  data.state_action = platform::kWtdStateActionClose;
  auto r = as_hresult(platform::trust()->win_verify_trust(data));
  data.state_data = {};
  if (r != 0) HV_ERROR(kSigningTarget, "failed to free state data", {"err", text_of(r)});
}

platform::TrustData new_wintrust_data() {
  platform::TrustData data;
  data.ui_choice = platform::kWtdUiNone;
  data.revocation_checks = platform::kWtdRevokeNone;
  data.state_action = platform::kWtdStateActionVerify;
  // Cache-only retrieval keeps the check from fetching anything over the network.
  data.prov_flags = platform::kWtdNoIe4ChainFlag | platform::kWtdRevocationCheckEndCert |
                    platform::kWtdCacheOnlyUrlRetrieval | platform::kWtdDisableMd2Md4;
  // With the "specific" flag each run checks just the signature chosen by `index`; the other flag
  // asks for the number of secondary signatures, which signers_of picks up.
  data.signature_settings.flags = platform::kWssVerifySpecific | platform::kWssGetSecondarySigCount;
  // The strong-signature policy that retry_without_policy takes away when a file's signature is
  // too weak or too old for it.
  data.signature_settings.strong_sign_policy = platform::kStrongSignOs1Oid;
  return data;
}

WindowsResult<void> close_trust_state(TrustData& trust) {
  if (trust.data.state_action != platform::kWtdStateActionVerify) return {};
  trust.data.state_action = platform::kWtdStateActionClose;
  auto r = as_hresult(platform::trust()->win_verify_trust(trust.data));
  // Cleared even when closing failed, so the old handle is not used again. The action is already
  // Close by then, which also keeps the destructor from trying once more.
  trust.data.state_data = {};
  if (r == 0) return {};
  HV_ERROR(kSigningTarget, "failed to free state data", {"err", text_of(r)});
  return std::unexpected(verification_failed("failed to free state data: " + text_of(r)));
}

TrustResult win_verify_trust(TrustData& trust) {
  // The next run overwrites state_data, so the previous state is released first. If that fails,
  // nothing is verified and the error goes up.
  if (auto closed = close_trust_state(trust); !closed) return std::unexpected(closed.error());
  trust.data.state_action = platform::kWtdStateActionVerify;
  auto r = as_hresult(platform::trust()->win_verify_trust(trust.data));
  if (r == 0) return signers_of(trust);
  return map_failure(trust, r);
}

// Gives the union of the signers of the primary and secondary signatures. The primary must pass;
// its FailureKind is returned unchanged. A secondary reported as NotSigned is logged and skipped,
// but another kind of failure rejects the whole file, even with a good primary.
TrustResult verify_signatures(TrustData& trust) {
  HV_DEBUG(kSigningTarget, "verifying primary signature");
  auto primary = win_verify_trust(trust);
  if (!primary) {
    HV_ERROR(kSigningTarget, "verification returned unknown error, assume the process isn't trusted",
             {"err", display(primary.error())});
    return std::unexpected(verification_failed("failed to verify the primary signature: " + display(primary.error())));
  }
  if (!is_set(primary)) return primary;
  HV_DEBUG(kSigningTarget, "primary signature verified");
  auto collected = std::get<SignerCertificateSet>(std::move(*primary));
  std::uint32_t n = trust.secondary_signature_count.value_or(0);
  // Secondary signatures are numbered from 1, so the upper bound is included: with n = 2 the runs
  // use index 1 and 2.
  for (std::uint32_t i = 1; i <= n; ++i) {
    trust.data.signature_settings.index = i;
    log_formatted(logging::Level::Debug, "verifying secondary signature ({}/{})", i, n);
    auto secondary = win_verify_trust(trust);
    if (!secondary) {
      HV_ERROR(kSigningTarget, "verification returned unknown error, assume the process isn't trusted",
               {"err", display(secondary.error())});
      return std::unexpected(verification_failed(display(secondary.error())));
    }
    if (is_set(secondary)) {
      log_formatted(logging::Level::Debug, "signature verified ({}/{})", i, n);
      collected.merge(std::get<SignerCertificateSet>(*secondary));
    } else if (kind_of(secondary) == FailureKind::NotSigned) {
      HV_ERROR(kSigningTarget, "secondary signature returned `TRUST_E_NOSIGNATURE`");
    } else {
      return secondary;
    }
  }
  return collected;
}

CheckResult validate_file(const std::u16string& path) {
  logging::Span span(logging::Level::Debug, kSigningTarget, "validate_file",
                     {{"path", platform::from_utf16_lossy(path)}});
  auto entered = span.enter();
  // Stays empty when the file has no embedded signature. After the block, that decides whether
  // trouble with the catalogs is fatal or just logged.
  SignerCertificateSet embedded;
  {
    auto data = new_wintrust_data();
    data.union_choice = platform::kWtdChoiceFile;
    data.file = platform::TrustFileInfo{path};
    TrustData trust(std::move(data));
    auto verified = verify_signatures(trust);
    if (!verified) {
      HV_ERROR(kSigningTarget, "validate_file failed", {"error", display(verified.error())});
      return std::unexpected(verified.error());
    }
    if (is_set(verified)) {
      embedded = std::get<SignerCertificateSet>(std::move(*verified));
    } else if (kind_of(verified) == FailureKind::NotSigned) {
      HV_DEBUG(kSigningTarget, "check if the executable is signed using a catalog signature");
    } else {
      // Invalid and Inaccessible end the check here; a catalog cannot make up for a broken
      // embedded signature.
      return verdict_of(kind_of(verified), path);
    }
  }  // the state is closed before the catalogs are looked at
  // Asked even when the embedded signature passed, so that the result names the signers from both
  // sources.
  auto catalog = verify_file_catalog_signature(path);
  SignerCertificateSet from_catalogs;
  if (!catalog) {
    HV_ERROR(kSigningTarget, "catalog verification returned unknown error", {"err", display(catalog.error())});
    if (embedded.empty()) {
      auto error = verification_failed("failed to verify the catalog signature: " + display(catalog.error()));
      HV_ERROR(kSigningTarget, "validate_file failed", {"error", display(error)});
      return std::unexpected(error);
    }
  } else if (auto* verdict = std::get_if<SignatureVerdict>(&*catalog)) {
    // Among the catalog verdicts only Invalid can become the result, and only when there are no
    // embedded signers to rely on.
    if (verdict->kind() == SignatureVerdict::Kind::Invalid) {
      HV_ERROR(kSigningTarget, "catalog signature was invalid");
      if (embedded.empty()) return *verdict;
    } else {
      HV_TRACE(kSigningTarget, "failed to find catalog signature for path");
    }
  } else {
    from_catalogs = std::get<ValidatedProcess>(*catalog).signer_certificates;
  }
  embedded.merge(from_catalogs);
  return ValidatedProcess{path, std::move(embedded)};
}

CheckResult validate_process_signature(std::uint32_t pid, std::optional<std::u16string> exe_path,
                                       const wmi::WmiConnection* wmi) {
  logging::Span span(
      logging::Level::Debug, kSigningTarget, "validate_process_signature",
      {{"pid", pid},
       logging::debug_field(
           "exe_path", exe_path ? std::optional<std::string>(platform::from_utf16_lossy(*exe_path)) : std::nullopt)});
  auto entered = span.enter();
  // Wrapped in a lambda so that each early return still passes through log_outcome below.
  CheckResult result = [&]() -> CheckResult {
    if (!exe_path) {
      auto found = process_image_path(pid, wmi);
      if (!found) return std::unexpected(found.error());
      // Two layers: the outer one is a failed lookup and is returned as an error, the inner one a
      // process whose path could not be had, which is the verdict Inaccessible.
      if (!*found) {
        HV_DEBUG(kSigningTarget, "failed to get executable path of process", {"pid", pid});
        return SignatureVerdict::Inaccessible();
      }
      exe_path = **found;
    }
    return validate_file(*exe_path);
  }();
  log_outcome("validate_process_signature failed", "validate_process_signature returned", result);
  return result;
}

}  // namespace lockdown_windows::process::signing
