/*
 * Turns an undo result that failed only through a lost notice into a logged success, leaving other
 * results unchanged.
 */
#include "handler/lost_notice.hpp"

#include "logging/log.hpp"

namespace lockdown_core::detail {

Result<void> rollback_done_despite_notice(Result<void> result, const char* target, logging::Field undo) {
  if (result || !result.error().contains<NoticeLost>()) return result;
  HV_WARN(target, "rollback done, its notice failed", {"err", display(result.error().current())}, std::move(undo));
  return {};
}

}  // namespace lockdown_core::detail
