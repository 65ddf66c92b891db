#include "lockdown_windows/fs.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>

#include "base/hex.hpp"
#include "lockdown_windows/process/handle.hpp"
#include "logging/log.hpp"
#include "platform/backends.hpp"
#include "platform/utf16.hpp"

namespace lockdown_windows::fs {

namespace {

constexpr const char* kFsTarget = "lockdown_windows::fs";
constexpr platform::Dword kPathUnits = 260;
constexpr std::size_t kHashChunk = 8192;
// WSAEINTR: a read interrupted by the system, tried again.
constexpr platform::Dword kErrorInterrupted = 10004;

using Query = platform::OsResult<platform::Dword> (platform::SystemDirectories::*)(char16_t*, platform::Dword);

platform::OsResult<std::u16string> folder(Query query) {
  std::u16string buffer(kPathUnits, u'\0');
  auto n = (platform::system_directories().get()->*query)(buffer.data(), kPathUnits);
  if (!n) return std::unexpected(n.error());
  if (*n >= kPathUnits) return platform::os_fail(platform::kErrorInsufficientBuffer);
  buffer.resize(*n);
  return buffer;
}

// Feeds the whole file to the digest; the read error when a read fails.
std::optional<platform::OsError> hash_file_contents(platform::Handle file, EVP_MD_CTX* digest) {
  auto files = platform::files();
  std::array<std::byte, kHashChunk> buffer;
  while (true) {
    platform::Dword read = 0;
    auto done = files->read_file(file, buffer.data(), static_cast<platform::Dword>(buffer.size()), &read);
    if (!done) {
      if (done.error().is_win32(kErrorInterrupted)) continue;
      return done.error();
    }
    if (read == 0) return std::nullopt;
    EVP_DigestUpdate(digest, buffer.data(), read);
  }
}

}  // namespace

WindowsResult<std::optional<std::u16string>> query_windows_directory() {
  auto windows = folder(&platform::SystemDirectories::get_windows_directory);
  if (!windows) return std::unexpected(WindowsError::SystemDirectoriesNotFound(platform::display(windows.error())));
  if (windows->empty()) return std::optional<std::u16string>();
  return std::optional<std::u16string>(*windows);
}

const WindowsResult<std::optional<std::u16string>>& system_directories() {
  static const auto windows = query_windows_directory();
  return windows;
}

WindowsResult<std::u16string> system_program_path(std::u16string_view file_name) {
  auto system = folder(&platform::SystemDirectories::get_system_directory);
  if (!system) return std::unexpected(WindowsError::ProcessCheckFailed(platform::display(system.error())));
  if (system->empty()) return std::unexpected(WindowsError::ProcessCheckFailed("the system folder is unknown"));
  if (system->back() != u'\\') *system += u'\\';
  return *system + std::u16string(file_name);
}

std::optional<std::string> hash_file_sha256_hex(std::u16string_view path) {
  auto text = platform::from_utf16_lossy(path);
  auto opened = platform::files()->create_file(
      path, platform::kGenericRead, platform::kFileShareRead | platform::kFileShareWrite | platform::kFileShareDelete,
      platform::kOpenExisting);
  if (!opened) {
    HV_DEBUG(kFsTarget, "failed to open file for hashing", {"err", platform::display(opened.error())}, {"path", text});
    return std::nullopt;
  }
  process::handle::OwnedHandle file(*opened);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  if (auto failed = hash_file_contents(file.get(), digest.get())) {
    HV_INFO(kFsTarget, "failed to hash file", {"err", platform::display(*failed)}, {"path", text});
    return std::nullopt;
  }
  file = process::handle::OwnedHandle();
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(digest.get(), bytes, &size) != 1) return std::nullopt;
  return base::hex_lower(std::span(bytes, size));
}

}  // namespace lockdown_windows::fs
