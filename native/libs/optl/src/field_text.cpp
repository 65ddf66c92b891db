/*
 * Turns times, numbers, byte strings and log fields into fixed text forms that do not depend on
 * the locale, and indexes fields by name.
 */
#include "optl/field_text.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace optl {

// Cuts the RFC 3339 text after the seconds and replaces the colons, which Windows does not allow
// in file names: 2024-05-06T07:08:09+00:00 becomes 2024-05-06T07-08-09.
std::string file_name_stamp(std::chrono::system_clock::time_point time) {
  std::string text = rfc3339_utc(std::chrono::floor<std::chrono::seconds>(time));
  text.resize(19);  // without the offset
  text[13] = '-';
  text[16] = '-';
  return text;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since = time.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  // duration_cast rounds toward zero, so times before 1970 can leave a negative rest. At -1.5 s,
  // secs is -1 and nanos -500000000; this makes them -2 and 500000000, which prints as
  // 23:59:58.500.
  if (nanos < 0) {
    secs -= seconds(1);
    nanos += 1'000'000'000;
  }
  const auto days = floor<std::chrono::days>(sys_seconds(secs));
  const year_month_day date(days);
  const hh_mm_ss clock(sys_seconds(secs) - days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  // Uses the shortest of 3, 6 or 9 digits that loses nothing, and no fraction at all for whole
  // seconds: 120 ms gives .120.
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) out += fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0) out += fmt::format(".{:06}", nanos / 1'000);
    else out += fmt::format(".{:09}", nanos);
  }
  return out + "+00:00";
}

std::string float_debug_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::array<char, 64> buf{};
  const double magnitude = std::fabs(value);
  // Very large and very small values get an exponent; zero is kept out, so it prints as 0.0.
  if (magnitude != 0 && (magnitude >= 1e16 || magnitude < 1e-4)) {
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
    std::string text(buf.data(), r.ptr);
    const auto e = text.find('e');
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    const bool negative = exponent.front() == '-';
    exponent.erase(0, exponent.find_first_not_of("+-"));
    // to_chars pads the exponent to two digits, so 5e-05 becomes 5e-5. The min keeps one digit if
    // all are zeros.
    exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
    return mantissa + "e" + (negative ? "-" : "") + exponent;
  }
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  std::string text(buf.data(), r.ptr);
  // Keeps whole floats distinct from integers: 1 becomes 1.0.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string bytes_debug_text(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out + "]";
}

// Only doubles need their own form here; other kinds use the field's own text.
std::string field_value_text(const logging::Field& field) {
  if (const auto* d = std::get_if<double>(&field.value)) return float_debug_text(*d);
  return field.text();
}

std::map<std::string, const logging::Field*> fields_by_name(const std::vector<logging::Field>& fields,
                                                            const logging::Field* message) {
  std::map<std::string, const logging::Field*> out;
  // The message goes in first, so a field of the same name replaces it, and among equal names the
  // last field wins. The map points into the caller's data, which must outlive it.
  if (message != nullptr) out[message->name] = message;
  for (const auto& f : fields) out[f.name] = &f;
  return out;
}

}  // namespace optl
