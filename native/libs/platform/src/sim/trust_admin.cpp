/*
 * Lets tests and tools arrange what the simulated machine trusts: which signers exist, what
 * signatures a file or catalog carries and which hashes a catalog lists. Changes to the store run
 * inside the machine's admin call, which hands them the database. Files are reached through
 * host_path, which maps a simulated path into the machine's folder, and their signatures are
 * stored under the content hash rather than the path.
 */
#include "platform/sim/trust_admin.hpp"

#include <fstream>

#include "platform/utf16.hpp"
#include "sim/host_paths.hpp"
#include "sim/machine_impl.hpp"
#include "sim/trust_store.hpp"

namespace platform::sim::admin {

namespace {

std::vector<trust_store::Signature> to_store(const std::vector<SignatureRecord>& records) {
  std::vector<trust_store::Signature> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back({r.result, r.strong_result, r.signers});
  return out;
}

// Signers are created before signatures that name them are stored, since a verification that meets
// a signer without a chain fails with kCertEChaining.
OsResult<void> ensure_signers(Db& db, const std::vector<SignatureRecord>& records) {
  for (const auto& r : records)
    for (const auto& s : r.signers)
      if (!trust_store::ensure_signer(db, s)) return os_fail(kErrorInternalError);
  return {};
}

}  // namespace

OsResult<void> ensure_signer(Machine& machine, const std::string& signer) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    if (!trust_store::ensure_signer(db, signer)) return os_fail(kErrorInternalError);
    return {};
  });
}

// An unknown signer gives an empty list, not an error.
OsResult<std::vector<std::vector<std::byte>>> signer_chain(Machine& machine, const std::string& signer) {
  using Out = std::vector<std::vector<std::byte>>;
  return machine.impl().admin<Out>([&](Db& db) -> OsResult<Out> {
    Out out;
    for (auto& c : trust_store::chain_of(db, signer)) out.push_back(std::move(c.encoded));
    return out;
  });
}

OsResult<std::string> file_sha256(Machine& machine, std::u16string_view path) {
  auto host = host_path(machine.dir(), path);
  // A path that does not map and a file that cannot be hashed both end as kErrorFileNotFound.
  auto sha = host ? sha256_of_file(*host) : std::nullopt;
  if (!sha) return os_fail(kErrorFileNotFound);
  return *sha;
}

OsResult<void> write_file(Machine& machine, std::u16string_view path, std::string_view content) {
  auto host = host_path(machine.dir(), path);
  if (!host) return os_fail(kErrorInvalidName);
  std::error_code ec;
  // The error is not looked at here: without the folder the open below fails, and the stream check
  // reports it.
  std::filesystem::create_directories(host->parent_path(), ec);
  std::ofstream out(*host, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) return os_fail(kErrorAccessDenied);
  return {};
}

// Replaces the whole list for this hash, so an empty list leaves the file unsigned in the store.
OsResult<void> set_file_signatures(Machine& machine, const std::string& sha256,
                                   const std::vector<SignatureRecord>& signatures) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    if (auto r = ensure_signers(db, signatures); !r) return r;
    trust_store::set_signatures(db, trust_store::file_subject(sha256), to_store(signatures));
    return {};
  });
}

OsResult<void> sign_file(Machine& machine, std::u16string_view path, const std::string& signer) {
  auto sha = file_sha256(machine, path);
  if (!sha) return std::unexpected(sha.error());
  // One primary signature with result 0 and no separate strong result. It belongs to the content:
  // an identical copy is signed too, and a changed file has to be signed again.
  return set_file_signatures(machine, *sha, {{0, std::nullopt, {signer}}});
}

OsResult<void> set_catalog_signatures(Machine& machine, const std::string& catalog_file,
                                      const std::vector<SignatureRecord>& signatures) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    if (auto r = ensure_signers(db, signatures); !r) return r;
    trust_store::set_signatures(db, trust_store::catalog_subject(catalog_file), to_store(signatures));
    return {};
  });
}

OsResult<void> add_catalog_member(Machine& machine, const std::string& catalog_file, const std::string& sha256) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    trust_store::add_catalog_member(db, catalog_file, sha256);
    return {};
  });
}

bool write_signature_sidecar(const std::filesystem::path& file, const std::string& signer) {
  return trust_store::write_sidecar(file, signer);
}

}  // namespace platform::sim::admin
