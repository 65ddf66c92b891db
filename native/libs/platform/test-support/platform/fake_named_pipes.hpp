// An in-process named-pipe facility with the Windows semantics, for tests:
// pipes exist while one of their instances does; the first-instance flag,
// the maximum instance count, busy pipes (no free instance), clients that
// connect before ConnectNamedPipe (ERROR_PIPE_CONNECTED) or connect and close
// before it (ERROR_NO_DATA), byte buffers of the instance's sizes in each
// direction, DisconnectNamedPipe cutting the client off, and a client process
// id per connection. Names are compared without regard to ASCII case, as
// Windows does. Calls can be made to fail and are journaled.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/named_pipes.hpp"

namespace platform {

class FakeNamedPipes : public NamedPipes {
 public:
  struct Call {
    std::string operation;  // "CreateNamedPipeW", "CreateFileW", "ConnectNamedPipe", ...
    std::string path;       // the pipe path (UTF-8)
    Dword result = 0;       // the Win32 result
    std::chrono::steady_clock::time_point time;
  };

  // `own_process_id`: the process id of ends made here, until changed.
  explicit FakeNamedPipes(Dword own_process_id);
  ~FakeNamedPipes() override;

  OsResult<std::unique_ptr<ServerPipe>> create_named_pipe(std::u16string_view path, const NamedPipeSettings& settings,
                                                          const asio::any_io_executor& executor) override;
  OsResult<std::unique_ptr<ClientPipe>> create_file(std::u16string_view path, Dword desired_access, Dword share_mode,
                                                    Dword creation_disposition, Dword flags_and_attributes,
                                                    const asio::any_io_executor& executor) override;

  // The process id that clients opened from now on show to the server
  // (nothing: GetNamedPipeClientProcessId answers ERROR_NOT_FOUND).
  void set_client_process_id(std::optional<Dword> pid);
  // Opens one client end (as CreateFileW with OPEN_EXISTING) that shows
  // `client_process_id`, whatever other clients opened meanwhile show.
  OsResult<std::unique_ptr<ClientPipe>> open_client_as(std::optional<Dword> client_process_id,
                                                       std::u16string_view path);
  // The process id of the server of instances created from now on.
  void set_server_process_id(Dword pid);

  // The next `count` calls (< 0: all) of an operation ("CreateNamedPipeW",
  // "CreateFileW", "ConnectNamedPipe", "DisconnectNamedPipe",
  // "GetNamedPipeClientProcessId", "GetNamedPipeServerProcessId",
  // "ReadFile", "WriteFile") fail with `code`, after `after` calls went through.
  void fail_next(std::string operation, Dword code, int count = 1, int after = 0);
  void clear_faults();

  // Every call so far, or those of one operation.
  std::vector<Call> calls(std::optional<std::string> operation = std::nullopt) const;
  // Instances of a pipe (by path), and those of them waiting in ConnectNamedPipe.
  std::size_t instance_count(std::u16string_view path) const;
  std::size_t waiting_instance_count(std::u16string_view path) const;
  // Client ends currently open on a pipe.
  std::size_t open_client_count(std::u16string_view path) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform
