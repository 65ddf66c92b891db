/*
 * Renders an error as its message, with line and column appended once positioned.
 */
#include "strict_json/error.hpp"

#include <fmt/format.h>

namespace strict_json {

std::string Error::text() const {
  if (!position_ || suffix_.empty()) return message_;
  return message_ + fmt::format(fmt::runtime(suffix_), position_->line, position_->column);
}

}  // namespace strict_json
