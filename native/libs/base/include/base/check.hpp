// Invariants of a call: a wrong call is a programmer's error, so the program
// stops at once with the broken condition and its place, in every build.
#pragma once

#include <source_location>

namespace base {

[[noreturn]] void invariant_failed(const char* condition, const char* message,
                                   std::source_location where = std::source_location::current());

}  // namespace base

// HV_CHECK(handle_, "is_finished on an empty join handle");
#define HV_CHECK(condition, message) \
  ((condition) ? static_cast<void>(0) : ::base::invariant_failed(#condition, message))
