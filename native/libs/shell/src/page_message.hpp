// Reading what a page posted to the bridge, {"token":…,"id":…,"cmd":…,
// "args":{…}} as the bridge script writes it, with the strict reader: the
// token first and alone (a message without a live token is never read
// further), the size bound next, then the rest with the reader's nesting
// limit. A repeated key inside an argument makes that argument unreadable,
// as the command learns when it reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "shell/invoke.hpp"

namespace shell {

// Larger messages are refused unread.
inline constexpr std::size_t kMaxPageMessageBytes = 32u << 20;

struct PageCall {
  std::uint64_t id;
  std::string cmd;
  nlohmann::json args;  // an object
  ArgumentFaults faults;
};
// Answered with an error: the message holds a call id but cannot be run.
struct PageRefusal {
  std::uint64_t id;
  std::string text;
};
// Not answered: no live token, or no call id to answer.
struct PageDrop {
  std::string why;
  bool token_refused = false;
};
using PageMessage = std::variant<PageCall, PageRefusal, PageDrop>;

PageMessage read_page_message(std::string_view body, const std::function<bool(std::string_view token)>& live_token);

}  // namespace shell
