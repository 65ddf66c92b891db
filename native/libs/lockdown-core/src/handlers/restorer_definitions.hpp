// The definitions of the handlers' own undo kinds. They are not among the
// configuration's definitions and never come from a server: the handler
// registry always holds their handlers under these ids, and a handler that
// needs one builds its rollback operation from restorer_definition().
#pragma once

#include <cstdint>
#include <optional>
#include "lockdown_core/model.hpp"

namespace lockdown_core::handlers {

// Negative, so that no definition id of a configuration is one of them.
inline constexpr std::int64_t kRegistryValueRestorerId = -101;
inline constexpr std::int64_t kPowerButtonRestorerId = -102;
inline constexpr std::int64_t kTaskRestorerId = -103;

// RegistryValueRestorer: 0 hkey, 1 sub_key, 2 value_name (strings),
// 3 existed (boolean), 4 value_type (integer), 5 data (string, hexadecimal
// bytes), 6 created_key (string: the topmost key the setter created, empty
// when it created none).
// PowerButtonRestorer: 0 lid_ac, 1 lid_dc, 2 power_button_ac,
// 3 power_button_dc, 4 sleep_button_ac, 5 sleep_button_dc (integers).
// TaskRestorer: 0 task_paths (string array).
OperationDefinition restorer_definition(HandlerKind kind);

// The undo kind whose definition has this id.
std::optional<HandlerKind> restorer_kind_of_definition(std::int64_t definition_id);

}  // namespace lockdown_core::handlers
