// Folders, files and commands for the io plugin's tests.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base_test/run_command.hpp"

namespace plugin_io_test {

// Keeps a folder below the temporary directory for as long as the object lives, beside helpers
// that read and write whole files as bytes. The path is made of the process id and the name, so
// two objects of one name in a process would share a folder and the later one would empty it.
class TempDir {
 public:
  explicit TempDir(const std::string& name)
      : path_(std::filesystem::temp_directory_path() / ("plugin-io-" + std::to_string(::getpid()) + "-" + name)) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The error code keeps a failed removal from throwing out of the destructor, which would end
    // the program.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes missing parent folders and replaces earlier content.
inline void write_file(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

using base_test::run_command;

}  // namespace plugin_io_test
