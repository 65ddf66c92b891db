/*
 * Gathers root certificates from PEM files and folders into one PEM text and caches it for the
 * process. Each request works out the sources, stamps their files and compares that stamp with the
 * cached one; only on a mismatch, an unsettled stamp or an old cache are the files parsed again.
 * Certificates that are outside their validity period or not meant for servers are left out while
 * reading. The cache is shared between threads under its mutex, but files are stamped and read
 * outside it.
 */
#include "platform/tls_roots.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace platform {
namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// X509_cmp_current_time is negative for a time in the past, positive for one in the future and 0
// on error, so the strict comparisons also reject a certificate whose dates cannot be read.
bool valid_now(X509* cert) {
  return X509_cmp_current_time(X509_get0_notBefore(cert)) < 0 && X509_cmp_current_time(X509_get0_notAfter(cert)) > 0;
}

bool usable_for_server_auth(X509* cert) {
  // Without an extended key usage a certificate serves every purpose.
  if ((X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) == 0) return true;
  return (X509_get_extended_key_usage(cert) & (XKU_SSL_SERVER | XKU_ANYEKU)) != 0;
}

// Appends the usable certificates of one PEM file to `out`.
void append_file(const std::filesystem::path& path, BIO* out) {
  // A file that cannot be opened adds nothing and is not an error.
  BioPtr in(BIO_new_file(path.c_str(), "r"), &BIO_free);
  if (!in) return;
  // Each call hands over a new certificate, which is freed below whether or not it was kept. Null
  // ends the loop, at the end of the file or at an entry that does not parse.
  while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    if (valid_now(cert) && usable_for_server_auth(cert)) PEM_write_bio_X509(out, cert);
    X509_free(cert);
  }
}

// Takes the regular files directly inside the folder, without descending into subfolders. A folder
// that cannot be opened adds nothing.
void append_folder(const std::filesystem::path& folder, BIO* out) {
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.is_regular_file(ec)) files.push_back(entry.path());
  }
  for (const auto& file : files) append_file(file, out);
}

std::string take_text(BIO* out) {
  char* data = nullptr;
  // `data` points into memory that the BIO owns, so the text is copied before the BIO is freed.
  const long size = BIO_get_mem_data(out, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// Where the roots come from now, and a stamp of every file there: the cached
// text is reused while the stamp is unchanged.
struct Sources {
  std::vector<std::filesystem::path> files;
  std::vector<std::filesystem::path> folders;
};

// Setting either variable, even to an empty string, switches the built-in locations off. Otherwise
// the default bundle file is used, and the default folders only when that file is missing.
Sources current_sources() {
  Sources sources;
  auto add_folders = [&](std::string_view list) {
    // Splits at colons and skips empty items: "/a::/b" gives /a and /b.
    while (!list.empty()) {
      const auto colon = list.find(':');
      const auto item = list.substr(0, colon);
      if (!item.empty()) sources.folders.emplace_back(item);
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  };
  // NOLINTBEGIN(concurrency-mt-unsafe): nothing sets them while we run
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dirs = std::getenv("SSL_CERT_DIR");
  // NOLINTEND(concurrency-mt-unsafe)
  if (file != nullptr || dirs != nullptr) {
    if (file != nullptr && *file != '\0') sources.files.emplace_back(file);
    if (dirs != nullptr) add_folders(dirs);
    return sources;
  }
  std::error_code ec;
  const std::filesystem::path bundle = X509_get_default_cert_file();
  if (std::filesystem::is_regular_file(bundle, ec)) {
    sources.files.push_back(bundle);
  } else {
    add_folders(X509_get_default_cert_dir());
  }
  return sources;
}

// A file changed within this time of the check may change again with the
// same stamp (timestamps are coarser than writes): it is not cached.
constexpr std::chrono::seconds kSettleTime{2};

struct Stamp {
  std::string text;
  bool settled = true;
};

void stamp_file(const std::filesystem::path& path, Stamp& out) {
  struct stat st {};
  out.text += path.native();
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file still leaves a line in the stamp, so its later appearance changes the text.
    out.text += "|-\n";
    return;
  }
  out.text += fmt::format("|{}|{}|{}|{}.{}|{}.{}\n", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                          st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // With a change at second 100, the file is unsettled up to and including second 102 and settled
  // from 103. The ctime counts too, since it moves even when a tool sets the mtime back.
  if (std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec) + kSettleTime.count() >= now) out.settled = false;
}

Stamp stamp_of(const Sources& sources) {
  Stamp stamp;
  for (const auto& file : sources.files) stamp_file(file, stamp);
  for (const auto& folder : sources.folders) {
    stamp_file(folder, stamp);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) stamp_file(entry.path(), stamp);
  }
  return stamp;
}

std::string read_roots(const Sources& sources) {
  BioPtr out(BIO_new(BIO_s_mem()), &BIO_free);
  for (const auto& file : sources.files) append_file(file, out.get());
  for (const auto& folder : sources.folders) append_folder(folder, out.get());
  return take_text(out.get());
}

// Roots that expire or become valid are noticed within this time even when
// no file changes.
constexpr std::chrono::minutes kRevalidateAfter{10};

struct Cache {
  std::mutex mutex;
  std::string stamp;
  std::chrono::steady_clock::time_point read_at;
  std::shared_ptr<const std::string> roots;
};

// Allocated once and never deleted, so it remains usable while static objects are destroyed at
// exit.
Cache& cache() {
  static Cache* c = new Cache();
  return *c;
}

}  // namespace

std::string trusted_tls_roots_pem() {
  const Sources sources = current_sources();
  // Taken before the files are read: a change made during the reading then shows up as a different
  // stamp on the next call.
  Stamp stamp = stamp_of(sources);
  auto& c = cache();
  const auto now = std::chrono::steady_clock::now();
  if (stamp.settled) {
    std::lock_guard lock(c.mutex);
    if (c.roots && c.stamp == stamp.text && now - c.read_at < kRevalidateAfter) return *c.roots;
  }
  // Runs without the lock, so callers that miss at the same time may each read the files; the last
  // to finish fills the cache.
  auto roots = std::make_shared<const std::string>(read_roots(sources));
  std::lock_guard lock(c.mutex);
  // The text of an unsettled stamp is not kept, so the next call that has sources to stamp reads
  // them again.
  c.stamp = stamp.settled ? std::move(stamp.text) : std::string();
  c.read_at = now;
  c.roots = roots;
  return *roots;
}

}  // namespace platform
