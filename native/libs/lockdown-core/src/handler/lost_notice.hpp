// An undo whose only failure is its Started notice.
#pragma once

#include "lockdown_core/operation_handler.hpp"
#include "logging/field.hpp"

namespace lockdown_core::detail {

// Such an undo has undone what it undoes (run again, it would undo what a
// person changed since), so it counts as done: "rollback done, its notice
// failed" is logged under `target` with the undo named by `undo`, and a
// success stands in its result. Every other result is given back as it is.
Result<void> rollback_done_despite_notice(Result<void> result, const char* target, logging::Field undo);

}  // namespace lockdown_core::detail
