// The errors of the message forms: binary decoding, binary encoding into a
// fixed buffer, protobuf-JSON reading and writing. Each displays its text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/report.hpp"
#include "strict_json/error.hpp"

namespace protocol {

// A failed binary decode: the description of the failing rule and the
// message/field pairs it passed through, innermost first.
struct DecodeError {
  std::string description;
  std::vector<std::pair<std::string_view, std::string_view>> contexts;

  // "failed to decode Protobuf message: Msg.field: ...: description"
  std::string text() const;
};
inline std::string display(const DecodeError& e) { return e.text(); }

// An encode into an output of fixed capacity that is too small.
struct EncodeError {
  std::size_t required = 0;
  std::size_t remaining = 0;
  std::string text() const;
};
inline std::string display(const EncodeError& e) { return e.text(); }

// A failed protobuf-JSON read: the reader's error, with its position when
// read from text.
struct JsonError {
  strict_json::Error error;
  std::string text() const { return error.text(); }
};
inline std::string display(const JsonError& e) { return e.text(); }

// A failed protobuf-JSON write ("Invalid variant 7", a timestamp that cannot
// be shown).
struct JsonWriteError {
  std::string message;
  std::string text() const { return message; }
};
inline std::string display(const JsonWriteError& e) { return e.message; }

template <class T>
using DecodeResult = base::Result<T, DecodeError>;
template <class T>
using JsonResult = base::Result<T, JsonError>;
using WriteResult = base::Result<void, JsonWriteError>;

}  // namespace protocol
