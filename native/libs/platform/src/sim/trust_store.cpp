/*
 * Keeps the simulated machine's trust data in three database tables and creates the certificate
 * chains behind the signers. Signatures are stored per subject, a prefixed string that keeps file
 * hashes and catalog names apart in one table. Signers are linked to signatures only by name, so a
 * chain is looked up separately when it is needed. Detached signatures live outside the database,
 * in a text file next to the signed one.
 */
#include "sim/trust_store.hpp"

#include <fstream>

#include "platform/utf16.hpp"
#include "sim/certificates.hpp"
#include "sim/facilities.hpp"
#include "sim/host_paths.hpp"
#include "sim/machine_impl.hpp"
#include "sim/windows_files.hpp"

namespace platform::sim {

namespace {

// The position and idx columns carry the order of the vectors, counted from 0. A null
// strong_result means the signature has no separate result under the strong policy. The signers
// column holds the names joined with commas.
constexpr std::string_view kTrustStoreSchema = R"sql(
CREATE TABLE IF NOT EXISTS trust_certificates (
  signer TEXT NOT NULL, position INTEGER NOT NULL, der BLOB NOT NULL,
  PRIMARY KEY(signer, position));
CREATE TABLE IF NOT EXISTS trust_signatures (
  subject TEXT NOT NULL, idx INTEGER NOT NULL, result INTEGER NOT NULL, strong_result INTEGER,
  signers TEXT NOT NULL, PRIMARY KEY(subject, idx));
CREATE TABLE IF NOT EXISTS trust_catalog_members (
  catalog TEXT NOT NULL, sha256 TEXT NOT NULL, PRIMARY KEY(catalog, sha256));
)sql";

constexpr std::string_view kTrustStoreTableNames[] = {"trust_certificates", "trust_signatures",
                                                      "trust_catalog_members"};

// The built-in signers' chains, leaf first; their keys are fixed.
std::optional<std::vector<CertificateName>> built_in_chain(std::string_view signer) {
  if (signer == trust_store::kWindowsSigner)
    return std::vector<CertificateName>{{"Microsoft Windows", "Microsoft Corporation"},
                                        {"Microsoft Windows Production PCA 2011", "Microsoft Corporation"},
                                        {"Microsoft Root Certificate Authority 2010", "Microsoft Corporation"}};
  if (signer == trust_store::kProjectSigner)
    return std::vector<CertificateName>{
        {"Halvarin", "Halvarin"}, {"Halvarin Code Signing CA", "Halvarin"}, {"Halvarin Root CA", "Halvarin"}};
  return std::nullopt;
}

// Fills a new store: both built-in signers, a signed catalog, then one entry for each system file
// according to its signing kind. A file with any other kind gets no entry and so stays unsigned.
void seed_trust(Db& db, const std::filesystem::path& dir) {
  trust_store::ensure_signer(db, trust_store::kWindowsSigner);
  trust_store::ensure_signer(db, trust_store::kProjectSigner);
  const trust_store::Signature by_windows{0, std::nullopt, {std::string(trust_store::kWindowsSigner)}};
  auto catalog = std::string(windows11::kWindowsCatalog);
  trust_store::set_signatures(db, trust_store::catalog_subject(catalog), {by_windows});
  for (const auto& f : windows11::kSystemFiles) {
    auto sha = sha256_of_file(*host_path(dir, to_utf16(f.path)));
    // The hash is taken from the file on the host, so a file that is not there cannot be entered
    // and is passed over.
    if (!sha) continue;
    if (f.signing == "embedded") trust_store::set_signatures(db, trust_store::file_subject(*sha), {by_windows});
    if (f.signing == "catalog") trust_store::add_catalog_member(db, catalog, *sha);
  }
}

// Makes "a,b" from a and b. There is no escaping, so a signer name must not contain a comma or
// split would return it as two names.
std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

// Reverses join. For "a,b" the first comma is at 1, which gives "a" and moves start to 2; no
// further comma is found, so the rest, "b", ends the loop. An empty text gives no names rather
// than one empty name, so a signature without signers survives the round trip.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find(',', start);
    out.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

const FacilityTables kTrustTables{
    .facility = "trust",
    .create_sql = kTrustStoreSchema,
    .tables = kTrustStoreTableNames,
    .seed = seed_trust,
};

namespace trust_store {

std::string file_subject(std::string_view sha256) { return "file:" + std::string(sha256); }
std::string catalog_subject(std::string_view catalog_file) { return "catalog:" + std::string(catalog_file); }

std::vector<Signature> signatures(Db& db, std::string_view subject) {
  std::vector<Signature> out;
  auto q = db.query("SELECT result, strong_result, signers FROM trust_signatures WHERE subject = ?1 ORDER BY idx");
  q.args(subject);
  while (q.step()) {
    Signature s;
    s.result = static_cast<Hresult>(q.integer(0));
    // A null column leaves strong_result unset, which differs from a stored 0, a success under the
    // strong policy.
    if (auto strong = q.optional_integer(1)) s.strong_result = static_cast<Hresult>(*strong);
    s.signers = split(q.text(2));
    out.push_back(std::move(s));
  }
  return out;
}

void set_signatures(Db& db, std::string_view subject, const std::vector<Signature>& signatures) {
  // The old rows go first, so a shorter list leaves no stale entries, the new indexes cannot
  // collide with old ones, and an empty list removes the signatures.
  db.query("DELETE FROM trust_signatures WHERE subject = ?1").args(subject).run();
  auto add = db.query(R"sql(INSERT INTO trust_signatures(subject, idx, result, strong_result, signers)
                            VALUES (?1, ?2, ?3, ?4, ?5))sql");
  for (std::size_t i = 0; i < signatures.size(); ++i) {
    const auto& s = signatures[i];
    std::optional<std::int64_t> strong;
    if (s.strong_result) strong = *s.strong_result;
    add.args(subject, static_cast<std::int64_t>(i), s.result, strong, join(s.signers)).run();
  }
}

std::vector<CertContext> chain_of(Db& db, std::string_view signer) {
  std::vector<CertContext> out;
  auto q = db.query("SELECT der FROM trust_certificates WHERE signer = ?1 ORDER BY position");
  q.args(signer);
  while (q.step()) out.push_back(CertContext{kX509AsnEncoding, q.blob(0)});
  return out;
}

bool ensure_signer(Db& db, std::string_view signer) {
  // An existing chain is kept, so repeated calls are harmless and a signer's certificates do not
  // change between them.
  if (!chain_of(db, signer).empty()) return true;
  auto names = built_in_chain(signer);
  bool deterministic = names.has_value();
  if (!names) {
    std::string n(signer);
    // Any other signer gets a leaf and a root: "acme" yields a leaf named "acme" and a root named
    // "acme Root CA".
    names = std::vector<CertificateName>{{n, n}, {n + " Root CA", n}};
  }
  auto chain = make_signer_chain(*names, deterministic);
  if (!chain) return false;
  auto add = db.query("INSERT INTO trust_certificates(signer, position, der) VALUES (?1, ?2, ?3)");
  // The position follows the order of the chain, and chain_of sorts by it to return the leaf first
  // again.
  for (std::size_t i = 0; i < chain->size(); ++i)
    add.args(signer, static_cast<std::int64_t>(i), std::span<const std::byte>((*chain)[i])).run();
  return true;
}

// Reads the lines by their prefix, in any order; other lines are ignored and a repeated key takes
// its last value.
std::optional<std::string> sidecar_signer(const std::filesystem::path& file, std::string_view sha256) {
  std::ifstream in(file.string() + ".hvsig");
  if (!in) return std::nullopt;
  std::string line, signer, hash;
  while (std::getline(in, line)) {
    if (line.rfind("signer=", 0) == 0) signer = line.substr(7);
    if (line.rfind("sha256=", 0) == 0) hash = line.substr(7);
  }
  // A missing sha256 line leaves hash empty, which does not match a real digest, so an incomplete
  // sidecar counts as a mismatch and not as absent.
  if (hash != sha256) return std::string();
  return signer;
}

// Binds the signer to the present content, so it has to be called again after the file changes.
// The result is false when the file cannot be hashed or the stream has failed.
bool write_sidecar(const std::filesystem::path& file, std::string_view signer) {
  auto sha = sha256_of_file(file);
  if (!sha) return false;
  std::ofstream out(file.string() + ".hvsig", std::ios::trunc);
  out << "signer=" << signer << "\nsha256=" << *sha << "\n";
  return static_cast<bool>(out);
}

std::vector<std::string> catalogs_listing(Db& db, std::string_view sha256) {
  std::vector<std::string> out;
  auto q = db.query("SELECT catalog FROM trust_catalog_members WHERE sha256 = ?1 ORDER BY catalog");
  q.args(sha256);
  while (q.step()) out.push_back(q.text(0));
  return out;
}

// A step that yields a row is the answer; the selected value itself is not used.
bool catalog_lists(Db& db, std::string_view catalog_file, std::string_view sha256) {
  return db.query("SELECT 1 FROM trust_catalog_members WHERE catalog = ?1 AND sha256 = ?2")
      .args(catalog_file, sha256)
      .step();
}

// The pair is the primary key, so adding a member twice leaves one row and raises no error.
void add_catalog_member(Db& db, std::string_view catalog_file, std::string_view sha256) {
  db.query("INSERT OR IGNORE INTO trust_catalog_members(catalog, sha256) VALUES (?1, ?2)")
      .args(catalog_file, sha256)
      .run();
}

}  // namespace trust_store
}  // namespace platform::sim
