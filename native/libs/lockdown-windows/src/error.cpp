/*
 * Gives each WindowsError kind its name, display text and debug text from one table built from a
 * shared macro list. Both text functions look up the row by kind and let its payload decide which
 * of the error's fields go in.
 */
#include "lockdown_windows/error.hpp"

#include <fmt/format.h>

#include "base/debug_text.hpp"

namespace lockdown_windows {

namespace {

enum class Payload { NONE, TEXT, SERIAL };

struct Variant {
  std::string_view name;
  Payload payload;
  std::string_view text;
};

#define HV_WINDOWS_ERROR_ROW(name, payload, text) {#name, Payload::payload, text},
constexpr Variant kVariants[] = {HV_WINDOWS_ERROR_VARIANTS(HV_WINDOWS_ERROR_ROW)};
#undef HV_WINDOWS_ERROR_ROW

// Rows are found by the enum's value, so a missing row would shift or overrun the lookup; this
// stops the build instead.
static_assert(std::size(kVariants) == kWindowsErrorVariants);

const Variant& variant_of(WindowsError::Kind kind) { return kVariants[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string_view variant_name(WindowsError::Kind kind) { return variant_of(kind).name; }

std::string display(const WindowsError& error) {
  const auto& v = variant_of(error.kind());
  switch (v.payload) {
    case Payload::NONE: return std::string(v.text);
    // The format string comes from the table, so fmt checks it only at run time, and a placeholder
    // without an argument would throw.
    case Payload::TEXT: return fmt::format(fmt::runtime(v.text), error.text());
    case Payload::SERIAL: return fmt::format(fmt::runtime(v.text), error.text(), error.expected() ? "true" : "false");
  }
  return std::string(v.text);
}

std::string debug_text(const WindowsError& error) {
  const auto& v = variant_of(error.kind());
  switch (v.payload) {
    case Payload::NONE: return std::string(v.name);
    case Payload::TEXT: return base::debug::tuple(v.name, error.text());
    case Payload::SERIAL: return base::debug::tuple(v.name, error.text(), error.expected());
  }
  return std::string(v.name);
}

}  // namespace lockdown_windows
