// The relay's client of the tool service's pipe: the pipe layer's client and
// frames, opened by a single attempt that never waits for a busy pipe and
// then checks the server process, so that a program that took the pipe name
// first gets nothing. Each write and each read phase is limited (15 s), and
// a lost connection or a phase that ran out is followed by one reopen and
// one resend.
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
// Its exchange is the pipe layer's send_request: after a connection error
// one reopen through connect_pipe and one resend, whose result is final.
asio::awaitable<IpcResult<IpcClient>> connect(std::string endpoint, runtime::Duration phase_timeout);

}  // namespace quintrel
