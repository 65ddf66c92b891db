// The messages of the pipe calls' codes.
#include "platform/named_pipes.hpp"

namespace platform {

// Codes listed here get a fixed English text. The Winsock codes share the switch with the Win32
// ones, so a caller can pass either kind as it got it.
std::string pipe_system_message(Dword code) {
  switch (code) {
    case pipe::kErrorBrokenPipe: return "The pipe has been ended.";
    case pipe::kErrorPipeBusy: return "All pipe instances are busy.";
    case pipe::kErrorNoData: return "The pipe is being closed.";
    case pipe::kErrorPipeNotConnected: return "No process is on the other end of the pipe.";
    case pipe::kErrorPipeConnected: return "There is a process on other end of the pipe.";
    case pipe::kErrorPipeListening: return "Waiting for a process to open the other end of the pipe.";
    // Also the code of an operation ended by a cancel, so this text can stand for a wanted end and
    // not a failure.
    case pipe::kErrorOperationAborted:
      return "The I/O operation has been aborted because of either a thread exit or an application request.";
    case pipe::kErrorIoPending: return "Overlapped I/O operation is in progress.";
    case pipe::kWsaEConnAborted: return "An established connection was aborted by the software in your host machine.";
    case pipe::kWsaEConnReset: return "An existing connection was forcibly closed by the remote host.";
    case kErrorInvalidName: return "The filename, directory name, or volume label syntax is incorrect.";
    // system_message is given an HRESULT here, so a plain code has to be converted before the
    // lookup.
    default: return system_message(hresult_from_win32(code));
  }
}

}  // namespace platform
