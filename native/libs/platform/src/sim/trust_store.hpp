// The trust store of the simulated machine: signers with their certificate
// chains, the signatures of files (by content hash) and of catalogs, and the
// catalogs' members. A file may also carry a detached signature next to it
// (<file>.hvsig), which the build writes for the project's own programs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/trust.hpp"
#include "sim/database.hpp"

namespace platform::sim::trust_store {

inline constexpr std::string_view kProjectSigner = "project";
inline constexpr std::string_view kWindowsSigner = "windows";

struct Signature {
  Hresult result = 0;
  std::optional<Hresult> strong_result;  // the result while the strong-signature policy is on
  std::vector<std::string> signers;
};

std::string file_subject(std::string_view sha256);
std::string catalog_subject(std::string_view catalog_file);

// The signatures of a subject, primary (index 0) first.
std::vector<Signature> signatures(Db& db, std::string_view subject);
void set_signatures(Db& db, std::string_view subject, const std::vector<Signature>& signatures);

// The signer's chain, leaf first; empty for an unknown signer.
std::vector<CertContext> chain_of(Db& db, std::string_view signer);
// Creates the signer (random keys, or the fixed keys of the built-in signers).
bool ensure_signer(Db& db, std::string_view signer);

// The detached signature of a host file: the signer it names, when its hash
// matches (nothing when there is none; "" when the hash does not match).
std::optional<std::string> sidecar_signer(const std::filesystem::path& file, std::string_view sha256);
bool write_sidecar(const std::filesystem::path& file, std::string_view signer);

// The catalogs that list the hash, in order.
std::vector<std::string> catalogs_listing(Db& db, std::string_view sha256);
bool catalog_lists(Db& db, std::string_view catalog_file, std::string_view sha256);
void add_catalog_member(Db& db, std::string_view catalog_file, std::string_view sha256);

}  // namespace platform::sim::trust_store
