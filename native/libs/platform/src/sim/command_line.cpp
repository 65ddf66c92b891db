/*
 * Converts between one command line and its list of arguments. Splitting takes the program name
 * first under its own simpler rules and continues from where that stopped, while joining doubles
 * backslashes only where a quote follows, mirroring how the argument loop halves them.
 */
#include "sim/command_line.hpp"

namespace platform::sim {

namespace {

bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }

// The program name: up to the first blank outside quotes; quotes only group.
std::size_t split_program(std::u16string_view line, std::vector<std::u16string>& out) {
  std::u16string name;
  bool quoted = false;
  std::size_t i = 0;
  for (; i < line.size(); ++i) {
    char16_t c = line[i];
    if (c == u'"') {
      quoted = !quoted;
    } else if (is_blank(c) && !quoted) {
      break;
    } else {
      name += c;
    }
  }
  // The name is added even when empty, so a line that starts with a blank yields an empty program
  // name first.
  out.push_back(std::move(name));
  return i;
}

}  // namespace

std::vector<std::u16string> split_command_line(std::u16string_view line) {
  std::vector<std::u16string> out;
  if (line.empty()) return out;
  std::size_t i = split_program(line, out);
  while (true) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i >= line.size()) break;
    std::u16string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || !is_blank(line[i]))) {
      std::size_t slashes = 0;
      while (i < line.size() && line[i] == u'\\') {
        ++slashes;
        ++i;
      }
      if (i < line.size() && line[i] == u'"') {
        arg.append(slashes / 2, u'\\');
        // Three backslashes and a quote give 3 / 2 = 1 backslash, and the odd one left makes the
        // quote literal.
        if (slashes % 2 == 1) {
          arg += u'"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
          arg += u'"';
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, u'\\');
        if (i < line.size() && (quoted || !is_blank(line[i]))) arg += line[i++];
      }
    }
    // Added even when empty, which is how a bare pair of quotes becomes an empty argument.
    out.push_back(std::move(arg));
  }
  return out;
}

std::u16string join_command_line(const std::vector<std::u16string>& arguments) {
  std::u16string out;
  for (const auto& arg : arguments) {
    if (!out.empty()) out += u' ';
    bool needs_quotes = arg.empty() || arg.find_first_of(u" \t\n\v\"") != std::u16string::npos;
    if (!needs_quotes) {
      out += arg;
      continue;
    }
    out += u'"';
    std::size_t slashes = 0;
    for (char16_t c : arg) {
      if (c == u'\\') {
        ++slashes;
        continue;
      }
      // One backslash before a quote becomes 1 * 2 + 1 = 3, which splitting turns back into one
      // backslash and a literal quote. Before other characters the run is copied unchanged.
      out.append(c == u'"' ? slashes * 2 + 1 : slashes, u'\\');
      slashes = 0;
      out += c;
    }
    // Backslashes at the end now stand before the closing quote. Without doubling, an argument
    // ending in one would turn that quote into a literal one and run on into the next argument.
    out.append(slashes * 2, u'\\');
    out += u'"';
  }
  return out;
}

}  // namespace platform::sim
