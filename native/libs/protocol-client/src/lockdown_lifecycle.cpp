// Package lockdown.lifecycle.v1: ApplicableOperation in protobuf-JSON, as
// the pipe requests and the recovery log carry it.
#include "forms/api.hpp"
#include "lockdown_schemas.hpp"

namespace protocol::lockdown::lifecycle::v1 {

std::string debug_text(const ApplicableOperation& m) { return forms::debug::text(m); }

WriteResult write_applicable_operation_json(const ApplicableOperation& op, std::string& out) {
  return write_json(op, out);
}

// Takes the caller's writer, so an operation can be placed inside a larger document that is
// already being written.
WriteResult write_applicable_operation_json(const ApplicableOperation& op, strict_json::Writer& out) {
  return write_json(op, out);
}

WriteResult write_applicable_operations_json(std::span<const ApplicableOperation> ops, std::string& out) {
  // Text already in `out` is kept. A failing item is cut back by forms::json::write itself, but
  // the opening bracket and the earlier items would remain; resizing to this mark removes them
  // too. If the third of three operations fails, `out` has its length from before the call.
  const std::size_t mark = out.size();
  strict_json::Writer w(out);
  w.begin_array();
  for (const auto& op : ops) {
    if (auto r = forms::json::write(w, op); !r) {
      out.resize(mark);
      return r;
    }
  }
  w.end_array();
  return {};
}

JsonResult<ApplicableOperation> deserialize_applicable_operation_json(std::string_view text) {
  return forms::json::read_document<ApplicableOperation>(text);
}

JsonResult<ApplicableOperation> read_applicable_operation_json(strict_json::Reader& in) {
  return forms::json::read_at<ApplicableOperation>(in);
}

JsonResult<std::vector<ApplicableOperation>> parse_logged_operations(std::string_view bytes) {
  return forms::json::read_list_document<ApplicableOperation>(bytes);
}

// Views the same bytes as characters without copying them and passes them to the overload above.
JsonResult<std::vector<ApplicableOperation>> parse_logged_operations(std::span<const std::uint8_t> bytes) {
  return parse_logged_operations(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace protocol::lockdown::lifecycle::v1

HV_PROTOCOL_JSON_FORMS(protocol::lockdown::lifecycle::v1::ApplicableOperation);
