// Logging entry points:
//   HV_ERROR("lockdown_core::handler", "failed to run operation", {"err", e});
//   logging::Span span(logging::Level::Info, "lockdown_core::handler", "run_operation", {{"id", id}});
#pragma once

#include "logging/field.hpp"
#include "logging/level.hpp"
#include "logging/span.hpp"
#include "logging/subscriber.hpp"

// The fields and the message are evaluated only when the level is enabled for the target, so they
// must not have side effects the program relies on. Level and target are evaluated twice when it
// is. The do/while (0) makes the macro one statement, usable in an unbraced if/else.
#define HV_LOG(level, target, message, ...)                                                                          \
  do {                                                                                                               \
    if (::logging::enabled((level), (target))) {                                                                     \
      ::logging::emit((level), (target), (message), std::vector<::logging::Field>{__VA_ARGS__}, __FILE__, __LINE__); \
    }                                                                                                                \
  } while (0)

// Fields are brace pairs such as {"err", e}; the commas inside them split the macro arguments, but
// __VA_ARGS__ joins them again. Without fields the vector is empty.
#define HV_TRACE(target, message, ...) HV_LOG(::logging::Level::Trace, target, message, __VA_ARGS__)
#define HV_DEBUG(target, message, ...) HV_LOG(::logging::Level::Debug, target, message, __VA_ARGS__)
#define HV_INFO(target, message, ...) HV_LOG(::logging::Level::Info, target, message, __VA_ARGS__)
#define HV_WARN(target, message, ...) HV_LOG(::logging::Level::Warn, target, message, __VA_ARGS__)
#define HV_ERROR(target, message, ...) HV_LOG(::logging::Level::Error, target, message, __VA_ARGS__)
