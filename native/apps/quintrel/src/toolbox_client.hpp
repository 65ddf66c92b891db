// The relay's client of the tool service's pipe: the pipe layer's client and
// frames, opened by a single attempt that never waits for a busy pipe and
// then checks the server process, so that a program that took the pipe name
// first gets nothing. Each write and each read phase is limited (15 s). A
// request whose write failed (lost connection, time-out) is sent once more
// on a reopened pipe; once written whole it is never sent again, since the
// service may have read it and a second copy could start a second update.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "lockdown_ipc/client.hpp"
#include "runtime/clock.hpp"

namespace quintrel {

using lockdown_ipc::IpcClient;
using lockdown_ipc::IpcError;
using lockdown_ipc::IpcRequest;
using lockdown_ipc::IpcResponse;
using lockdown_ipc::IpcResult;

// One open attempt of the pipe (the "\\.\pipe\" prefix added unless given),
// then the server check: Io with the system error, or SecurityViolation.
asio::awaitable<IpcResult<std::unique_ptr<platform::ClientPipe>>> connect_pipe(std::string name);

// The client on a freshly opened pipe, with `phase_timeout` for each phase.
// Its exchange is the pipe layer's send_request: after a connection error in
// the write one reopen through connect_pipe and one resend, whose result is
// final; a connection error in the read is final at once.
asio::awaitable<IpcResult<IpcClient>> connect(std::string endpoint, runtime::Duration phase_timeout);

}  // namespace quintrel
