// The file layer: every event becomes one sealed record line of the .log
// file, every span close one sealed line per span of its chain in the
// .trace file (outermost first).
#pragma once

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/subscriber.hpp"
#include "optl/encryption.hpp"
#include "optl/writer.hpp"

namespace optl {

inline constexpr std::string_view kFileFormatterTarget = "optl::file_layer_event_formatter";

using Record = nlohmann::ordered_json;

// The record of one event (keys in the order of the log format).
Record event_record(const logging::Event& event);
// The records of a closing span's chain that `chain_filter` admits,
// outermost first.
std::vector<Record> span_records(const logging::SpanNode& closing, const logging::Filter& chain_filter);
// Compact JSON text; bytes that are no UTF-8 become U+FFFD.
std::string record_text(const Record& record);

class FileLayer : public logging::Layer {
 public:
  // Seals to `recipient` (the log reader's key of the settings by default).
  FileLayer(std::shared_ptr<NonBlockingWriter> log_writer, std::shared_ptr<NonBlockingWriter> trace_writer,
            logging::Filter chain_filter, std::vector<std::uint8_t> recipient = log_recipient_public_key());
  void on_event(const logging::Event& event) override;
  void on_close(const logging::SpanNode& span) override;

 private:
  std::shared_ptr<NonBlockingWriter> log_writer_;
  std::shared_ptr<NonBlockingWriter> trace_writer_;
  logging::Filter chain_filter_;
  std::vector<std::uint8_t> recipient_;
};

}  // namespace optl
