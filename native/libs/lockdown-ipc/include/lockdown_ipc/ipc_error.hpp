// The pipe layer's error IpcError and the I/O error it carries.
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>

#include "base/report.hpp"
#include "platform/types.hpp"

namespace lockdown_ipc {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  BrokenPipe,
  WouldBlock,
  ResourceBusy,
  InvalidInput,
  InvalidFilename,
  TimedOut,
  WriteZero,
  UnexpectedEof,
  OutOfMemory,
  Other,
  Uncategorized,
};
std::string_view kind_name(IoErrorKind kind);

// The kind of a Win32 code: 109 and 232 BrokenPipe, 10054 ConnectionReset,
// 2 and 3 NotFound, 5 PermissionDenied, 995 TimedOut, 231 ResourceBusy; 233
// and unknown codes are Uncategorized.
IoErrorKind kind_of_os_code(platform::Dword code);

// A failed pipe call: an operating-system code, or a kind with a message.
class IoError {
 public:
  static IoError from_os(platform::Dword code) { return IoError(code); }
  IoError(IoErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  std::optional<platform::Dword> os_code() const { return code_; }
  IoErrorKind kind() const { return code_ ? kind_of_os_code(*code_) : kind_; }
  // For a code: the system's message, " (os error N)"; otherwise the message.
  std::string text() const;

  bool operator==(const IoError&) const = default;

 private:
  explicit IoError(platform::Dword code) : code_(code), kind_(IoErrorKind::Uncategorized) {}
  std::optional<platform::Dword> code_;
  IoErrorKind kind_;
  std::string message_;
};
std::string display(const IoError& e);
// Os { code: 232, kind: BrokenPipe, message: "..." } / Custom { kind: UnexpectedEof, error: "early eof" }
std::string debug_text(const IoError& e);

class IpcError {
 public:
  enum class Kind {
    Io,
    Serialization,
    Deserialization,
    SecurityDescriptor,
    ShutDown,
    Connection,
    RequestHandling,
    SecurityViolation,
  };

  static IpcError Io(IoError e) { return IpcError(Kind::Io, std::move(e)); }
  static IpcError Serialization(std::string t) { return IpcError(Kind::Serialization, std::move(t)); }
  static IpcError Deserialization(std::string t) { return IpcError(Kind::Deserialization, std::move(t)); }
  static IpcError SecurityDescriptor(std::string t) { return IpcError(Kind::SecurityDescriptor, std::move(t)); }
  static IpcError ShutDown() { return IpcError(Kind::ShutDown, std::monostate{}); }
  static IpcError Connection(std::string t) { return IpcError(Kind::Connection, std::move(t)); }
  static IpcError RequestHandling(std::string t) { return IpcError(Kind::RequestHandling, std::move(t)); }
  static IpcError SecurityViolation(std::string t) { return IpcError(Kind::SecurityViolation, std::move(t)); }

  Kind kind() const { return kind_; }
  // The I/O error of Io.
  const IoError* io() const { return std::get_if<IoError>(&payload_); }
  // The text of the variants with a text.
  const std::string* message() const { return std::get_if<std::string>(&payload_); }

  bool operator==(const IpcError&) const = default;

 private:
  IpcError(Kind k, std::variant<std::monostate, IoError, std::string> p) : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  std::variant<std::monostate, IoError, std::string> payload_;
};

// The text form: "IO error: {}", "Serialization error: {}", ...,
// "Server already shut down".
std::string fmt_ipc_error(const IpcError& e);
inline std::string display(const IpcError& e) { return fmt_ipc_error(e); }
// Io(Os { ... }), Connection("Write timeout"), ShutDown.
std::string debug_text(const IpcError& e);

template <class T>
using IpcResult = base::Result<T, IpcError>;

inline std::unexpected<base::Report<IpcError>> ipc_fail(IpcError e,
                                                        std::source_location loc = std::source_location::current()) {
  return base::fail(std::move(e), loc);
}

// True when the error means the connection is gone and a reconnect can help.
bool is_connection_error(const IpcError& e);
inline bool is_connection_error(const base::Report<IpcError>& r) { return is_connection_error(r.current()); }

}  // namespace lockdown_ipc
