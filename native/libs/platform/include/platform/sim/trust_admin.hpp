// Direct changes to the simulated machine's trust store, for tests and the
// command-line tool (no faults, no journal).
//
// Files are signed by the SHA-256 of their content. Signers are names with a
// certificate chain (leaf first); "windows" (the Windows publisher) and
// "project" (the project's own programs) exist on every seeded machine and
// have the same certificates everywhere.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/sim/machine.hpp"

namespace platform::sim::admin {

inline constexpr const char* kProjectSigner = "project";
inline constexpr const char* kWindowsSigner = "windows";

// One signature: what WinVerifyTrustEx answers for it (0 or an HRESULT), what
// it answers while the strong-signature policy is on (when that differs), and
// who signed it.
struct SignatureRecord {
  Hresult result = 0;
  std::optional<Hresult> strong_result;
  std::vector<std::string> signers;
};

// Makes a signer with a new chain of its own, unless it exists.
OsResult<void> ensure_signer(Machine& machine, const std::string& signer);
// The signer's certificates (DER), leaf first; empty for an unknown signer.
OsResult<std::vector<std::vector<std::byte>>> signer_chain(Machine& machine, const std::string& signer);

// The SHA-256 (lower-case hex) of a file of the machine (a drive path or a
// host path); ERROR_FILE_NOT_FOUND when it cannot be read.
OsResult<std::string> file_sha256(Machine& machine, std::u16string_view path);
// Puts a file of the machine (a drive path) with this content on its disk.
OsResult<void> write_file(Machine& machine, std::u16string_view path, std::string_view content);

// The embedded signatures of files with this content: primary first, then the
// secondary ones (empty: unsigned).
OsResult<void> set_file_signatures(Machine& machine, const std::string& sha256,
                                   const std::vector<SignatureRecord>& signatures);
// Signs a file of the machine with one primary signature by `signer` (made
// when new).
OsResult<void> sign_file(Machine& machine, std::u16string_view path, const std::string& signer);
// A catalog (named by its file) with its signatures, and its members.
OsResult<void> set_catalog_signatures(Machine& machine, const std::string& catalog_file,
                                      const std::vector<SignatureRecord>& signatures);
OsResult<void> add_catalog_member(Machine& machine, const std::string& catalog_file, const std::string& sha256);

// A detached signature (<file>.hvsig) by `signer` for a host file, valid on
// every machine that knows the signer while the file is unchanged.
bool write_signature_sidecar(const std::filesystem::path& file, const std::string& signer);

}  // namespace platform::sim::admin
