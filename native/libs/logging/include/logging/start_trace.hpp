// The trace of a program's start: the wall time at which each step of the
// start was done. Steps reached before the program's logging is set up are
// kept until write_start_trace(); from then on each step is logged as it
// comes: INFO "start step" with target "logging::start_trace" and the fields
// `step` and `at_us` (microseconds since the Unix epoch).
#pragma once

#include <string_view>

namespace logging {

void start_step(std::string_view step);

// Logs the steps kept so far, and every later one at once.
void write_start_trace();

}  // namespace logging
