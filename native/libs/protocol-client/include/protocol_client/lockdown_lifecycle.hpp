// Package lockdown.lifecycle.v1: ApplicableOperation, one lockdown
// operation, the unit of lockdown work. Forms: protobuf-JSON (pipe requests,
// recovery log) and debug text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol_client/errors.hpp"
#include "protocol_client/lockdown_opplatform.hpp"
#include "protocol_client/lockdown_parameter.hpp"
#include "protocol_client/timestamp.hpp"
#include "strict_json/reader.hpp"
#include "strict_json/writer.hpp"

namespace protocol::lockdown::lifecycle::v1 {

struct ApplicableOperation {
  std::int64_t id = 0;
  std::int64_t definition_id = 0;
  std::string definition_name;
  std::optional<std::int64_t> organization_id;
  std::optional<std::int64_t> student_id;
  std::string name;
  std::optional<std::string> description;
  bool is_enabled = false;
  bool is_archived = false;
  bool require_administrator = false;
  std::optional<Timestamp> valid_from;
  std::optional<Timestamp> valid_to;
  std::optional<Timestamp> created_at;
  std::optional<Timestamp> updated_at;
  std::vector<parameter::v1::Parameter> parameters;
  std::optional<std::int64_t> overrides_operation_id;
  std::vector<opplatform::v1::OperationPlatform> operation_platform;
  bool operator==(const ApplicableOperation&) const = default;
};

std::string debug_text(const ApplicableOperation& m);

// The compact protobuf-JSON text of one operation, appended to `out`.
// Fails only on a timestamp that the timestamp text cannot show.
WriteResult write_applicable_operation_json(const ApplicableOperation& op, std::string& out);
// As the next value of a writer (inside a larger document).
WriteResult write_applicable_operation_json(const ApplicableOperation& op, strict_json::Writer& out);
// A list as one JSON array: [a,b]; an empty list as [].
WriteResult write_applicable_operations_json(std::span<const ApplicableOperation> ops, std::string& out);

// One operation from a whole text (blanks, one object, blanks).
JsonResult<ApplicableOperation> deserialize_applicable_operation_json(std::string_view text);
// The operation at a reader's position (inside a larger document).
JsonResult<ApplicableOperation> read_applicable_operation_json(strict_json::Reader& in);
// The recovery log's content: blanks, one JSON array of operations, blanks.
// Any failing element fails the whole list.
JsonResult<std::vector<ApplicableOperation>> parse_logged_operations(std::string_view bytes);
JsonResult<std::vector<ApplicableOperation>> parse_logged_operations(std::span<const std::uint8_t> bytes);

}  // namespace protocol::lockdown::lifecycle::v1
