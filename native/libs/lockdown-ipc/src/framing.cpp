/*
 * Moves length-prefixed messages over a pipe and turns failures into error values and their texts.
 * write_message puts a four-byte payload length ahead of the payload and sends both from one
 * buffer; read_message reads those four bytes, checks the length, then reads exactly that many
 * more. Both rest on loops that go on after partial transfers and return an optional IoError,
 * where nullopt means success, and wrap a failure as IpcError::Io. Only the lengths mark where a
 * frame ends, so after a failed read the stream is no longer known to stand at the start of a
 * frame.
 */
#include "lockdown_ipc/framing.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "base/debug_text.hpp"
#include "base/os_error_text.hpp"
#include "logging/log.hpp"

namespace lockdown_ipc {

namespace {

constexpr const char* kFramingTarget = "lockdown_ipc::framing";
constexpr const char* kEarlyEof = "early eof";
// Frames up to this many payload bytes are put together in the coroutine's
// own frame, which then stays small enough for the runtime's threads to
// reuse its memory; longer ones in one buffer on the heap.
constexpr std::size_t kSmallFrame = 252;

IoError early_eof() { return IoError(IoErrorKind::UnexpectedEof, kEarlyEof); }

// Reads exactly `buffer.size()` bytes; the end of the stream is an early eof.
asio::awaitable<std::optional<IoError>> read_exact(platform::PipeEnd& stream, std::span<std::byte> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    auto r = co_await stream.read(buffer.subspan(got));
    // A broken pipe code and a successful read of zero bytes both mean that the other end has
    // closed, so both become the same UnexpectedEof.
    if (r.error == platform::pipe::kErrorBrokenPipe || (r.error == 0 && r.bytes == 0)) co_return early_eof();
    if (r.error != 0) co_return IoError::from_os(r.error);
    // A read may bring fewer bytes than asked for: if the first read of a 4-byte prefix brings 3,
    // the next one asks for subspan(3), a single byte.
    got += r.bytes;
  }
  co_return std::nullopt;
}

// One write may take only part of the data, so this loops until all of it is accepted. The span
// only points at the bytes, which must stay alive until the coroutine ends.
asio::awaitable<std::optional<IoError>> write_all(platform::PipeEnd& stream, std::span<const std::byte> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    auto r = co_await stream.write(data.subspan(done));
    if (r.error != 0) co_return IoError::from_os(r.error);
    // Success without progress would keep this loop spinning, so it ends as an error of its own.
    if (r.bytes == 0) co_return IoError(IoErrorKind::WriteZero, "failed to write whole buffer");
    done += r.bytes;
  }
  co_return std::nullopt;
}

}  // namespace

std::string_view kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::ConnectionReset: return "ConnectionReset";
    case IoErrorKind::ConnectionAborted: return "ConnectionAborted";
    case IoErrorKind::NotConnected: return "NotConnected";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::ResourceBusy: return "ResourceBusy";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidFilename: return "InvalidFilename";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::Other: return "Other";
    case IoErrorKind::Uncategorized: return "Uncategorized";
  }
  return "Uncategorized";
}

// Several codes share a kind, so the kind doesn't give the code back. A code without a case, such
// as kErrorPipeNotConnected, becomes Uncategorized; is_connection_error therefore looks at codes
// before kinds.
IoErrorKind kind_of_os_code(platform::Dword code) {
  namespace p = platform::pipe;
  switch (code) {
    case platform::kErrorFileNotFound:
    case platform::kErrorPathNotFound: return IoErrorKind::NotFound;
    case platform::kErrorAccessDenied: return IoErrorKind::PermissionDenied;
    case platform::kErrorNotEnoughMemory: return IoErrorKind::OutOfMemory;
    case platform::kErrorInvalidParameter: return IoErrorKind::InvalidInput;
    case platform::kErrorInvalidName:
    case platform::kErrorBadPathname: return IoErrorKind::InvalidFilename;
    case p::kErrorBrokenPipe:
    case p::kErrorNoData: return IoErrorKind::BrokenPipe;
    case p::kErrorPipeBusy: return IoErrorKind::ResourceBusy;
    case p::kErrorOperationAborted: return IoErrorKind::TimedOut;
    case p::kWsaEConnReset: return IoErrorKind::ConnectionReset;
    case p::kWsaEConnAborted: return IoErrorKind::ConnectionAborted;
    default: return IoErrorKind::Uncategorized;
  }
}

