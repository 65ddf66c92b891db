#include "logging/console.hpp"

#include <cstdlib>
#include <string>

namespace logging {

namespace {

// A value with blanks or quotes is quoted, so that fields stay apart.
std::string shown(const Field& field) {
  auto text = field.text();
  if (!text.empty() && text.find_first_of(" \"=") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

void ConsoleLayer::on_event(const Event& event) {
  std::string line(level_name(event.level));
  line += ' ';
  line += event.target;
  line += ": ";
  line += event.message;
  for (const auto& field : event.fields) line += " " + field.name + "=" + shown(field);
  line += '\n';
  std::lock_guard lock(mutex_);
  std::fputs(line.c_str(), stream_);
}

void ConsoleLayer::flush() {
  std::lock_guard lock(mutex_);
  std::fflush(stream_);
}

void log_to_stderr(std::string_view directives) {
  std::optional<Filter> filter;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once, as the program sets up its logging
  if (const char* from_env = std::getenv("HV_LOG")) filter = Filter::parse(from_env);
  if (!filter) filter = Filter::parse(directives);
  auto subscriber = std::make_shared<Subscriber>();
  subscriber->add_layer(std::make_shared<ConsoleLayer>(stderr), filter.value_or(Filter(Level::Warn)));
  set_default_subscriber(std::move(subscriber));
}

}  // namespace logging
