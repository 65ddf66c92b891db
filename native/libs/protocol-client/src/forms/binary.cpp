/*
 * Supplies the parts of the binary decoder that need no template: the texts of the two error
 * types, and the Decoder methods that read a record's key, check its wire type and step over an
 * unwanted field. Each of these methods returns false on failure after fail() has stored the
 * description, and callers hand that false straight up. The read position advances as bytes are
 * consumed and is not put back after a failure.
 */
#include "forms/binary.hpp"

#include <fmt/format.h>

namespace protocol {

std::string DecodeError::text() const {
  std::string out = "failed to decode Protobuf message: ";
  // merge_records appends a pair as each level unwinds, so the innermost field comes first: field
  // b of Inner inside field a of Outer reads "Inner.b: Outer.a: ".
  for (const auto& [message, field] : contexts) {
    out += message;
    out += '.';
    out += field;
    out += ": ";
  }
  out += description;
  return out;
}

std::string EncodeError::text() const {
  return fmt::format("failed to encode Protobuf message; insufficient buffer capacity (required: {}, remaining: {})",
                     required, remaining);
}

}  // namespace protocol

namespace protocol::forms::binary {

std::string_view wire_name(Wire w) {
  switch (w) {
    case Wire::Varint: return "Varint";
    case Wire::SixtyFourBit: return "SixtyFourBit";
    case Wire::LengthDelimited: return "LengthDelimited";
    case Wire::StartGroup: return "StartGroup";
    case Wire::EndGroup: return "EndGroup";
    case Wire::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "?";
}

bool Decoder::read_key(std::uint32_t& number, Wire& wire) {
  std::uint64_t key;
  if (!read_varint(key)) return false;
  // After the three wire bits are shifted off, this limit leaves a field number of at most 29
  // bits.
  if (key > std::numeric_limits<std::uint32_t>::max()) return fail(fmt::format("invalid key value: {}", key));
  unsigned w = static_cast<unsigned>(key & 7);
  if (w > 5) return fail(fmt::format("invalid wire type value: {}", w));
  wire = static_cast<Wire>(w);
  number = static_cast<std::uint32_t>(key) >> 3;
  if (number == 0) return fail("invalid tag value: 0");
  return true;
}

bool Decoder::check_wire(Wire expected, Wire actual) {
  if (expected == actual) return true;
  return fail(fmt::format("invalid wire type: {} (expected {})", wire_name(actual), wire_name(expected)));
}

bool Decoder::skip_field(Wire wire, std::uint32_t number, int budget) {
  if (budget == 0) return fail("recursion limit reached");
  std::uint64_t len = 0;
  switch (wire) {
    case Wire::Varint: {
      std::uint64_t ignored;
      if (!read_varint(ignored)) return false;
      break;
    }
    case Wire::ThirtyTwoBit: len = 4; break;
    case Wire::SixtyFourBit: len = 8; break;
    case Wire::LengthDelimited:
      if (!read_varint(len)) return false;
      break;
    case Wire::StartGroup:
      for (;;) {
        std::uint32_t inner;
        Wire inner_wire;
        if (!read_key(inner, inner_wire)) return false;
        if (inner_wire == Wire::EndGroup) {
          // A group closes only with the number that opened it.
          if (inner != number) return fail("unexpected end group tag");
          break;
        }
        if (!skip_field(inner_wire, inner, budget - 1)) return false;
      }
      break;
    case Wire::EndGroup: return fail("unexpected end group tag");
  }
  // Varints and groups have consumed their bytes already and arrive with len 0; the 64-bit
  // comparison comes before the pointer moves.
  if (len > remaining()) return fail("buffer underflow");
  p += len;
  return true;
}

}  // namespace protocol::forms::binary
