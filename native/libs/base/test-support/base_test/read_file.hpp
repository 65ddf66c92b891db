// A file's whole content.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace base_test {

// Binary mode keeps the bytes as stored; a file that cannot be opened gives an empty string.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace base_test
