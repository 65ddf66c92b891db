// A JSON reading error: its message and, for a read from text, the position
// at which it was found.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace strict_json {

struct Position {
  std::size_t line = 0;    // from 1
  std::size_t column = 0;  // of the character at which the error was found
  bool operator==(const Position&) const = default;
};

class Error {
 public:
  Error() = default;
  Error(std::string message, std::string_view position_suffix)
      : message_(std::move(message)), suffix_(position_suffix) {}

  const std::string& message() const { return message_; }
  const std::optional<Position>& position() const { return position_; }
  bool positioned() const { return position_.has_value(); }
  void set_position(Position p) { position_ = p; }

  // The message, followed by the position suffix when there is a position.
  std::string text() const;

 private:
  std::string message_;
  std::string_view suffix_;
  std::optional<Position> position_;
};

}  // namespace strict_json
