// Time values as JSON strings, with the writer's failure texts.
#pragma once

#include <string>

#include "halvarin_models/hve/errors.hpp"
#include "halvarin_models/hve/time.hpp"

namespace halvarin_models::hve {

inline base::Result<void, WriteError> write_timestamp(std::string& out, const Timestamp& t) {
  out.push_back('"');
  // A refused time, such as one with negative nanoseconds, returns with the opening quote still in
  // out, so a caller that gets an error must discard the buffer.
  if (auto r = append_rfc3339(out, t); !r) return base::fail(WriteError{display(r.error().current())});
  out.push_back('"');
  return {};
}

inline base::Result<void, WriteError> write_duration(std::string& out, const Duration& d) {
  out.push_back('"');
  // Signs that disagree end here, with the formatter's error passed on as a WriteError.
  if (auto r = append_duration(out, d); !r) return base::fail(WriteError{display(r.error().current())});
  out.push_back('"');
  return {};
}

}  // namespace halvarin_models::hve
