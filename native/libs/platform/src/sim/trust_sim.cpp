// The trust facility on the simulated machine: WinVerifyTrustEx answers from
// the trust store, for the file's content hash or for a catalog.
#include <cstring>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "platform/utf16.hpp"
#include "sim/facilities.hpp"
#include "sim/host_paths.hpp"
#include "sim/machine_impl.hpp"
#include "sim/trust_store.hpp"

namespace platform::sim {

namespace {

constexpr std::string_view kTrustFacility = "trust";

// The signature a verification looks at, and who signed it.
struct Subject {
  // In stored order, so a position here is the signature index a caller can ask for.
  std::vector<trust_store::Signature> signatures;
  Hresult missing = kTrustENoSignature;  // the answer when there is no signature at all
};

// Answers each public call through the machine's call(), under the facility name and the name of
// the Windows function it stands for. Calls are linked by objects in the machine's handle table: a
// verification leaves a TrustStateObject that provider_data reads and a close removes, while a
// catalog admin handle is needed to enumerate catalogs and to release their contexts.
class SimTrust final : public Trust {
 public:
  explicit SimTrust(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}

  std::int32_t win_verify_trust(TrustData& data) override {
    auto& m = machine_->impl();
    bool closing = data.state_action == kWtdStateActionClose;
    std::string subject = data.file      ? from_utf16_lossy(data.file->path)
                          : data.catalog ? from_utf16_lossy(data.catalog->catalog_file)
                                         : "";
    // This is the index as requested; verify uses it only when kWssVerifySpecific is set, and
    // signature 0 otherwise.
    std::string detail = closing ? "close" : fmt::format("verify signature {}", data.signature_settings.index);
    // The file is read before the machine is locked: a long read holds up
    // no other call of the process, as a verification on Windows does not.
    const bool verifying = !closing && data.state_action == kWtdStateActionVerify;
    // A close or an unsupported action needs no content, so the file is not read for it.
    const FileContent file = verifying ? file_content(data) : FileContent{};
    auto r = m.call<void>(kTrustFacility, "WinVerifyTrustEx", subject, detail, [&](Db& db) -> OsResult<void> {
      // Closing is tested first, because it needs only the state handle and not a valid subject.
      if (closing) return close_state(data);
      if (!verifying) return os_fail(kErrorInvalidParameter);
      return verify(db, data, file);
    });
    return r ? 0 : r.error().code();
  }

  std::optional<ProviderData> provider_data(Handle state_data) override {
    auto& m = machine_->impl();
    auto r = m.call<ProviderData>(kTrustFacility, "WTHelperProvDataFromStateData", "", "",
                                  [&](Db&) -> OsResult<ProviderData> {
                                    // The handle must come from a verification that has not been
                                    // closed yet.
                                    auto state = m.handles.get<TrustStateObject>(state_data.value);
                                    if (!state) return os_fail(kErrorInvalidHandle);
                                    ProviderData out;
                                    for (const auto& s : state->signers) out.signers.emplace_back(s);
                                    return out;
                                  });
    // The caller only learns that there is no data; the error code is dropped here.
    if (!r) return std::nullopt;
    return *r;
  }

  OsResult<Handle> acquire_catalog_admin() override {
    auto& m = machine_->impl();
    return m.call<Handle>(kTrustFacility, "CryptCATAdminAcquireContext", "", "DRIVER_ACTION_VERIFY",
                          [&](Db&) -> OsResult<Handle> { return Handle{m.handles.add(CatalogAdminObject{})}; });
  }

  OsResult<void> release_catalog_admin(Handle admin) override {
    auto& m = machine_->impl();
    return m.call<void>(kTrustFacility, "CryptCATAdminReleaseContext", "", "", [&](Db&) -> OsResult<void> {
      if (!m.handles.remove<CatalogAdminObject>(admin.value)) return os_fail(kErrorInvalidHandle);
      return {};
    });
  }

  OsResult<void> calc_hash_from_file_handle(Handle file, Dword* size, std::byte* hash) override {
    auto& m = machine_->impl();
    auto object = m.handles.get<FileObject>(file.value);
    std::string subject = object ? from_utf16_lossy(object->path) : "invalid handle";
    // Read outside the machine's lock, as in win_verify_trust.
    const auto digest = object && size ? digest_of(object->host_path) : std::nullopt;
    return m.call<void>(kTrustFacility, "CryptCATAdminCalcHashFromFileHandle", subject, "", [&](Db&) -> OsResult<void> {
      if (!object || !size) return os_fail(kErrorInvalidParameter);
      if (!digest) return os_fail(kErrorAccessDenied);
      // The caller's capacity has to be compared before *size is overwritten with the needed
      // length. With a capacity of 20 and a 32-byte SHA-256, fits is false, *size becomes 32 and
      // the call fails with kErrorInsufficientBuffer. A null hash takes the same way, which lets a
      // caller ask for the size first.
      bool fits = hash && *size >= digest->size();
      *size = static_cast<Dword>(digest->size());
      if (!fits) return os_fail(kErrorInsufficientBuffer);
      std::memcpy(hash, digest->data(), digest->size());
      return {};
    });
  }

