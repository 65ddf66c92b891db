// The process-wide pipe facility and the messages of the pipe calls' codes.
#include "platform/named_pipes.hpp"

#include <mutex>

#include "platform/socket_named_pipes.hpp"

namespace platform {

namespace {

std::mutex& pipes_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<NamedPipes>& current_pipes() {
  static std::shared_ptr<NamedPipes> pipes;
  return pipes;
}

}  // namespace

std::string pipe_system_message(Dword code) {
  switch (code) {
    case pipe::kErrorBrokenPipe: return "The pipe has been ended.";
    case pipe::kErrorPipeBusy: return "All pipe instances are busy.";
    case pipe::kErrorNoData: return "The pipe is being closed.";
    case pipe::kErrorPipeNotConnected: return "No process is on the other end of the pipe.";
    case pipe::kErrorPipeConnected: return "There is a process on other end of the pipe.";
    case pipe::kErrorPipeListening: return "Waiting for a process to open the other end of the pipe.";
    case pipe::kErrorOperationAborted:
      return "The I/O operation has been aborted because of either a thread exit or an application request.";
    case pipe::kErrorIoPending: return "Overlapped I/O operation is in progress.";
    case pipe::kWsaEConnAborted: return "An established connection was aborted by the software in your host machine.";
    case pipe::kWsaEConnReset: return "An existing connection was forcibly closed by the remote host.";
    case kErrorInvalidName: return "The filename, directory name, or volume label syntax is incorrect.";
    default: return system_message(hresult_from_win32(code));
  }
}

std::shared_ptr<NamedPipes> named_pipes() {
  std::lock_guard lock(pipes_mutex());
  auto& pipes = current_pipes();
  if (!pipes) pipes = make_socket_named_pipes(default_pipe_folder());
  return pipes;
}

void install_named_pipes(std::shared_ptr<NamedPipes> pipes) {
  std::lock_guard lock(pipes_mutex());
  current_pipes() = std::move(pipes);
}

ScopedNamedPipes::ScopedNamedPipes(std::shared_ptr<NamedPipes> pipes) {
  std::lock_guard lock(pipes_mutex());
  previous_ = std::exchange(current_pipes(), std::move(pipes));
}

ScopedNamedPipes::~ScopedNamedPipes() {
  std::lock_guard lock(pipes_mutex());
  current_pipes() = std::move(previous_);
}

}  // namespace platform
