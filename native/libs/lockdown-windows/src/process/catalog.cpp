// The catalog check: the system security catalogs that list a file's hash,
// each verified like an embedded signature.
#include <fmt/format.h>

#include "base/hex.hpp"
#include "lockdown_windows/process/handle.hpp"
#include "lockdown_windows/process/signing.hpp"
#include "lockdown_windows/util.hpp"
#include "logging/log.hpp"
#include "platform/backends.hpp"
#include "platform/utf16.hpp"

namespace lockdown_windows::process::signing {

void log_outcome(const char* failed_message, const char* returned_message, const CheckResult& result);
WindowsError verification_failed(std::string text);

namespace {

constexpr const char* kCatalogTarget = "lockdown_windows::process::signing";
constexpr std::size_t kMaxCatalogName = 260;

// The catalog administrator context and the catalog held, released on every
// way out.
class CatalogWalk {
 public:
  explicit CatalogWalk(platform::Handle admin) : admin_(admin) {}
  ~CatalogWalk() {
    // The held catalog goes first because releasing it needs the administrator context, which must
    // still be open. Failures are only logged, as a destructor cannot report them.
    auto trust = platform::trust();
    if (held_.value != 0) {
      auto released = trust->release_catalog_context(admin_, held_);
      if (!released)
        HV_ERROR(kCatalogTarget, "failed to release catalog context", {"err", platform::display(released.error())});
    }
    auto released = trust->release_catalog_admin(admin_);
    if (!released)
      HV_ERROR(kCatalogTarget, "failed to release catalog admin context", {"err", platform::display(released.error())});
  }
  // A copy would release the same two contexts a second time.
  CatalogWalk(const CatalogWalk&) = delete;
  CatalogWalk& operator=(const CatalogWalk&) = delete;

  // The next catalog listing the hash; a found one replaces (and frees) the held one.
  bool next(std::span<const std::byte> hash) {
    // Passing the held catalog makes the search continue after it; a zero handle, as on the first
    // call, starts from the beginning.
    auto found = platform::trust()->enum_catalog_from_hash(admin_, hash, held_);
    if (found.value == 0) return false;
    held_ = found;
    return true;
  }
  platform::Handle admin() const { return admin_; }
  platform::Handle held() const { return held_; }

