// The frame of every pipe message: a 32-bit little-endian byte count, then
// the payload.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "lockdown_ipc/ipc_error.hpp"
#include "platform/named_pipes.hpp"

namespace lockdown_ipc {

// Frames longer than this are refused by the reader ("Request too large").
inline constexpr std::uint32_t kMaxFrameLength = 1'048'576;

// Writes one frame: the length, then the payload, each completely.
asio::awaitable<IpcResult<void>> write_message(platform::PipeEnd& stream, std::span<const std::byte> payload);
asio::awaitable<IpcResult<void>> write_message(platform::PipeEnd& stream, std::string_view payload);

// Reads one frame's payload (not checked for UTF-8).
asio::awaitable<IpcResult<std::string>> read_message(platform::PipeEnd& stream);

}  // namespace lockdown_ipc
