// The relay program as a child process: started from the program's folder
// with three pipes, fed one request line, and ended when dropped.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "lockdown_ipc/messages.hpp"
#include "platform/host_child.hpp"

namespace app_lib::command {

inline constexpr std::string_view kRelayProgram = "quintrel.exe";

// A started relay. Its tree is ended when it is dropped before it has been
// waited for.
using RelayProcess = platform::HostChild;

struct StartedRelay {
  std::unique_ptr<RelayProcess> child;
  // The relay's standard input, owned apart from the child.
  std::unique_ptr<platform::ChildPipe> stdin_pipe;
};

// The relay beside the running program's executable.
std::optional<std::filesystem::path> relay_program_path();
// Starts `program` without arguments, environment and folder inherited;
// nothing (logged) on any failure.
std::optional<StartedRelay> start_relay(const std::filesystem::path& program, const asio::any_io_executor& executor);

struct RelayOutput {
  int exit_code = 0;
  std::string out;
  std::string err;
};
struct RelayExchange {
  std::expected<void, std::string> written;
  std::expected<RelayOutput, std::string> output;
};

// Writes the line (then closes standard input) while reading both outputs
// to their ends and waiting for the relay; both results come back.
asio::awaitable<RelayExchange> exchange_with_relay(RelayProcess& child, std::unique_ptr<platform::ChildPipe> stdin_pipe,
                                                   std::string line);

// Standard error as text: the bytes unchanged, or "[invalid utf-8]".
std::string stderr_text(std::string_view bytes);

// {"Ok": text|null} or {"Err": text|null}, blanks around it.
std::expected<lockdown_ipc::IpcResponse, std::string> parse_relay_answer(std::string_view text);

}  // namespace app_lib::command