 private:
  platform::Handle admin_;
  platform::Handle held_;
};

// CryptCATAdminCalcHashFromFileHandle with a 256-byte buffer, grown once.
WindowsResult<std::vector<std::byte>> file_hash(platform::Handle file) {
  auto trust = platform::trust();
  std::vector<std::byte> hash(256);
  platform::Dword size = 256;
  auto r = trust->calc_hash_from_file_handle(file, &size, hash.data());
  // The failed call has written the needed length to size, so the second attempt uses exactly
  // that. An error from either attempt ends in the shared handling below.
  if (!r && r.error().is_win32(platform::kErrorInsufficientBuffer)) {
    hash.resize(size);
    r = trust->calc_hash_from_file_handle(file, &size, hash.data());
  }
  if (!r) {
    auto code = platform::hresult_text(r.error().code());
    HV_ERROR(kCatalogTarget, "failed to calculate file hash", {"err", code});
    return std::unexpected(verification_failed(code));
  }
  // Cuts the vector to the real digest, since the catalog search and the trust data use its full
  // length. A 32-byte digest shrinks the initial 256 bytes to 32.
  hash.resize(std::min<std::size_t>(hash.size(), size));
  return hash;
}

// One catalog: its signatures verified as a catalog member.
TrustResult verify_catalog(const CatalogWalk& walk, const std::u16string& catalog_file, const std::u16string& path,
                           platform::Handle file, const std::vector<std::byte>& hash) {
  auto data = new_wintrust_data();
  data.union_choice = platform::kWtdChoiceCatalog;
  data.catalog = platform::TrustCatalogInfo{
      .catalog_version = 0,
      .catalog_file = catalog_file,
      .member_tag = platform::to_utf16(base::hex_lower(hash)),
      .member_path = path,
      .member_file = file,
      .calculated_file_hash = hash,
      .catalog_admin = walk.admin(),
  };
  TrustData trust(std::move(data));
  return verify_signatures(trust);
}

// Every catalog that lists the hash must verify. The first one that fails decides the verdict and
// discards the certificates collected so far; otherwise the signers of all of them are merged.
CheckResult walk_catalogs(const std::u16string& path, platform::Handle file, const std::vector<std::byte>& hash) {
  auto trust = platform::trust();
  auto admin = util::log_winapi_error(trust->acquire_catalog_admin());
  // Without an administrator context no catalog can be searched, so the file is reported as not
  // signed rather than as an error.
  if (!admin) return SignatureVerdict::NotSigned(path);
  CatalogWalk walk(*admin);
  SignerCertificateSet collected;
  while (walk.next(hash)) {
    auto info = util::log_winapi_error(trust->catalog_info_from_context(walk.held()));
    if (!info) {
      HV_ERROR(kCatalogTarget, "failed to retrieve catalog information");
      return SignatureVerdict::NotSigned(path);
    }
    // The name is cut at the first NUL or at 260 units, whichever comes first. When there is no
    // NUL, find returns the largest size value, so the minimum picks 260.
    auto catalog_file = info->substr(0, std::min(info->find(u'\0'), kMaxCatalogName));
    if (logging::enabled(logging::Level::Debug, kCatalogTarget)) {
      auto message = fmt::format("catalog found: {}", platform::from_utf16_lossy(catalog_file));
      logging::emit(logging::Level::Debug, kCatalogTarget, message, {}, __FILE__, __LINE__);
    }
    auto verified = verify_catalog(walk, catalog_file, path, file, hash);
    // An error means that the check itself could not be carried out, which is kept apart from the
    // failure kinds below, where it ran and gave a negative answer.
    if (!verified) return std::unexpected(verified.error());
    if (auto* kind = std::get_if<FailureKind>(&*verified)) {
      switch (*kind) {
        case FailureKind::Invalid: return SignatureVerdict::Invalid(path);
        case FailureKind::NotSigned: return SignatureVerdict::NotSigned(path);
        case FailureKind::Inaccessible: return SignatureVerdict::Inaccessible();
      }
    }
    // Reached only when the result holds certificates, because each failure kind above returns. A
    // signer found in several catalogs is stored once.
    collected.merge(std::get<SignerCertificateSet>(*verified));
  }
  // Also covers the case where no catalog lists the hash and the loop body never ran.
  if (collected.empty()) return SignatureVerdict::NotSigned(path);
  return ValidatedProcess{path, std::move(collected)};
}

// The file is opened once, and the same handle serves for hashing and for verification. It shares
// reading only, so while it is open others cannot open the file for writing and change it between
// the two steps.
CheckResult catalog_check(const std::u16string& path) {
  auto opened =
      platform::files()->create_file(path, platform::kGenericRead, platform::kFileShareRead, platform::kOpenExisting);
  if (!opened) return std::unexpected(verification_failed(platform::display(opened.error())));
  handle::OwnedHandle file(*opened);
  auto hash = file_hash(file.get());
  if (!hash) return std::unexpected(hash.error());
  return walk_catalogs(path, file.get(), *hash);
}

}  // namespace

// Wraps catalog_check so that each of its many return paths is logged in one place, inside the
// span.
CheckResult verify_file_catalog_signature(const std::u16string& path) {
  logging::Span span(logging::Level::Debug, kCatalogTarget, "verify_file_catalog_signature",
                     {{"path", platform::from_utf16_lossy(path)}});
  // The guard must stay alive until the function returns; dropping it early would leave the log
  // entries outside the span.
  auto entered = span.enter();
  auto result = catalog_check(path);
  log_outcome("verify_file_catalog_signature failed", "verify_file_catalog_signature returned", result);
  return result;
}

}  // namespace lockdown_windows::process::signing