// Without an OS code the stored message is returned as it is. With one, the system's text is
// looked up on each call; if there is none, code 12345 is worded "Unknown error (12345)" before
// os_error_text gets it.
std::string IoError::text() const {
  if (!code_) return message_;
  auto message = platform::pipe_system_message(*code_);
  if (message.empty()) return base::os_error_text(fmt::format("Unknown error ({})", *code_), *code_);
  return base::os_error_text(message, *code_);
}

std::string display(const IoError& e) { return e.text(); }

// The message here is the plain system lookup without the "Unknown error" fallback of text(), so
// it is empty for a code that has no system text.
std::string debug_text(const IoError& e) {
  if (auto code = e.os_code()) {
    return base::debug::Record("Os")
        .field("code", static_cast<std::int64_t>(*code))
        .raw("kind", kind_name(e.kind()))
        .field("message", platform::pipe_system_message(*code))
        .finish();
  }
  return base::debug::Record("Custom").raw("kind", kind_name(e.kind())).field("error", e.text()).finish();
}

// A missing message counts as empty and leaves the bare prefix. The Io kind has no such fallback:
// it must carry an IoError, since io() is dereferenced directly.
std::string fmt_ipc_error(const IpcError& e) {
  auto text = [&] { return e.message() ? *e.message() : std::string(); };
  switch (e.kind()) {
    case IpcError::Kind::Io: return "IO error: " + e.io()->text();
    case IpcError::Kind::Serialization: return "Serialization error: " + text();
    case IpcError::Kind::Deserialization: return "Deserialization error: " + text();
    case IpcError::Kind::SecurityDescriptor: return "Invalid security descriptor: " + text();
    case IpcError::Kind::ShutDown: return "Server already shut down";
    case IpcError::Kind::Connection: return "Connection error: " + text();
    case IpcError::Kind::RequestHandling: return "Request handling error: " + text();
    case IpcError::Kind::SecurityViolation: return "Security violation: " + text();
  }
  return {};
}

std::string debug_text(const IpcError& e) {
  // Indexed by the numeric value of the kind, so the order must match the enumerators of
  // IpcError::Kind.
  static constexpr const char* kNames[] = {"Io",       "Serialization", "Deserialization", "SecurityDescriptor",
                                           "ShutDown", "Connection",    "RequestHandling", "SecurityViolation"};
  const char* name = kNames[static_cast<int>(e.kind())];
  if (e.kind() == IpcError::Kind::ShutDown) return name;
  if (e.io()) return fmt::format("{}({})", name, debug_text(*e.io()));
  // An error that gets this far must carry a message, as it is dereferenced without a fallback.
  return fmt::format("{}({})", name, base::debug::quoted(*e.message()));
}

bool is_connection_error(const IpcError& e) {
  if (e.kind() == IpcError::Kind::Connection) return true;
  if (e.kind() != IpcError::Kind::Io) return false;
  const IoError& io = *e.io();
  // If there is an OS code, it decides alone and the kind isn't consulted. The kinds below serve
  // errors made without a code, such as the early eof from read_exact.
  if (auto code = io.os_code()) {
    namespace p = platform::pipe;
    return *code == p::kErrorBrokenPipe || *code == p::kErrorNoData || *code == p::kErrorPipeNotConnected ||
           *code == p::kWsaEConnReset;
  }
  auto k = io.kind();
  return k == IoErrorKind::ConnectionReset || k == IoErrorKind::BrokenPipe || k == IoErrorKind::UnexpectedEof;
}

