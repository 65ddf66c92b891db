// libFuzzer entry: any text through the protobuf-JSON readers (from text and
// from a parsed value). A read ends with a record or an error text; a record
// read is written, and the written text reads back to the same text, except
// where the written form cannot be read (a float written as null, a year
// outside 0000 to 9999).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol_client/assignment_answer.hpp"
#include "protocol_client/event_log.hpp"
#include "protocol_client/forms.hpp"
#include "protocol_client/lockdown_lifecycle.hpp"

namespace {

// Whether the text holds a form that no reader takes back.
bool unreadable_form(std::string_view text) {
  if (text.find("null") != std::string_view::npos) return true;
  for (std::size_t i = 0; i + 5 < text.size(); ++i)
    if (text[i] == '"' && (text[i + 1] == '-' || text[i + 1] == '+') && text[i + 2] >= '0' && text[i + 2] <= '9')
      return true;
  return false;
}

template <class T, class Read>
void check(std::string_view text, Read read) {
  auto first = read(text);
  if (!first) {
    if (first.error().text().empty()) __builtin_trap();
    return;
  }
  auto written = protocol::to_json(*first);
  if (!written) __builtin_trap();  // everything read can be written
  auto second = read(*written);
  if (!second) {
    if (!unreadable_form(*written)) __builtin_trap();
    return;
  }
  auto rewritten = protocol::to_json(*second);
  if (!rewritten || *rewritten != *written) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace lc = protocol::lockdown::lifecycle::v1;
  namespace el = protocol::event::log::v1;
  namespace aa = protocol::assignment::answer::v1;
  check<lc::ApplicableOperation>(text, [](std::string_view t) { return lc::deserialize_applicable_operation_json(t); });
  check<el::ClientLogEntry>(text, [](std::string_view t) { return el::deserialize_client_log_entry(t); });
  check<aa::TextualAnswer>(text, [](std::string_view t) { return protocol::read_json<aa::TextualAnswer>(t); });
  auto list = lc::parse_logged_operations(text);
  if (!list && list.error().text().empty()) __builtin_trap();

  // The same text as an already parsed value, where it parses.
  auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (!value.is_discarded()) {
    auto request = aa::deserialize_save_textual_answer_request(value);
    if (!request && request.error().text().empty()) __builtin_trap();
    auto event = el::deserialize_client_event(value);
    if (!event && event.error().text().empty()) __builtin_trap();
  }
  return 0;
}
