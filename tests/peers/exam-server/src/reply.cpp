/*
 * Builds the replies that tests script for a call, and filler messages of an exact size. The
 * factories start from a default Reply and change what differs; the modifiers return changed
 * copies, so they can be chained. In `messages` an empty optional stands for the method's normal
 * message, and a string is sent as it is.
 */
#include "exam_server/reply.hpp"

#include <google/protobuf/message_lite.h>

#include <stdexcept>

namespace exam_server {
namespace {

// Key of field 15, wire type 2: unknown to every response message.
constexpr char kFillerKey = 0x7A;

// Counts groups of seven bits: 127 takes one byte, 128 takes two, and 0 still takes one.
std::size_t varint_size(std::size_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

// Writes the low group first, with the top bit set on each byte but the last: 300 becomes AC 02.
void append_varint(std::string& out, std::size_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// One filler field of exactly `size` bytes, when there is one.
std::optional<std::string> filler_field(std::size_t size) {
  for (std::size_t len_bytes = 1; len_bytes <= 10 && len_bytes + 1 <= size; ++len_bytes) {
    const std::size_t payload = size - 1 - len_bytes;
    // The prefix width and the payload size depend on each other, so a width counts only if the
    // payload left by it needs just that width. Size 129 works with one byte and payload 127. Size
    // 130 does not: one byte leaves 128, which needs two, and two leave 127, which needs one.
    if (varint_size(payload) != len_bytes) continue;
    std::string out;
    out.reserve(size);
    out.push_back(kFillerKey);
    append_varint(out, payload);
    out.append(payload, 'x');
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::string message_bytes_of_size(std::size_t size) {
  if (size == 0) return {};
  if (auto one = filler_field(size)) return *one;
  // Sizes just past a length-prefix boundary: an empty field of two bytes
  // first moves the rest below it.
  if (size >= 4) {
    // Size 130 becomes the empty field plus a field of 128 bytes, whose payload of 126 fits a
    // one-byte prefix.
    if (auto rest = filler_field(size - 2)) return std::string{kFillerKey, '\0'} + *rest;
  }
  // Size 1 ends here, since a field takes at least a key and a length byte.
  throw std::invalid_argument("no message of " + std::to_string(size) + " bytes");
}

Reply Reply::ok() { return Reply{}; }

Reply Reply::ok_with(const google::protobuf::MessageLite& message) { return raw(message.SerializeAsString()); }

Reply Reply::status(grpc::StatusCode code, std::string message) {
  Reply r;
  // Removes the default normal message, so the status goes out alone.
  r.messages.clear();
  r.code = code;
  r.status_message = std::move(message);
  return r;
}

Reply Reply::unavailable(std::string message) { return status(grpc::StatusCode::UNAVAILABLE, std::move(message)); }

Reply Reply::without_message() {
  Reply r;
  r.messages.clear();
  return r;
}

Reply Reply::raw(std::string bytes) {
  Reply r;
  r.messages = {std::move(bytes)};
  return r;
}

Reply Reply::message_of_size(std::size_t size) { return raw(message_bytes_of_size(size)); }

Reply Reply::two_messages() {
  Reply r;
  r.messages = {std::nullopt, std::nullopt};
  return r;
}

// Keeps the default message in place, so the client gets a normal response before the status.
Reply Reply::message_then_status(grpc::StatusCode code, std::string message) {
  Reply r;
  r.code = code;
  r.status_message = std::move(message);
  return r;
}

Reply Reply::reject_after_messages(std::size_t k, grpc::StatusCode code, std::string message) {
  Reply r = status(code, std::move(message));
  // Counts request messages: read_requests stops after k of them, and with k = 0 the call is
  // rejected without reading one.
  r.reject_after = k;
  return r;
}

Reply Reply::after(std::chrono::milliseconds wait) const {
  Reply r = *this;
  r.delay = wait;
  return r;
}

Reply Reply::held_until_released() const {
  Reply r = *this;
  r.held = true;
  return r;
}

Reply Reply::with_trailer(std::string key, std::string value) const {
  Reply r = *this;
  r.trailing_metadata.emplace_back(std::move(key), std::move(value));
  return r;
}

Reply Reply::with_header(std::string key, std::string value) const {
  Reply r = *this;
  r.initial_metadata.emplace_back(std::move(key), std::move(value));
  return r;
}

// A generated handler gives either one message with OK or an error without a message. Anything
// else, such as two messages or OK without one, needs the raw stream.
bool Reply::needs_raw_mode() const {
  if (code == grpc::StatusCode::OK) return messages.size() != 1;
  return !messages.empty();
}

}  // namespace exam_server
