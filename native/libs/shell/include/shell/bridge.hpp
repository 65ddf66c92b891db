// The page side of the bridge: the script injected at document start into
// every main frame (page world) and into the isolated world of the
// program's own injected scripts. It posts {token, id, cmd, args} and keeps
// the per-document token in a closure that the page cannot read.
#pragma once

#include <string>
#include <string_view>

namespace shell {

std::string bridge_script(std::string_view handler, std::string_view token);
// A fresh random token (32 hex digits).
std::string random_token();

}  // namespace shell
