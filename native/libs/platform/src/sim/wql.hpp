// The part of WQL the simulated machine answers: data queries
// "SELECT <properties|*> FROM <class> [WHERE <property> = <value> [AND ...]]".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform::sim {

struct WqlCondition {
  std::string property;
  std::variant<std::int64_t, bool, std::string> value;
};

struct WqlQuery {
  std::vector<std::string> properties;  // empty: all (*)
  std::string class_name;
  std::vector<WqlCondition> conditions;
};

// Nothing when the text is not such a query.
std::optional<WqlQuery> parse_wql(std::string_view text);

}  // namespace platform::sim
