// Whether a network adapter of the machine has a hardware address that begins
// with one of a list of manufacturer prefixes ("08:00:27").
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "base/report.hpp"
#include "platform/os_error.hpp"

namespace lockdown_windows::network {

// Why an address text does not parse, or the adapter list could not be read.
class NetworkError {
 public:
  enum class Kind : std::uint8_t { Empty, InvalidDigit, PosOverflow, TooFewBytes, AdapterList };

  static NetworkError Empty() { return {Kind::Empty, {}}; }
  static NetworkError InvalidDigit() { return {Kind::InvalidDigit, {}}; }
  static NetworkError PosOverflow() { return {Kind::PosOverflow, {}}; }
  static NetworkError TooFewBytes() { return {Kind::TooFewBytes, {}}; }
  // The adapter list could not be read: the OS error's display text.
  static NetworkError AdapterList(std::string text) { return {Kind::AdapterList, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  friend bool operator==(const NetworkError&, const NetworkError&) = default;

 private:
  NetworkError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

std::string display(const NetworkError& error);

// The first three bytes of an address text: parts split at ':', each an
// unsigned hexadecimal byte with an optional leading '+'; further parts are
// parsed and ignored.
std::expected<std::array<std::uint8_t, 3>, base::Report<NetworkError>> parse_address_prefix(std::string_view text);

// true when some adapter with a 6-byte address begins with some prefix. A text
// that does not parse fails the whole call; so does an adapter list that cannot
// be read, except ERROR_NO_DATA (no adapters), which answers false.
std::expected<bool, base::Report<NetworkError>> find_mac_addresses(std::span<const std::string> addresses);

}  // namespace lockdown_windows::network
