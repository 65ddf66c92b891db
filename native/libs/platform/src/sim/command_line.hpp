// Windows command lines on the simulated machine: split as CommandLineToArgvW
// does, and joined so that splitting gives the arguments back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::sim {

// CommandLineToArgvW: the program name (quotes group, no escapes), then the
// arguments (2n backslashes and a quote: n backslashes and a quote toggle;
// 2n+1: n backslashes and a literal quote; "" inside quotes: a literal quote).
std::vector<std::u16string> split_command_line(std::u16string_view line);

// The arguments joined by spaces, each quoted where splitting needs it.
std::u16string join_command_line(const std::vector<std::u16string>& arguments);

}  // namespace platform::sim
