// The trust facility: Authenticode verification (WinVerifyTrustEx with
// WINTRUST_ACTION_GENERIC_VERIFY_V2), the signer data of a verification state
// (the WTHelper calls) and the system's security catalogs (CryptCATAdmin).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/types.hpp"

namespace platform {

// WINTRUST_DATA choices and flags.
inline constexpr Dword kWtdUiNone = 2;
inline constexpr Dword kWtdRevokeNone = 0;
inline constexpr Dword kWtdChoiceFile = 1;
inline constexpr Dword kWtdChoiceCatalog = 2;
inline constexpr Dword kWtdStateActionVerify = 1;
inline constexpr Dword kWtdStateActionClose = 2;
inline constexpr Dword kWtdNoIe4ChainFlag = 0x2;
inline constexpr Dword kWtdRevocationCheckEndCert = 0x20;
inline constexpr Dword kWtdCacheOnlyUrlRetrieval = 0x1000;
inline constexpr Dword kWtdDisableMd2Md4 = 0x2000;
// WINTRUST_SIGNATURE_SETTINGS flags.
inline constexpr Dword kWssVerifySpecific = 0x1;
inline constexpr Dword kWssGetSecondarySigCount = 0x2;
// The strong-signature policy of the operating system (szOID_CERT_STRONG_SIGN_OS_1).
inline constexpr const char* kStrongSignOs1Oid = "1.3.6.1.4.1.311.72.1.1";
// CERT_CONTEXT encodings.
inline constexpr Dword kX509AsnEncoding = 0x1;
inline constexpr Dword kPkcs7AsnEncoding = 0x10000;

// Results of WinVerifyTrustEx the callers tell apart.
inline constexpr Hresult kNteBadAlgid = static_cast<Hresult>(0x80090008);
inline constexpr Hresult kTrustECertSignature = static_cast<Hresult>(0x80096004);
inline constexpr Hresult kCryptEFileError = static_cast<Hresult>(0x80092003);
inline constexpr Hresult kTrustETimeStamp = static_cast<Hresult>(0x80096005);
inline constexpr Hresult kCertEExpired = static_cast<Hresult>(0x800B0101);
inline constexpr Hresult kTrustESubjectNotTrusted = static_cast<Hresult>(0x800B0004);
inline constexpr Hresult kCertEChaining = static_cast<Hresult>(0x800B010A);
inline constexpr Hresult kTrustENoSignature = static_cast<Hresult>(0x800B0100);
inline constexpr Hresult kTrustEBadDigest = static_cast<Hresult>(0x80096010);

// WINTRUST_SIGNATURE_SETTINGS with its CERT_STRONG_SIGN_PARA.
struct SignatureSettings {
  Dword index = 0;                   // dwIndex: the signature to verify
  Dword flags = 0;                   // WSS_*
  Dword secondary_signatures = 0;    // cSecondarySigs, filled by the verification
  Dword verified_index = 0;          // dwVerifiedSigIndex
  // pCryptoPolicy: the strong-signature policy OID; nothing = no policy.
  std::optional<std::string> strong_sign_policy;
};

// WINTRUST_FILE_INFO.
struct TrustFileInfo {
  std::u16string path;
};

// WINTRUST_CATALOG_INFO.
struct TrustCatalogInfo {
  Dword catalog_version = 0;
  std::u16string catalog_file;
  std::u16string member_tag;
  std::u16string member_path;
  Handle member_file;
  std::vector<std::byte> calculated_file_hash;
  Handle catalog_admin;
};

// WINTRUST_DATA.
struct TrustData {
  Dword ui_choice = kWtdUiNone;
  Dword revocation_checks = kWtdRevokeNone;
  Dword union_choice = 0;
  std::optional<TrustFileInfo> file;        // with kWtdChoiceFile
  std::optional<TrustCatalogInfo> catalog;  // with kWtdChoiceCatalog
  Dword state_action = kWtdStateActionVerify;
  Handle state_data;  // hWVTStateData
  Dword prov_flags = 0;
  Dword ui_context = 0;
  SignatureSettings signature_settings;
};

// CERT_CONTEXT: the encoded certificate.
struct CertContext {
  Dword encoding_type = kX509AsnEncoding;
  std::vector<std::byte> encoded;
};

// CRYPT_PROVIDER_SGNR: the elements of its first simple chain
// (pChainContext->rgpChain[0]; nothing without a chain context) and its
// certificate chain (WTHelperGetProvCertFromChain; nothing for a null answer).
struct ProviderSigner {
  std::optional<std::vector<CertContext>> chain_elements;
  std::vector<std::optional<CertContext>> cert_chain;
};

// CRYPT_PROVIDER_DATA: its signers (WTHelperGetProvSignerFromChain; nothing
// for a null answer), csSigners of them.
struct ProviderData {
  std::vector<std::optional<ProviderSigner>> signers;
};

class Trust {
 public:
  virtual ~Trust() = default;

  // WinVerifyTrustEx(INVALID_HANDLE_VALUE, WINTRUST_ACTION_GENERIC_VERIFY_V2,
  // data): 0, an HRESULT, or a positive Win32 code. A verify leaves its state
  // in data.state_data until a close (which accepts a null state).
  virtual std::int32_t win_verify_trust(TrustData& data) = 0;
  // WTHelperProvDataFromStateData and the WTHelper walks, copied out; nothing
  // for an invalid state.
  virtual std::optional<ProviderData> provider_data(Handle state_data) = 0;

  // CryptCATAdminAcquireContext(DRIVER_ACTION_VERIFY).
  virtual OsResult<Handle> acquire_catalog_admin() = 0;
  // CryptCATAdminReleaseContext.
  virtual OsResult<void> release_catalog_admin(Handle admin) = 0;
  // CryptCATAdminCalcHashFromFileHandle: *size in: the buffer's size; out: the
  // hash's size (also when the call fails with ERROR_INSUFFICIENT_BUFFER).
  virtual OsResult<void> calc_hash_from_file_handle(Handle file, Dword* size, std::byte* hash) = 0;
  // CryptCATAdminEnumCatalogFromHash: the next catalog that lists the hash,
  // or a null handle. A non-null `previous` is released by a call that finds
  // the next catalog; after a null answer the caller still releases it.
  virtual Handle enum_catalog_from_hash(Handle admin, std::span<const std::byte> hash, Handle previous) = 0;
  // CryptCATCatalogInfoFromContext: the catalog's file (wszCatalogFile).
  virtual OsResult<std::u16string> catalog_info_from_context(Handle catalog) = 0;
  // CryptCATAdminReleaseCatalogContext.
  virtual OsResult<void> release_catalog_context(Handle admin, Handle catalog) = 0;
};

}  // namespace platform
