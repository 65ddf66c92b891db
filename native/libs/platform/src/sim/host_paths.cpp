#include "sim/host_paths.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <memory>

#include "platform/utf16.hpp"

namespace platform::sim {

std::optional<std::filesystem::path> host_path(const std::filesystem::path& machine_dir,
                                               std::u16string_view path) {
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

std::string hex_lower(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

std::optional<std::string> sha256_of_file(const std::filesystem::path& file) {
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
  return hex_lower(digest, size);
}

}  // namespace platform::sim
