/*
 * Reads the phase limit from an environment variable, which can lower the fixed limit but not
 * raise it; unusable text gives the fixed limit.
 */
#include "settings.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace quintrel::settings {

runtime::Duration phase_timeout(const char* variable_value) {
  const runtime::Duration fixed = kPhaseTimeout;
  if (variable_value == nullptr) return fixed;
  const char* end = variable_value + std::strlen(variable_value);
  long long ms = 0;
  auto [stop, ec] = std::from_chars(variable_value, end, ms);
  // "2s" parses as 2 but leaves stop before end; a number too large sets ec.
  if (ec != std::errc() || stop != end || ms < 1) return fixed;
  runtime::Duration shortened = std::chrono::milliseconds(ms);
  return shortened < fixed ? shortened : fixed;
}

runtime::Duration phase_timeout() {
  return phase_timeout(std::getenv(kPhaseTimeoutVariable));  // NOLINT(concurrency-mt-unsafe): nothing sets it
}

}  // namespace quintrel::settings
