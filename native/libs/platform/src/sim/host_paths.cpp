#include "sim/host_paths.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "base/hex.hpp"
#include "platform/utf16.hpp"

namespace platform::sim {

std::optional<std::filesystem::path> host_path(const std::filesystem::path& machine_dir, std::u16string_view path) {
  auto text = from_utf16_lossy(path);
  if (text.size() >= 2 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0]))) {
    std::string rest = text.substr(2);
    for (char& c : rest)
      if (c == '\\') c = '/';
    while (!rest.empty() && rest.front() == '/') rest.erase(rest.begin());
    char drive = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return machine_dir / (std::string("drive_") + drive) / rest;
  }
  if (!text.empty() && text.front() == '/') return std::filesystem::path(text);
  return std::nullopt;
}

std::u16string file_name_of(std::u16string_view path) {
  auto cut = path.find_last_of(u"\\/");
  return std::u16string(cut == std::u16string_view::npos ? path : path.substr(cut + 1));
}

namespace {

// A host file as stat sees it: a rewrite changes its change time.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp_of(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return FileStamp{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

// A file whose change time is this old is settled: a rewrite since would
// have moved the time. A younger one may be rewritten within the same clock
// tick, keeping its times, so it is hashed on every call.
constexpr std::int64_t kSettledNs = 2'000'000'000;

bool settled(const FileStamp& stamp) {
  const auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return now - stamp.changed_ns > kSettledNs;
}

// The hashes of settled files, by path: every peer check hashes the program
// at the other end of a pipe, and the programs are large.
struct HashCache {
  std::mutex mutex;
  std::map<std::filesystem::path, std::pair<FileStamp, std::string>> entries;
};

HashCache& hash_cache() {
  static HashCache cache;
  return cache;
}

std::optional<std::string> hash_whole_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    EVP_DigestUpdate(ctx.get(), buffer, static_cast<std::size_t>(in.gcount()));
    if (in.eof()) break;
  }
  if (in.bad()) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return std::nullopt;
  return base::hex_lower(std::span(digest, size));
}

}  // namespace

std::optional<std::string> sha256_of_file(const std::filesystem::path& file) {
  const auto before = stamp_of(file);
  auto& cache = hash_cache();
  if (before && settled(*before)) {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.entries.find(file); it != cache.entries.end() && it->second.first == *before)
      return it->second.second;
  }
  auto hash = hash_whole_file(file);
  // Kept only when the file stayed the same while it was read.
  if (hash && before && settled(*before) && stamp_of(file) == before) {
    std::lock_guard lock(cache.mutex);
    cache.entries[file] = {*before, *hash};
  }
  return hash;
}

}  // namespace platform::sim