  // Each context remembers its position in the ordered list of catalogs, and the next call goes on
  // from there. With two catalogs, a zero previous gives position 0, passing that handle gives
  // position 1, and passing that one makes next 2, which is not below the size, so the result is a
  // zero handle.
  Handle enum_catalog_from_hash(Handle admin, std::span<const std::byte> hash, Handle previous) override {
    auto& m = machine_->impl();
    auto hex = base::hex_lower(hash);
    auto r =
        m.call<Handle>(kTrustFacility, "CryptCATAdminEnumCatalogFromHash", hex, "", [&](Db& db) -> OsResult<Handle> {
          if (!m.handles.get<CatalogAdminObject>(admin.value)) return os_fail(kErrorInvalidHandle);
          std::size_t next = 0;
          if (previous.value != 0) {
            auto held = m.handles.get<CatalogObject>(previous.value);
            if (!held) return os_fail(kErrorInvalidHandle);
            next = held->position + 1;
          }
          auto catalogs = trust_store::catalogs_listing(db, hex);
          if (next >= catalogs.size()) return os_fail(kErrorNotFound);
          // The new context takes the place of the previous one, whose handle is no longer valid
          // after this.
          if (previous.value != 0) m.handles.remove<CatalogObject>(previous.value);
          return Handle{m.handles.add(CatalogObject{catalogs[next], next})};
        });
    return r ? *r : Handle{};
  }

  OsResult<std::u16string> catalog_info_from_context(Handle catalog) override {
    auto& m = machine_->impl();
    return m.call<std::u16string>(kTrustFacility, "CryptCATCatalogInfoFromContext", "", "",
                                  [&](Db&) -> OsResult<std::u16string> {
                                    auto held = m.handles.get<CatalogObject>(catalog.value);
                                    if (!held) return os_fail(kErrorInvalidHandle);
                                    return to_utf16(held->name);
                                  });
  }

  OsResult<void> release_catalog_context(Handle admin, Handle catalog) override {
    auto& m = machine_->impl();
    return m.call<void>(kTrustFacility, "CryptCATAdminReleaseCatalogContext", "", "", [&](Db&) -> OsResult<void> {
      // Both handles are checked, and the admin handle comes first, so a bad one leaves the
      // catalog context in place.
      if (!m.handles.get<CatalogAdminObject>(admin.value)) return os_fail(kErrorInvalidHandle);
      if (!m.handles.remove<CatalogObject>(catalog.value)) return os_fail(kErrorInvalidHandle);
      return {};
    });
  }

 private:
  OsResult<void> close_state(TrustData& data) {
    auto& m = machine_->impl();
    // The caller's handle is cleared before the removal is tried, so a second close sees zero and
    // succeeds without doing anything.
    Handle state = std::exchange(data.state_data, Handle{});
    if (state.value != 0 && !m.handles.remove<TrustStateObject>(state.value)) return os_fail(kErrorInvalidHandle);
    return {};
  }

  // A file subject's place on the host and the SHA-256 of its content.
  struct FileContent {
    std::optional<std::filesystem::path> host;
    std::optional<std::string> sha;
  };

  // Leaves both fields empty for a catalog subject. For a file, an empty host means the path did
  // not map, and an empty sha means the content could not be hashed; subject_of turns either into
  // kCryptEFileError.
  FileContent file_content(const TrustData& data) const {
    if (data.union_choice != kWtdChoiceFile || !data.file) return {};
    FileContent content{host_path(machine_->impl().dir, data.file->path), std::nullopt};
    if (content.host) content.sha = sha256_of_file(*content.host);
    return content;
  }

