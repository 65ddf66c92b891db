// Named pipes between real processes of this machine, on Unix domain
// sockets: one socket file per pipe name in a pipe folder, the name after
// "\\.\pipe\" escaped byte for byte (letters, digits, '_', '-' and '.' stay,
// every other byte becomes %XX). The process that creates a pipe's first
// instance owns the name (a lock file beside the socket) and binds the
// socket, replacing a stale file a dead owner left; its instances take the
// connections that arrive, one each. The peer's process id comes from the
// socket's credentials. Errors keep their Windows numbers: a broken pipe is
// ERROR_NO_DATA, a reset connection WSAECONNRESET, a full backlog
// ERROR_PIPE_BUSY, a missing or stale socket ERROR_FILE_NOT_FOUND, a name
// owned by another process ERROR_ACCESS_DENIED.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/named_pipes.hpp"

namespace platform {

// $HV_PIPE_DIR, else $HV_MACHINE_DIR/pipes, else $XDG_RUNTIME_DIR/halvarin-pipes,
// else /tmp/halvarin-pipes-<uid>.
std::filesystem::path default_pipe_folder();

// The facility on one pipe folder (created with mode 0700 on first use).
std::shared_ptr<NamedPipes> make_socket_named_pipes(std::filesystem::path folder);

// The socket file of a pipe path in a folder; empty for a path outside the
// pipe namespace.
std::filesystem::path pipe_socket_file(const std::filesystem::path& folder, std::u16string_view pipe_path);

}  // namespace platform
