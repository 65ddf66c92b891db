/*
 * Turns log events and closing spans into JSON records, seals each one for the configured
 * recipient and hands the resulting line to a non-blocking writer. An event becomes one record for
 * the log writer; a closing span becomes one record for each enabled span on its chain, outermost
 * first, for the trace writer. Both paths run under a per-thread guard, so the failure events
 * logged on the way are ignored here instead of recursing. When sealing fails, the record is
 * dropped and only its length and the error are reported.
 */
#include "optl/file_layer_event_formatter.hpp"

#include <chrono>

#include "base/hex.hpp"
#include "logging/log.hpp"
#include "optl/encryption.hpp"
#include "optl/field_text.hpp"
#include "optl/file_layer_resources.hpp"
#include "optl/trace_data.hpp"

namespace optl {
namespace {

using std::chrono::system_clock;

// Set while this thread formats a record: an event emitted meanwhile (the
// failure events below) never comes back into the file layer.
thread_local bool t_formatting = false;

// Only the outermost guard on a thread owns the flag. A nested one sees entered() false, and its
// destructor must leave the flag set because the outer call is still formatting.
class FormattingGuard {
 public:
  // entered_ has to read the flag before the body sets it.
  FormattingGuard() : entered_(!t_formatting) { t_formatting = true; }
  ~FormattingGuard() {
    if (entered_) t_formatting = false;
  }
  bool entered() const { return entered_; }

 private:
  bool entered_;
};

// A double is written through float_debug_text rather than the JSON library's own number format;
// the other alternatives convert by their own type.
Record field_json(const logging::Field& f) {
  return std::visit(
      [&](const auto& v) -> Record {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, double>) return float_debug_text(v);
        else return v;
      },
      f.value);
}

// Both separators count, so a Windows path works on any platform: "src\a/b.cpp" gives "b.cpp". A
// path that ends in a separator has no last part and is returned whole.
std::string file_name_of(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty()) name = path;
  return std::string(name);
}

// Null for a missing time and for one before the epoch. The cast drops the fraction of a
// millisecond: 1.9996 s gives 1999.
Record optional_millis(const std::optional<system_clock::time_point>& t) {
  if (!t || t->time_since_epoch().count() < 0) return nullptr;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

// A missing trace_id or span_id leaves its key out, while parent_span_id, attributes and the two
// times are always present and null when unknown.
Record span_record(const logging::SpanNode& span, const logging::SpanNode* parent) {
  auto data = trace_data_of(span);
  Record r = Record::object();
  if (data && data->trace_id) r["trace_id"] = base::hex_lower(*data->trace_id);
  if (data && data->span_id) r["span_id"] = base::hex_lower(*data->span_id);
  std::optional<SpanTraceData> parent_data = parent ? trace_data_of(*parent) : std::nullopt;
  r["parent_span_id"] = parent_data && parent_data->span_id ? Record(base::hex_lower(*parent_data->span_id)) : Record();
  r["name"] = data ? data->name : span.name;
  if (data && data->attributes) {
    // The map puts the attributes in key order, whatever order the span holds them in; for a
    // repeated key the last value stays.
    std::map<std::string, std::string> sorted;
    for (const auto& [k, v] : *data->attributes) sorted[k] = v;
    Record attributes = Record::object();
    for (const auto& [k, v] : sorted) attributes[k] = v;
    r["attributes"] = std::move(attributes);
  } else {
    r["attributes"] = nullptr;
  }
  r["start_time"] = data ? optional_millis(data->start_time) : Record();
  r["end_time"] = data ? optional_millis(data->end_time) : Record();
  return r;
}

// Seals one record into a line with its line feed.
EncryptionResult<std::string> sealed_line(const std::string& text, std::span<const std::uint8_t> recipient) {
  LineEncoder encoder;
  auto sealed = encrypt_log_line(text, encoder, recipient);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  // Reached only after a successful seal, so a failed record never leaves part of a line behind.
  return encoder.finish() + "\n";
}

void report_seal_failure(const base::Report<EncryptionError>& error, std::size_t record_length) {
  // The record's text stays out of the event: only its length.
  HV_ERROR(kFileFormatterTarget, "failed to encrypt event", {"err", error.text()},
           {"record_length", static_cast<std::uint64_t>(record_length)});
}

}  // namespace

