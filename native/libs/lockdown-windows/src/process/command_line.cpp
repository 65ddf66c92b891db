// Windows command lines: each element quoted by the rules CommandLineToArgvW
// reads back (quotes around elements with blanks or quotes, backslashes
// doubled before a quote and at the end of a quoted element).
#include "lockdown_windows/process/start.hpp"

namespace lockdown_windows::process::handle {

namespace {

void append_quoted(std::u16string& out, const std::u16string& element) {
  if (!element.empty() && element.find_first_of(u" \t\n\v\"") == std::u16string::npos) {
    out += element;
    return;
  }
  out += u'"';
  std::size_t backslashes = 0;
  for (char16_t c : element) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == u'"' ? backslashes * 2 + 1 : backslashes, u'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, u'\\');
  out += u'"';
}

}  // namespace

std::u16string command_line_of(const std::u16string& program, const std::vector<std::u16string>& arguments) {
  std::u16string out;
  append_quoted(out, program);
  for (const auto& argument : arguments) {
    out += u' ';
    append_quoted(out, argument);
  }
  return out;
}

}  // namespace lockdown_windows::process::handle
