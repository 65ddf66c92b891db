// The named-pipe facility: CreateNamedPipeW, ConnectNamedPipe,
// DisconnectNamedPipe, CreateFileW on a pipe path, overlapped ReadFile and
// WriteFile, GetNamedPipeClientProcessId / GetNamedPipeServerProcessId and
// CloseHandle (dropping an end).
//
// Pipe ends are overlapped handles registered with the caller's Asio I/O
// driver; their waits are awaitables that end early when the awaiting
// coroutine is cancelled (CancelIoEx). Results carry Win32 codes, as the
// calls report them, so the mapping of those codes stays with the caller.
//
// Two backends: an in-process fake with the Windows semantics that tests
// drive (test-support/platform/fake_named_pipes.hpp) and, on this machine,
// Unix domain sockets for real processes (socket_named_pipes.hpp there, for
// the tests that drive it directly). The facility is reached through the
// backend set, `platform::named_pipes()` (backends.hpp); the default is the
// socket backend.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "platform/os_error.hpp"
#include "platform/types.hpp"

namespace platform {

namespace pipe {

// CreateNamedPipeW open modes and flags.
inline constexpr Dword kAccessInbound = 0x00000001;
inline constexpr Dword kAccessOutbound = 0x00000002;
inline constexpr Dword kAccessDuplex = 0x00000003;
inline constexpr Dword kFlagFirstPipeInstance = 0x00080000;
inline constexpr Dword kFlagOverlapped = 0x40000000;
// Pipe modes.
inline constexpr Dword kTypeByte = 0x00000000;
inline constexpr Dword kTypeMessage = 0x00000004;
inline constexpr Dword kReadmodeByte = 0x00000000;
inline constexpr Dword kReadmodeMessage = 0x00000002;
inline constexpr Dword kWait = 0x00000000;
inline constexpr Dword kNowait = 0x00000001;
inline constexpr Dword kRejectRemoteClients = 0x00000008;
inline constexpr Dword kUnlimitedInstances = 255;

// CreateFileW.
inline constexpr Dword kGenericRead = 0x80000000;
inline constexpr Dword kGenericWrite = 0x40000000;
inline constexpr Dword kOpenExisting = 3;
inline constexpr Dword kSecuritySqosPresent = 0x00100000;
inline constexpr Dword kSecurityIdentification = 0x00010000;

// Win32 codes of the pipe calls.
inline constexpr Dword kErrorBrokenPipe = 109;
inline constexpr Dword kErrorPipeBusy = 231;
using platform::kErrorNoData;
inline constexpr Dword kErrorPipeNotConnected = 233;
inline constexpr Dword kErrorPipeConnected = 535;
inline constexpr Dword kErrorPipeListening = 536;
inline constexpr Dword kErrorOperationAborted = 995;
inline constexpr Dword kErrorIoPending = 997;
inline constexpr Dword kWsaEConnAborted = 10053;
inline constexpr Dword kWsaEConnReset = 10054;

// "\\.\pipe\": the namespace of pipe paths.
inline constexpr std::string_view kPathPrefix = "\\\\.\\pipe\\";
inline constexpr std::u16string_view kPathPrefix16 = u"\\\\.\\pipe\\";

}  // namespace pipe

// The system's message for a Win32 code of the pipe calls (and the codes of
// system_message), empty when unknown.
std::string pipe_system_message(Dword code);

// CreateNamedPipeW's parameters after the name.
struct NamedPipeSettings {
  Dword open_mode = pipe::kAccessDuplex | pipe::kFlagOverlapped;
  Dword pipe_mode = pipe::kTypeByte | pipe::kReadmodeByte | pipe::kWait;
  Dword max_instances = pipe::kUnlimitedInstances;
  Dword out_buffer_size = 65536;
  Dword in_buffer_size = 65536;
  Dword default_timeout = 0;
  // SECURITY_ATTRIBUTES (not inheritable) with this self-relative security
  // descriptor; nothing: no attributes, the default security.
  std::optional<std::vector<std::byte>> security_descriptor;
};

// One overlapped ReadFile or WriteFile: its Win32 result (0: success) and the
// bytes it moved. A read of a pipe whose other end has closed reports
// kErrorBrokenPipe with 0 bytes once the data written before the close is
// read. A cancelled wait reports kErrorOperationAborted and moves nothing.
struct PipeIo {
  Dword error = 0;
  std::size_t bytes = 0;
};

// One end of a pipe instance. Dropping it closes the handle (CloseHandle);
// pending waits of it end with kErrorOperationAborted.
class PipeEnd {
 public:
  virtual ~PipeEnd() = default;
  // Completes with at least one byte, or with a failure.
  virtual asio::awaitable<PipeIo> read(std::span<std::byte> buffer) = 0;
  // Completes when at least one byte (all of them when they fit the pipe's
  // buffer) was taken, or with a failure. An empty write succeeds at once.
  virtual asio::awaitable<PipeIo> write(std::span<const std::byte> data) = 0;
  // CancelIoEx: the reads and writes pending on this end now end with
  // kErrorOperationAborted, taking nothing. Callable from any thread.
  virtual void cancel_io() = 0;
};

// The server end of one pipe instance (from CreateNamedPipeW).
class ServerPipe : public PipeEnd {
 public:
  // ConnectNamedPipe, overlapped and waited for: 0 when a client connected
  // while it waited; kErrorPipeConnected when one connected before the call;
  // kErrorNoData when one connected and has closed its end already; any other
  // code is a failure (kErrorOperationAborted: the wait was cancelled).
  virtual asio::awaitable<Dword> connect() = 0;
  // DisconnectNamedPipe: the client's end is cut off (its calls fail with
  // kErrorPipeNotConnected) and unread data is dropped.
  virtual OsResult<void> disconnect() = 0;
  // FlushFileBuffers: waits until the client has read what was written to
  // it (or has gone); 0 or a failure code (kErrorOperationAborted: cancelled).
  virtual asio::awaitable<Dword> flush_file_buffers() = 0;
  // GetNamedPipeClientProcessId: ERROR_NOT_FOUND when the system knows none.
  virtual OsResult<Dword> client_process_id() = 0;
};

// The client end of a pipe instance (from CreateFileW).
class ClientPipe : public PipeEnd {
 public:
  // GetNamedPipeServerProcessId: ERROR_NOT_FOUND when the system knows none.
  virtual OsResult<Dword> server_process_id() = 0;
};

class NamedPipes {
 public:
  virtual ~NamedPipes() = default;

  // CreateNamedPipeW with the full pipe path ("\\.\pipe\name"). Failures:
  // ERROR_ACCESS_DENIED when kFlagFirstPipeInstance is given and the pipe
  // exists (or another process owns the name), kErrorPipeBusy when
  // max_instances instances exist, ERROR_INVALID_PARAMETER for a bad
  // instance count, ERROR_INVALID_NAME for a path outside the namespace.
  virtual OsResult<std::unique_ptr<ServerPipe>> create_named_pipe(std::u16string_view path,
                                                                  const NamedPipeSettings& settings,
                                                                  const asio::any_io_executor& executor) = 0;

  // CreateFileW on a pipe path: connects to a listening instance at once.
  // ERROR_FILE_NOT_FOUND when no such pipe exists, kErrorPipeBusy when no
  // instance is free, ERROR_ACCESS_DENIED when the pipe refuses the caller.
  virtual OsResult<std::unique_ptr<ClientPipe>> create_file(std::u16string_view path, Dword desired_access,
                                                            Dword share_mode, Dword creation_disposition,
                                                            Dword flags_and_attributes,
                                                            const asio::any_io_executor& executor) = 0;
};

}  // namespace platform