Record event_record(const logging::Event& event) {
  Record r = Record::object();
  r["level"] = std::string(logging::level_name(event.level));
  r["target"] = std::string(event.target);
  r["code.namespace"] = std::string(event.target);
  const bool has_file = event.file != nullptr && event.file[0] != '\0';
  r["code_filepath"] = has_file ? std::string(event.file) : "unknown";
  r["code_filename"] = has_file ? file_name_of(event.file) : "unknown";
  r["code.lineno"] = event.line;
  // The time of formatting, not one carried by the event.
  r["timestamp"] = rfc3339_utc(system_clock::now());
  // Must outlive the loop below, which reaches it through a pointer. An event with an empty
  // message passes null instead and so adds no such field.
  const logging::Field message("message", std::string(event.message));
  Record fields = Record::object();
  for (const auto& [name, field] : fields_by_name(event.fields, event.message.empty() ? nullptr : &message))
    fields[name] = field_json(*field);
  r["fields"] = std::move(fields);
  Record resources = Record::object();
  for (const auto& [k, v] : get_file_layer_resources()) resources[k] = v;
  r["resources"] = std::move(resources);
  // Walks outwards from the innermost span and stops at the first with both ids, so the two always
  // come from the same span. Without such a span neither key is written.
  for (const logging::SpanNode* s = event.span; s != nullptr; s = s->parent.get()) {
    auto data = trace_data_of(*s);
    if (data && data->trace_id && data->span_id) {
      r["trace_id"] = base::hex_lower(*data->trace_id);
      r["span_id"] = base::hex_lower(*data->span_id);
      break;
    }
  }
  return r;
}

// Spans the filter rejects are left out, and the parent of a record is the nearest enabled
// ancestor. For A > B > C with B rejected, closing C gives A and then C, with A's span id as C's
// parent. Enabled ancestors are returned even when the closing span itself is rejected.
std::vector<Record> span_records(const logging::SpanNode& closing, const logging::Filter& chain_filter) {
  std::vector<const logging::SpanNode*> chain;
  for (const logging::SpanNode* s = &closing; s != nullptr; s = s->parent.get())
    if (chain_filter.enabled(s->level, s->target)) chain.insert(chain.begin(), s);
  std::vector<Record> records;
  for (std::size_t i = 0; i < chain.size(); ++i)
    records.push_back(span_record(*chain[i], i > 0 ? chain[i - 1] : nullptr));
  return records;
}

std::string record_text(const Record& record) {
  // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
  // would throw out of the logging call. The indent of -1 keeps the record on one line.
  return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

FileLayer::FileLayer(std::shared_ptr<NonBlockingWriter> log_writer, std::shared_ptr<NonBlockingWriter> trace_writer,
                     logging::Filter chain_filter, std::vector<std::uint8_t> recipient)
    : log_writer_(std::move(log_writer)),
      trace_writer_(std::move(trace_writer)),
      chain_filter_(chain_filter),
      recipient_(std::move(recipient)) {}

void FileLayer::on_event(const logging::Event& event) {
  FormattingGuard guard;
  if (!guard.entered()) return;
  const std::string text = record_text(event_record(event));
  auto line = sealed_line(text, recipient_);
  if (!line) {
    report_seal_failure(line.error(), text.size());
    return;
  }
  log_writer_->write(std::move(*line));
}

// Writes the whole enabled chain on each close, so an ancestor appears again for every descendant
// that closes.
void FileLayer::on_close(const logging::SpanNode& span) {
  FormattingGuard guard;
  if (!guard.entered()) return;
  for (const auto& record : span_records(span, chain_filter_)) {
    const std::string text = record_text(record);
    auto line = sealed_line(text, recipient_);
    if (!line) {
      report_seal_failure(line.error(), text.size());
      HV_ERROR(kFileFormatterTarget, "failed to encrypt trace", {"err", line.error().text()});
      // Gives up the rest of the chain; the lines already queued stay.
      return;
    }
    if (!trace_writer_->write(std::move(*line))) continue;  // a full queue drops the line
  }
}

}  // namespace optl
