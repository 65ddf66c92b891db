// Reading what a page posted to the bridge, {"token":…,"id":…,"cmd":…,
// "args":{…}} as the bridge script writes it, with the strict reader: the
// head first (a message without a live token is never read further, and
// the call is judged from the head), the size bound next, then the whole
// with the reader's nesting limit. A repeated key inside an argument makes that argument unreadable,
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
// Not answered: no call id to answer.
struct PageDrop {
  std::string why;
};
using PageMessage = std::variant<PageCall, PageRefusal, PageDrop>;

// The head of a message, from its first `kPageHeadBytes` bytes, where the
// bridge script writes the token, the call id and the command name: enough
// to judge the call before its arguments are read. None without a token;
// the id and the command name are there when they stand whole in the head.
// A number is whole only when the character after it lies in the head too:
// when the id's digits, or its key, reach the head's end, they may go on
// past it (`id_cut`), and the id is then read from the whole message, given
// as `text` with `head_bytes` its length.
inline constexpr std::size_t kPageHeadBytes = 256;
struct PageHead {
  std::string token;
  std::optional<std::uint64_t> id;
  std::optional<std::string> cmd;
  bool id_cut = false;
};
std::optional<PageHead> read_page_head(std::string_view text, std::size_t head_bytes = kPageHeadBytes);

// The whole message, once its head has admitted it.
PageMessage read_page_body(std::string_view body);

}  // namespace shell
