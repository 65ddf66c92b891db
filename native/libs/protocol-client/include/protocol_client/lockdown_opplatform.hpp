// Package lockdown.opplatform.v1: one platform record of an operation.
// Forms: protobuf-JSON (inside ApplicableOperation) and debug text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace protocol::lockdown::opplatform::v1 {

struct OperationPlatform {
  std::int64_t id = 0;
  std::optional<std::int64_t> operation_id;
  std::int64_t os_id = 0;
  std::int64_t arch_id = 0;
  std::optional<std::int32_t> min_version;
  std::optional<std::int32_t> max_version;
  bool operator==(const OperationPlatform&) const = default;
};

std::string debug_text(const OperationPlatform& m);

}  // namespace protocol::lockdown::opplatform::v1
