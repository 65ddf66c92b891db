// Fake programs in the simulated machine's system folder: the system's own
// programs (sfc.exe, tasklist.exe) do not exist here, so a test puts a small
// script in their place that writes a prepared output, records the arguments
// it was given and exits with a prepared code.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sim/test_machine.hpp"

namespace lockdown_windows_test {

inline std::filesystem::path system32_file(const platform::sim::TestMachine& tm, const std::string& name) {
  return tm.dir() / "drive_c" / "Windows" / "System32" / name;
}

// `name` in C:\Windows\System32 writes `output` (bytes, as given) to its
// standard output and exits with `exit_code`.
inline void write_fake_program(const platform::sim::TestMachine& tm, const std::string& name, const std::string& output,
                               int exit_code = 0) {
  auto path = system32_file(tm, name);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path.string() + ".out", std::ios::binary) << output;
  std::ofstream script(path, std::ios::binary | std::ios::trunc);
  script << "#!/bin/sh\n"
         << ": > \"$0.args\"\n"
         << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$0.args\"; done\n"
         << "cat \"$0.out\"\n"
         << "exit " << exit_code << "\n";
  script.close();
  ::chmod(path.c_str(), 0755);
}

// The arguments the fake program was last run with, one per element.
inline std::vector<std::string> fake_program_arguments(const platform::sim::TestMachine& tm, const std::string& name) {
  std::ifstream in(system32_file(tm, name).string() + ".args");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// UTF-16LE bytes of a text, as the system file checker writes them.
inline std::string utf16le(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

}  // namespace lockdown_windows_test
