// Names and files of the socket backend's pipes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::socket_pipes {

// The pipe's name after "\\.\pipe\" (the prefix matched without regard to
// ASCII case, as Windows does), as WTF-8 bytes; nothing outside the namespace.
std::optional<std::string> pipe_name_of(std::u16string_view pipe_path);

// Letters, digits, '_', '-' and '.' (but a leading '.') stay; every other
// byte becomes %XX. Distinct names give distinct texts.
std::string escape_pipe_name(std::string_view name);

struct PipeFiles {
  std::filesystem::path socket;
  std::filesystem::path lock;
};
// The socket and lock files of a pipe name in a folder. A name too long for a
// socket address is replaced by "%%" and its 64-bit FNV-1a hash.
PipeFiles pipe_files(const std::filesystem::path& folder, std::string_view name);

}  // namespace platform::socket_pipes
