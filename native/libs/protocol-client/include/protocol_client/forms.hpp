// The forms of every message, one engine for all: binary protobuf
// (encode, decode), protobuf-JSON (write, read from text, read from an
// already parsed value) and the one-line debug text. Each message header
// says which of these its message has; the others are not instantiated and
// do not link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "protocol_client/errors.hpp"
#include "strict_json/reader.hpp"
#include "strict_json/writer.hpp"

namespace protocol {

// ---- binary ----
// Appends the encoded bytes; cannot fail.
template <class T>
void encode(const T& message, std::string& out);
template <class T>
std::string encode_to_string(const T& message) {
  std::string out;
  encode(message, out);
  return out;
}
template <class T>
std::size_t encoded_length(const T& message);
// Into a fixed buffer: the number of bytes written, or nothing written and
// the room needed and left.
template <class T>
base::Result<std::size_t, EncodeError> encode_into(const T& message, std::span<std::uint8_t> out);
// One complete byte range holding one message.
template <class T>
DecodeResult<T> decode(std::string_view bytes);
// Reads the records of a range into `message` (later records replace plain
// values and merge into present messages), with the nesting budget left.
// On failure the message may hold part of the records.
template <class T>
base::Result<void, DecodeError> merge(T& message, std::string_view bytes, int budget = 100);

// ---- protobuf-JSON ----
// Appends the compact text; on failure nothing is appended.
template <class T>
WriteResult write_json(const T& message, std::string& out);
// Writes the message as the next value of a writer.
template <class T>
WriteResult write_json(const T& message, strict_json::Writer& out);
template <class T>
base::Result<std::string, JsonWriteError> to_json(const T& message) {
  std::string out;
  if (auto r = write_json(message, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}
// A whole document: blanks, one object, blanks.
template <class T>
JsonResult<T> read_json(std::string_view text);
// The value at the reader's position; the reader goes on after it.
template <class T>
JsonResult<T> read_json(strict_json::Reader& in);
// An already parsed value; errors carry no position.
template <class T>
JsonResult<T> read_json_value(const nlohmann::json& value);
template <class T>
JsonResult<T> read_json_value(const nlohmann::ordered_json& value);

}  // namespace protocol
