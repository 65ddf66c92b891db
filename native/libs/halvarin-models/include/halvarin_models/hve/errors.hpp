// Failures of the exam document readers and writers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace halvarin_models::hve {

struct TextPosition {
  std::size_t line = 1;    // counted from 1
  std::size_t column = 0;  // bytes read on that line
  friend bool operator==(const TextPosition&, const TextPosition&) = default;
};

// A reading failure: the reader's message and where reading stopped. Its
// text is the message followed by " at line {} column {}".
struct ReadError {
  std::string message;
  std::optional<TextPosition> position;
};
std::string display(const ReadError& error);

// A writing failure with the writer's message.
struct WriteError {
  std::string message;
};
std::string display(const WriteError& error);

}  // namespace halvarin_models::hve
