/*
 * Switches the lid, power-button and sleep-button actions of Windows off for a run and writes the
 * earlier ones back at stop. What disable_button_actions returns becomes saved_actions_, which
 * stop and the rollback both draw on, while blocking_ tells whether that copy or a fresh reading
 * is the true earlier state. The rollback travels as six integer parameters, which the restorer's
 * run reads back by position.
 */
#include "base/co_try.hpp"
#include "handlers/conventions.hpp"
#include "handlers/restorer_definitions.hpp"
#include "handlers/windows/power_handlers.hpp"
#include "lockdown_core/model.hpp"
#include "logging/log.hpp"

namespace lockdown_core::handlers::windows {

namespace {

// Index i here must mean what index i means in build_restorer, from lid_ac at 0 to sleep_button_dc
// at 5. The casts undo each other: 0xFFFFFFFF is stored as -1 and comes back as 0xFFFFFFFF.
Result<power::PowerButtonActions> read_actions(const ApplicableOperation& operation,
                                               const OperationDefinition& definition) {
  std::uint32_t values[6] = {};
  for (std::size_t i = 0; i < 6; ++i)
    values[i] = static_cast<std::uint32_t>(HV_TRY(get_integer_parameter(operation, definition, i)));
  return power::PowerButtonActions{values[0], values[1], values[2], values[3], values[4], values[5]};
}

Result<ApplicableOperation> build_restorer(std::int64_t id, const power::PowerButtonActions& a) {
  OperationBuilder builder(restorer_definition(HandlerKind::PowerButtonRestorer));
  builder.id = id;
  const std::uint32_t values[6] = {a.lid_ac,          a.lid_dc,          a.power_button_ac,
                                   a.power_button_dc, a.sleep_button_ac, a.sleep_button_dc};
  Result<OperationBuilder> step(std::move(builder));
  // Each step consumes the builder and hands it back, so the loop has to stop at the first error:
  // there is no builder left to move from.
  for (std::size_t i = 0; i < 6 && step; ++i)
    step = std::move(*step).integer_parameter(i, static_cast<std::int32_t>(values[i]));
  if (!step) return std::unexpected(std::move(step.error()));
  return std::move(*step).build();
}

}  // namespace

PowerButtonBlocker::PowerButtonBlocker(OperationDefinition definition)
    : DefinedHandler(HandlerKind::PowerButtonBlocker, std::move(definition)) {
  auto actions = power::read_button_actions();
  if (actions) {
    saved_actions_ = *actions;
    return;
  }
  // The constructor does not fail; run returns this text as its error.
  construction_error_ = "should be able to load power config: " + display(actions.error());
  HV_ERROR(handler_target(kind_), "should be able to load power config", {"err", display(actions.error())});
}

asio::awaitable<Result<void>> PowerButtonBlocker::run(const ApplicableOperation& operation) {
  if (!construction_error_.empty()) co_return fail(LockdownCoreError::OperationFailed{construction_error_});
  auto before = power::disable_button_actions();
  if (!before) co_return fail(windows_error(before.error()));
  // A second run finds the zeros of the first: the first run's actions stay.
  if (!blocking_) saved_actions_ = *before;
  blocking_ = true;
  co_return co_await finish_changing_run(operation, kind_);
}

asio::awaitable<Result<void>> PowerButtonBlocker::stop(const ApplicableOperation& operation) {
  if (saved_actions_) {
    if (auto restored = power::restore_button_actions(*saved_actions_); !restored)
      co_return fail(windows_error(restored.error()));
  }
  // Reached after a successful restore, so a failed stop can be repeated with the same saved
  // actions.
  blocking_ = false;
  co_return co_await finish_stop(operation, kind_);
}

asio::awaitable<Result<std::optional<ApplicableOperation>>> PowerButtonBlocker::create_rollback_operation(
    const ApplicableOperation& operation, const DefinitionsByName&) {
  power::PowerButtonActions actions;
  // During a run the system would report the disabled actions, so the saved ones are used.
  // Otherwise a new reading picks up changes made since construction.
  if (blocking_ && saved_actions_) {
    actions = *saved_actions_;
  } else {
    auto read = power::read_button_actions();
    if (!read) co_return fail(windows_error(read.error()));
    actions = *read;
  }
  // The rollback of operation 7 gets the id -7.
  HV_CO_TRY(built, build_restorer(-operation.id, actions));
  co_return std::optional<ApplicableOperation>(std::move(*built));
}

asio::awaitable<Result<void>> PowerButtonRestorer::run(const ApplicableOperation& operation) {
  HV_CO_TRY(actions, read_actions(operation, definition_));
  if (auto restored = power::restore_button_actions(*actions); !restored)
    co_return fail(windows_error(restored.error()));
  co_return co_await finish_run(operation, kind_);
}

}  // namespace lockdown_core::handlers::windows
