// hv-log-opener --key KEYFILE [FILE...]: opens every line of sealed .log or
// .trace files (standard input without a file) and prints the records, one
// per line. KEYFILE holds the reader's X25519 private key as 64 hex digits.
// A line that does not open is reported on standard error with its number.
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "optl/encryption.hpp"

namespace {

std::optional<optl::Bytes> read_hex_key(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  in >> text;
  if (text.size() != 64) return std::nullopt;
  optl::Bytes key;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    try {
      key.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return key;
}

int open_stream(std::istream& in, const std::string& name, const optl::Bytes& key) {
  int failures = 0;
  std::string line;
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    if (line.empty()) continue;
    auto record = optl::open_log_line(line, key);
    if (record) {
      std::cout << *record << '\n';
    } else {
      std::cerr << name << ':' << number << ": " << record.error().text() << '\n';
      ++failures;
    }
  }
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2 || args[0] != "--key") {
    std::cerr << "usage: hv-log-opener --key KEYFILE [FILE...]\n";
    return 2;
  }
  auto key = read_hex_key(args[1]);
  if (!key) {
    std::cerr << "the key file must hold 64 hexadecimal digits\n";
    return 2;
  }
  int failures = 0;
  if (args.size() == 2) failures = open_stream(std::cin, "<stdin>", *key);
  for (std::size_t i = 2; i < args.size(); ++i) {
    std::ifstream file(args[i]);
    if (!file) {
      std::cerr << args[i] << ": cannot open\n";
      ++failures;
      continue;
    }
    failures += open_stream(file, args[i], *key);
  }
  return failures == 0 ? 0 : 1;
}
