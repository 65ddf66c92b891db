// A UTC instant with nanosecond resolution and leap seconds (a nanosecond
// part of 1e9 or more on the 59th second of a minute).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace network_manager {

struct UtcTime {
  std::int64_t seconds = 0;     // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;      // below 2e9; 1e9 and more only at second 59

  auto operator<=>(const UtcTime&) const = default;

  // Years -262143 to 262142.
  static constexpr std::int64_t kMinSeconds = -8334601228800;  // -262143-01-01T00:00:00Z
  static constexpr std::int64_t kMaxSeconds = 8210266876799;   // 262142-12-31T23:59:59Z

  // Nothing when the pair names no valid instant.
  static std::optional<UtcTime> from_parts(std::int64_t seconds, std::int64_t nanos);
  static UtcTime now();

  // Plus whole seconds; nothing past the range.
  std::optional<UtcTime> plus_seconds(std::int64_t delta) const;

  // RFC 3339 with "Z"; a fraction of 3, 6 or 9 digits only when not zero;
  // a leap second as second 60.
  std::string rfc3339() const;
};

}  // namespace network_manager
