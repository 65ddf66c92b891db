// Definitions of the generic form functions of protocol_client/forms.hpp.
// A package source instantiates them for its messages with the macros at
// the end.
#pragma once

#include "forms/binary.hpp"
#include "forms/debug.hpp"
#include "forms/json_read.hpp"
#include "forms/json_write.hpp"
#include "protocol_client/forms.hpp"

namespace protocol {

// Connects the public form templates to the binary and JSON engines, adapting arguments and
// turning engine failures into results. Encoding appends to a string or, through encode_into,
// measures first and then fills a fixed buffer. Decoding either produces a new message or merges
// records into an existing one. Since the bodies live here and not in the public header, a package
// source must instantiate them with the macros for its messages to link elsewhere.
template <class T>
void encode(const T& message, std::string& out) {
  forms::binary::encode_message(message, out);
}

template <class T>
std::size_t encoded_length(const T& message) {
  return forms::binary::message_size(message);
}

template <class T>
base::Result<std::size_t, EncodeError> encode_into(const T& message, std::span<std::uint8_t> out) {
  // The size pass fills this cache and the write pass reads it, so the message must not change
  // between the two calls.
  forms::binary::SizeCache cache;
  const std::size_t n = forms::binary::message_size(message, cache);
  // Checked before the first byte is written, so a short buffer stays untouched. A 10-byte message
  // and an 8-byte span give EncodeError{10, 8}; a span of exactly 10 is enough.
  if (n > out.size()) return base::fail(EncodeError{n, out.size()});
  forms::binary::put_top_message(reinterpret_cast<char*>(out.data()), message, cache);
  return n;
}

template <class T>
DecodeResult<T> decode(std::string_view bytes) {
  return forms::binary::decode_message<T>(bytes);
}

template <class T>
base::Result<void, DecodeError> merge(T& message, std::string_view bytes, int budget) {
  // The decoder works on a pointer pair into the caller's bytes and starts with an empty error, so
  // the bytes must stay alive until the merge returns.
  forms::binary::Decoder d{reinterpret_cast<const std::uint8_t*>(bytes.data()),
                           reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size(),
                           {}};
  // The end of the whole range is the limit for the top-level records. On failure the details are
  // in the decoder, and they are moved out because it dies with this call.
  if (!forms::binary::merge_records(d, message, d.end, budget)) return base::fail(std::move(d.error));
  return {};
}

template <class T>
WriteResult write_json(const T& message, strict_json::Writer& out) {
  return forms::json::write(out, message);
}

template <class T>
WriteResult write_json(const T& message, std::string& out) {
  // The writer is made for this one call and writes into the caller's string, so the message
  // becomes the first value it writes.
  strict_json::Writer w(out);
  return forms::json::write(w, message);
}

template <class T>
JsonResult<T> read_json(std::string_view text) {
  return forms::json::read_document<T>(text);
}

template <class T>
JsonResult<T> read_json(strict_json::Reader& in) {
  return forms::json::read_at<T>(in);
}

template <class T>
JsonResult<T> read_json_value(const nlohmann::json& value) {
  return forms::json::read_dom<T>(value);
}

template <class T>
JsonResult<T> read_json_value(const nlohmann::ordered_json& value) {
  return forms::json::read_dom<T>(value);
}

}  // namespace protocol

// `T` is a type: no parentheses around it.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define HV_PROTOCOL_BINARY_FORMS(T)                                                                            \
  template void protocol::encode<T>(const T&, std::string&);                                                   \
  template std::size_t protocol::encoded_length<T>(const T&);                                                  \
  template base::Result<std::size_t, protocol::EncodeError> protocol::encode_into<T>(const T&,                 \
                                                                                     std::span<std::uint8_t>); \
  template protocol::DecodeResult<T> protocol::decode<T>(std::string_view);                                    \
  template base::Result<void, protocol::DecodeError> protocol::merge<T>(T&, std::string_view, int)

// Use it at global scope, after the package namespace is closed. The last line has no semicolon,
// so the use supplies it. A message that gets only the binary macro has no JSON forms to link
// against.
#define HV_PROTOCOL_JSON_FORMS(T)                                                         \
  template protocol::WriteResult protocol::write_json<T>(const T&, std::string&);         \
  template protocol::WriteResult protocol::write_json<T>(const T&, strict_json::Writer&); \
  template protocol::JsonResult<T> protocol::read_json<T>(std::string_view);              \
  template protocol::JsonResult<T> protocol::read_json<T>(strict_json::Reader&);          \
  template protocol::JsonResult<T> protocol::read_json_value<T>(const nlohmann::json&);   \
  template protocol::JsonResult<T> protocol::read_json_value<T>(const nlohmann::ordered_json&)
// NOLINTEND(bugprone-macro-parentheses)
