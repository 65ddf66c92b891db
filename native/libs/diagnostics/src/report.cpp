// The report's JSON text, its summary flag and the timestamp form.
#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "base/civil_date.hpp"
#include "diagnostics/diagnostics.hpp"
#include "strict_json/writer.hpp"

namespace diagnostics {
namespace {

// Writes members and array elements one per line, each level two spaces
// deeper than its parent, with commas between siblings.
class PrettyWriter {
 public:
  // Empties the writer, so call it once, after every open level has been closed.
  std::string take() { return std::move(out_); }

  // An empty key stands for the root or an array element, so a member whose name is empty cannot
  // be written.
  void begin_object(std::string_view key = {}) { open(key, '{'); }
  void end_object() { close('}'); }
  void begin_array(std::string_view key) { open(key, '['); }
  void end_array() { close(']'); }
  void empty_array(std::string_view key) {
    member(key);
    out_.append("[]");
  }

  void string(std::string_view key, std::string_view value) {
    member(key);
    // Host names come from the caller: ill-formed UTF-8 is written as
    // U+FFFD, so the text stays valid whatever it holds.
    strict_json::append_string(out_, value);
  }
  // A missing value becomes null, so the member itself is always present.
  void optional_string(std::string_view key, const std::optional<std::string>& value) {
    if (value) {
      string(key, *value);
    } else {
      member(key);
      out_.append("null");
    }
  }
  void boolean(std::string_view key, bool value) {
    member(key);
    out_.append(value ? "true" : "false");
  }

 private:
  // Starts a new line for a member (or an array element when `key` is empty).
  void member(std::string_view key) {
    // No level is open only before the root, which therefore gets no comma, line break or indent.
    // Elsewhere the comma is written ahead of the next sibling, so none can trail. The indent
    // follows the open levels: with the root object and the hosts array open, a host starts four
    // spaces in.
    if (!first_.empty()) {
      if (!first_.back()) out_.push_back(',');
      first_.back() = false;
      out_.push_back('\n');
      out_.append(2 * first_.size(), ' ');
    }
    if (!key.empty()) {
      strict_json::append_string(out_, key);
      out_.append(": ");
    }
  }
  void open(std::string_view key, char bracket) {
    member(key);
    out_.push_back(bracket);
    // Pushed after member(), which still has to see and clear the flag of the parent level.
    first_.push_back(true);
  }
  void close(char bracket) {
    const bool empty = first_.back();
    // Popped before the indent is computed, so the closing bracket lines up with the line that
    // opened the level. An empty level closes on its own line, right after the opening bracket.
    first_.pop_back();
    if (!empty) {
      out_.push_back('\n');
      out_.append(2 * first_.size(), ' ');
    }
    out_.push_back(bracket);
  }

  std::string out_;
  std::vector<bool> first_;  // per open level: nothing written in it yet
};

void write_host(PrettyWriter& w, const DiagnosticsHost& host) {
  w.begin_object();
  w.string("host", host.host);
  w.boolean("dns_ok", host.dns_ok);
  w.boolean("tcp_443_ok", host.tcp_443_ok);
  w.boolean("grpc_h2_ok", host.grpc_h2_ok);
  if (host.notes.empty()) {
    w.empty_array("notes");
  } else {
    w.begin_array("notes");
    for (const auto& note : host.notes) w.string({}, note);
    w.end_array();
  }
  w.end_object();
}

}  // namespace

// The order of these calls is the order of the members in the text, and each begin needs its
// matching end before take().
std::string DiagnosticsReport::to_pretty_json() const {
  PrettyWriter w;
  w.begin_object();
  w.string("started_at", started_at);
  w.string("finished_at", finished_at);
  if (hosts.empty()) {
    w.empty_array("hosts");
  } else {
    w.begin_array("hosts");
    for (const auto& host : hosts) write_host(w, host);
    w.end_array();
  }
  w.begin_object("system");
  w.boolean("clock_ok", system.clock_ok);
  w.optional_string("proxy_info", system.proxy_info);
  w.optional_string("agents_summary", system.agents_summary);
  w.end_object();
  w.end_object();
  return w.take();
}

// Also true for a report without hosts, since all_of holds on an empty range.
bool DiagnosticsReport::all_hosts_grpc_ok() const {
  return std::all_of(hosts.begin(), hosts.end(), [](const DiagnosticsHost& h) { return h.grpc_h2_ok; });
}

std::string format_timestamp(std::chrono::system_clock::time_point instant) {
  using namespace std::chrono;
  const auto nanos = duration_cast<nanoseconds>(instant.time_since_epoch()).count();
  // Rounds down instead of toward zero, which keeps the fraction and the second of the day
  // non-negative before 1970: -1 ns gives second -1 with fraction 999999999, then day -1 with
  // second 86399.
  const std::int64_t secs = base::civil::floor_div(nanos, 1'000'000'000);
  auto fraction = static_cast<std::uint32_t>(nanos - secs * 1'000'000'000);
  const std::int64_t days = base::civil::floor_div(secs, 86400);
  const auto second_of_day = static_cast<unsigned>(secs - days * 86400);
  const auto date = base::civil::civil_from_days(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day,
                                second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
  if (fraction != 0) {
    int digits = 9;
    // Drops trailing zeros while digits keeps the width: 50000000 ns ends as fraction 5 with 2
    // digits, printed as ".05". A zero fraction must not get here, as the loop would never end.
    while (fraction % 10 == 0) {
      fraction /= 10;
      --digits;
    }
    out += fmt::format(".{:0{}}", fraction, digits);
  }
  out.push_back('Z');
  return out;
}

}  // namespace diagnostics
