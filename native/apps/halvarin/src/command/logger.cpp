/*
 * Gives the logging operations the form commands share: JSON null on success, the error text on
 * failure. send_log stands apart, writing one local event and returning nothing. The metadata
 * commands work on the logging state kept in AppState and finish without suspending; stream_logs
 * is the one that awaits its work.
 */
#include "command/logger.hpp"

#include "logging/log.hpp"

namespace app_lib::command {
namespace {

CommandResult null_or_error(const optl::CommandResult& r) {
  if (!r) return std::unexpected(r.error());
  return nlohmann::json(nullptr);
}

}  // namespace

void send_log(logging::Level level, const std::string& msg, protocol::event::log::v1::ClientEvent event) {
  // Checked first, so a disabled level costs neither the field nor the event name.
  if (!logging::enabled(level, kLoggerTarget)) return;
  // __FILE__ and __LINE__ expand here, so an event carries the place of this call, not the
  // caller's.
  logging::emit(level, kLoggerTarget, msg,
                {logging::Field("client_event", protocol::event::log::v1::client_event_debug_name(event))}, __FILE__,
                __LINE__);
}

asio::awaitable<CommandResult> stream_logs() {
  auto r = co_await optl::stream_logs();
  co_return null_or_error(r);
}

asio::awaitable<CommandResult> insert_metadata(AppState& state, optl::MetadataDto data) {
  co_return null_or_error(optl::insert_metadata(state.optl_state, std::move(data)));
}

asio::awaitable<CommandResult> insert_many_metadata(AppState& state, std::vector<optl::MetadataDto> data) {
  co_return null_or_error(optl::insert_many_metadata(state.optl_state, std::move(data)));
}

asio::awaitable<CommandResult> remove_metadata(AppState& state, std::string key) {
  co_return null_or_error(optl::remove_metadata(state.optl_state, std::move(key)));
}

asio::awaitable<CommandResult> remove_many_metadata(AppState& state, std::vector<std::string> keys) {
  co_return null_or_error(optl::remove_many_metadata(state.optl_state, std::move(keys)));
}

asio::awaitable<CommandResult> clear_metadata(AppState& state) {
  co_return null_or_error(optl::clear_metadata(state.optl_state));
}

}  // namespace app_lib::command
