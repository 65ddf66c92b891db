/*
 * Builds the whole block for an event first (headline, fields, spans, source position) and then
 * writes it in one call under a lock.
 */
#include "console_layer.hpp"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "optl/field_text.hpp"

namespace optl {

void ConsoleLayer::on_event(const logging::Event& event) {
  std::string text = fmt::format("{}  {} {}: {}\n", rfc3339_utc(std::chrono::system_clock::now()),
                                 logging::level_name(event.level), event.target, event.message);
  for (const auto& f : event.fields) text += fmt::format("    {}: {}\n", f.name, field_value_text(f));
  // Follows the parent links, so the innermost span is printed first.
  for (const logging::SpanNode* s = event.span; s != nullptr; s = s->parent.get())
    text += fmt::format("    in {}\n", s->name);
  if (event.file != nullptr && event.file[0] != '\0') text += fmt::format("    at {}:{}\n", event.file, event.line);
  // Being static, the mutex is shared by all ConsoleLayer objects, and blocks from different
  // threads do not mix.
  static std::mutex out;
  std::lock_guard lock(out);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace optl