  OsResult<void> verify(Db& db, TrustData& data, const FileContent& file) {
    auto subject = subject_of(db, data, file);
    if (!subject) return std::unexpected(subject.error());
    auto& settings = data.signature_settings;
    // Without the flag the index in the settings is ignored and the primary signature is checked.
    Dword index = (settings.flags & kWssVerifySpecific) ? settings.index : 0;
    // The primary signature is not counted: three signatures report 2, one reports 0. The test for
    // an empty list keeps the unsigned subtraction from wrapping around.
    if (settings.flags & kWssGetSecondarySigCount)
      settings.secondary_signatures =
          subject->signatures.empty() ? 0 : static_cast<Dword>(subject->signatures.size() - 1);
    settings.verified_index = index;
    // A state exists after every verification, whatever its answer.
    TrustStateObject state;
    // This answer stands when the index is past the end, for example index 2 of two signatures, as
    // well as when the subject has no signature.
    Hresult result = subject->missing;
    if (index < subject->signatures.size()) {
      const auto& signature = subject->signatures[index];
      // The strong result counts only when the caller passes a policy and the signature has such a
      // result; otherwise the plain result applies.
      result = settings.strong_sign_policy && signature.strong_result ? *signature.strong_result : signature.result;
      result = add_signers(db, signature, result, state);
    }
    // Stored before the result is returned, so a failed verification also leaves a handle through
    // which the signers can be read and which must be closed.
    data.state_data = Handle{machine_->impl().handles.add(std::move(state))};
    if (result != 0) return std::unexpected(OsError(result));
    return {};
  }

  // The signers' chains into the state; a signer the machine does not know
  // makes the chain untrusted.
  static Hresult add_signers(Db& db, const trust_store::Signature& signature, Hresult result, TrustStateObject& state) {
    for (const auto& name : signature.signers) {
      auto chain = trust_store::chain_of(db, name);
      // An error the signature already has is kept; only a success turns into kCertEChaining.
      // Signers handled before this one stay in the state.
      if (chain.empty()) return result == 0 ? kCertEChaining : result;
      ProviderSigner signer{chain, {}};
      for (const auto& c : chain) signer.cert_chain.emplace_back(c);
      state.signers.push_back(std::move(signer));
    }
    return result;
  }

  // Finds the signatures for a file by its content hash, or for a catalog by its name once the
  // member is known to be listed.
  static OsResult<Subject> subject_of(Db& db, const TrustData& data, const FileContent& file) {
    if (data.union_choice == kWtdChoiceFile && data.file) {
      if (!file.host || !file.sha) return std::unexpected(OsError(kCryptEFileError));
      const std::string& sha = *file.sha;
      Subject s{trust_store::signatures(db, trust_store::file_subject(sha))};
      // The store takes precedence; the sidecar next to the file is consulted only when the store
      // has nothing for this hash.
      if (s.signatures.empty()) {
        if (auto signer = trust_store::sidecar_signer(*file.host, sha)) {
          // An empty name means the sidecar's hash does not match the content, so the answer is a
          // bad digest rather than a missing signature.
          if (signer->empty()) return Subject{{}, kTrustEBadDigest};
          // The sidecar only names a signer. Result 0 is provisional, because add_signers still
          // requires the store to hold a chain for that name.
          s.signatures.push_back({0, std::nullopt, {*signer}});
        }
      }
      return s;
    }
    if (data.union_choice == kWtdChoiceCatalog && data.catalog) {
      auto catalog = from_utf16_lossy(data.catalog->catalog_file);
      auto tag = from_utf16_lossy(data.catalog->member_tag);
      // The tag is compared as text with the stored hash, so it must be written the same way. A
      // hash that is not listed gives the default answer, kTrustENoSignature, even if the catalog
      // itself is signed.
      if (!trust_store::catalog_lists(db, catalog, tag)) return Subject{};
      return Subject{trust_store::signatures(db, trust_store::catalog_subject(catalog))};
    }
    return os_fail(kErrorInvalidParameter);
  }

  static std::optional<std::vector<std::byte>> digest_of(const std::filesystem::path& file) {
    auto hex = sha256_of_file(file);
    if (!hex) return std::nullopt;
    std::vector<std::byte> out;
    // Two hex digits make one byte: "0a1f" becomes 0x0a, 0x1f, and the 64 digits of a SHA-256
    // become 32 bytes.
    for (std::size_t i = 0; i + 1 < hex->size(); i += 2)
      out.push_back(static_cast<std::byte>(std::stoi(hex->substr(i, 2), nullptr, 16)));
    return out;
  }

  std::shared_ptr<Machine> machine_;
};

}  // namespace

std::shared_ptr<Trust> make_sim_trust(std::shared_ptr<Machine> machine) {
  return std::make_shared<SimTrust>(std::move(machine));
}

}  // namespace platform::sim