asio::awaitable<IpcResult<void>> write_message(platform::PipeEnd& stream, std::span<const std::byte> payload) {
  const auto len = static_cast<std::uint32_t>(payload.size());
  HV_TRACE(kFramingTarget, "sending message", {"len", len});
  // Lowest byte first, whatever the machine's own byte order: a payload of 300 bytes (0x012C) gets
  // the prefix 2C 01 00 00.
  const std::array<std::byte, 4> prefix = {std::byte(len & 0xFF), std::byte((len >> 8) & 0xFF),
                                           std::byte((len >> 16) & 0xFF), std::byte((len >> 24) & 0xFF)};
  // The frame goes in one write: one system call and one wake-up of the
  // reader instead of two.
  if (payload.size() <= kSmallFrame) {
    // Left uninitialised, as only the first 4 + payload.size() bytes are filled and sent. A
    // payload of 252 bytes just fits the 256-byte array; one of 253 takes the heap path.
    std::array<std::byte, 4 + kSmallFrame> frame;
    std::copy(prefix.begin(), prefix.end(), frame.begin());
    std::copy(payload.begin(), payload.end(), frame.begin() + 4);
    // An empty payload still sends its prefix of four zero bytes, which read_message returns as an
    // empty string.
    if (auto e = co_await write_all(stream, std::span(frame.data(), 4 + payload.size())))
      co_return ipc_fail(IpcError::Io(std::move(*e)));
    co_return IpcResult<void>{};
  }
  std::vector<std::byte> frame(4 + payload.size());
  std::copy(prefix.begin(), prefix.end(), frame.begin());
  std::copy(payload.begin(), payload.end(), frame.begin() + 4);
  if (auto e = co_await write_all(stream, frame)) co_return ipc_fail(IpcError::Io(std::move(*e)));
  co_return IpcResult<void>{};
}

// Views the characters as bytes without copying them, so the text must outlive the coroutine.
asio::awaitable<IpcResult<void>> write_message(platform::PipeEnd& stream, std::string_view payload) {
  co_return co_await write_message(stream, std::as_bytes(std::span(payload.data(), payload.size())));
}

// Gives a whole payload or an error, never part of one. A peer that closes between two frames also
// shows up as UnexpectedEof, because the prefix read then gets no bytes.
asio::awaitable<IpcResult<std::string>> read_message(platform::PipeEnd& stream) {
  std::array<std::byte, 4> prefix{};
  if (auto e = co_await read_exact(stream, prefix)) {
    HV_DEBUG(kFramingTarget, "failed to read message length", {"err", e->text()});
    co_return ipc_fail(IpcError::Io(std::move(*e)));
  }
  // Each byte is widened to 32 bits before it is shifted, so the top byte can't run into a sign
  // bit. 2C 01 00 00 gives 0x2C | 0x0100, which is 300.
  const std::uint32_t length =
      std::to_integer<std::uint32_t>(prefix[0]) | std::to_integer<std::uint32_t>(prefix[1]) << 8 |
      std::to_integer<std::uint32_t>(prefix[2]) << 16 | std::to_integer<std::uint32_t>(prefix[3]) << 24;
  HV_TRACE(kFramingTarget, fmt::format("message length: {}", length));
  // Checked before the resize, so that a length claimed by the peer can't cause an allocation
  // beyond kMaxFrameLength. The refused payload stays unread in the stream.
  if (length > kMaxFrameLength) co_return ipc_fail(IpcError::Deserialization("Request too large"));
  std::string payload;
  if (length == 0) co_return payload;
  // Sized up front so that the bytes are read straight into the string that is returned.
  payload.resize(length);
  if (auto e = co_await read_exact(stream, std::as_writable_bytes(std::span(payload.data(), payload.size())))) {
    HV_DEBUG(kFramingTarget, "failed to read message", {"err", e->text()});
    co_return ipc_fail(IpcError::Io(std::move(*e)));
  }
  co_return payload;
}

}  // namespace lockdown_ipc
