// Where the socket backend keeps its pipes: the pipe folder and the escaped
// file name of each pipe.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "linux/socket_paths.hpp"
#include "platform/socket_named_pipes.hpp"
#include "platform/utf16.hpp"

namespace platform {

namespace {

// Longest socket path sun_path holds, without its NUL.
constexpr std::size_t kMaxSocketPath = 107;

bool kept_as_is(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

const char* env(const char* name) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): nothing sets it while we run
  return v && *v ? v : nullptr;
}

}  // namespace

std::filesystem::path default_pipe_folder() {
  if (const char* dir = env("HV_PIPE_DIR")) return dir;
  if (const char* dir = env("HV_MACHINE_DIR")) return std::filesystem::path(dir) / "pipes";
  if (const char* dir = env("XDG_RUNTIME_DIR")) return std::filesystem::path(dir) / "halvarin-pipes";
  return fmt::format("/tmp/halvarin-pipes-{}", static_cast<unsigned>(getuid()));
}

namespace socket_pipes {

std::optional<std::string> pipe_name_of(std::u16string_view pipe_path) {
  std::string text = to_wtf8(pipe_path);
  if (text.size() < pipe::kPathPrefix.size()) return std::nullopt;
  for (std::size_t i = 0; i < pipe::kPathPrefix.size(); ++i) {
    char a = text[i], b = pipe::kPathPrefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return std::nullopt;
  }
  return text.substr(pipe::kPathPrefix.size());
}

std::string escape_pipe_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    // A leading dot would hide the file; it is escaped like any other byte.
    if (kept_as_is(c) && !(i == 0 && c == '.')) out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

PipeFiles pipe_files(const std::filesystem::path& folder, std::string_view name) {
  std::string stem = escape_pipe_name(name);
  // The folder, a slash, the stem and ".pipe" must fit a socket address.
  if (folder.native().size() + 1 + stem.size() + 5 > kMaxSocketPath) stem = fmt::format("%%{:016x}", fnv1a(name));
  return {folder / (stem + ".pipe"), folder / (stem + ".lock")};
}

}  // namespace socket_pipes

std::filesystem::path pipe_socket_file(const std::filesystem::path& folder, std::u16string_view pipe_path) {
  auto name = socket_pipes::pipe_name_of(pipe_path);
  if (!name) return {};
  return socket_pipes::pipe_files(folder, *name).socket;
}

}  // namespace platform
