/*
 * Maps a command name from the page to its handler and sees that the handler's result is sent
 * back. `invoke_dispatcher` scans one constant table: a quick command runs and answers on the
 * calling thread, while a longer one becomes a detached coroutine that reads its arguments, awaits
 * the command's body and then resolves or rejects the call. A command may also name a turn queue
 * in the application state. Its turn is taken before the coroutine is spawned, so such calls run
 * in the order they were posted.
 */
#include "command/dispatcher.hpp"

#include <array>

#include "app_state.hpp"
#include "base/co_try.hpp"
#include "command/app.hpp"
#include "command/args.hpp"
#include "command/auth.hpp"
#include "command/exam.hpp"
#include "command/logger.hpp"
#include "command/region.hpp"
#include "command/sec.hpp"
#include "command/updater.hpp"
#include "logging/log.hpp"
#include "runtime/task.hpp"

namespace app_lib::command {
namespace {

using shell::Invoke;
using Level = logging::Level;

// Failing here gives the page a readable rejection instead of a null dereference in a handler. On
// success the shared pointer sits in the task's frame and keeps the state alive across
// suspensions.
ArgResult<std::shared_ptr<AppState>> state_arg(const Invoke& invoke) {
  auto state = invoke.app().state<AppState>();
  if (!state)
    return std::unexpected(
        fmt::format("state app_lib::AppState is not managed (argument `state` of command `{}`)", invoke.name()));
  return state;
}

// The one place where a task's result becomes an answer: the value resolves the call, the error
// text rejects it.
void send_answer(const Invoke& invoke, const CommandResult& r) {
  if (r) invoke.resolve(*r);
  else invoke.reject(r.error());
}

// ---- commands answered at once ----

template <Level L>
void logger_command(const Invoke& invoke) {
  // `msg` is read before `clientEvent`, so a call with both wrong is rejected for `msg`, and
  // nothing is logged unless both are good. The level is a template argument, which lets one body
  // serve several table entries that have the same plain function type.
  auto msg = string_arg(invoke, "msg");
  if (!msg) return invoke.reject(msg.error());
  auto event = client_event_arg(invoke, "clientEvent");
  if (!event) return invoke.reject(event.error());
  send_log(L, *msg, *event);
  // A null pointer becomes JSON null, the answer of a command with no result.
  invoke.resolve(nullptr);
}

void exit_command(const Invoke& invoke) {
  // The exit is requested first, so the answer is sent only once `exit_app` returns.
  exit_app(invoke.app());
  invoke.resolve(nullptr);
}

// Unlike `exit_command`, this sends no answer of its own.
void restart_command(const Invoke& invoke) { restart_app(invoke.app()); }

// ---- commands run as tasks: arguments in table order, then the body ----

asio::awaitable<CommandResult> stream_logs_task(Invoke) {
  // This command takes no arguments; the unnamed `Invoke` parameter is there to match the task
  // type of the table.
  auto r = co_await stream_logs();
  co_return r;
}

// The pattern of the tasks below. `Invoke` is taken by value because the coroutine goes on after
// the dispatcher has returned, so its frame needs its own copy. `HV_CO_TRY` ends the task with the
// first failure, which means later arguments are not read and the body does not start. The name it
// declares still holds the wrapped result, hence `*data`, and `**state` to get through the shared
// pointer as well.
asio::awaitable<CommandResult> insert_metadata_task(Invoke invoke) {
  HV_CO_TRY(state, state_arg(invoke));
  HV_CO_TRY(data, read_arg<optl::MetadataDto>(invoke, "data", metadata_value));
  auto r = co_await insert_metadata(**state, std::move(*data));
  co_return r;
}

asio::awaitable<CommandResult> insert_many_metadata_task(Invoke invoke) {
  HV_CO_TRY(state, state_arg(invoke));
  HV_CO_TRY(data, read_arg<std::vector<optl::MetadataDto>>(invoke, "data", metadata_list_value));
  auto r = co_await insert_many_metadata(**state, std::move(*data));
  co_return r;
}

asio::awaitable<CommandResult> remove_metadata_task(Invoke invoke) {
  HV_CO_TRY(state, state_arg(invoke));
  HV_CO_TRY(key, string_arg(invoke, "key"));
  auto r = co_await remove_metadata(**state, std::move(*key));
  co_return r;
}

asio::awaitable<CommandResult> remove_many_metadata_task(Invoke invoke) {
  HV_CO_TRY(state, state_arg(invoke));
  // One element that is not a string rejects the whole call, so no key is removed on the strength
  // of a partly valid list.
  HV_CO_TRY(keys, read_arg<std::vector<std::string>>(invoke, "keys", strings_value));
  auto r = co_await remove_many_metadata(**state, std::move(*keys));
  co_return r;
}

asio::awaitable<CommandResult> clear_metadata_task(Invoke invoke) {
  HV_CO_TRY(state, state_arg(invoke));
  auto r = co_await clear_metadata(**state);
  co_return r;
}

asio::awaitable<CommandResult> start_countdown_timer_task(Invoke invoke) {
  HV_CO_TRY(state, state_arg(invoke));
  // Both arguments are read before the body starts, so a duration of -1 or a malformed channel is
  // rejected without reaching the timer code.
  HV_CO_TRY(duration, read_arg<std::uint32_t>(invoke, "durationSecs", u32_value));
  HV_CO_TRY(channel, channel_arg(invoke, "onTimerUpdate"));
  auto r = co_await start_countdown_timer(**state, *duration, std::move(*channel));
  co_return r;
}

asio::awaitable<CommandResult> stop_countdown_timer_task(Invoke invoke) {
  HV_CO_TRY(state, state_arg(invoke));
  auto r = co_await stop_countdown_timer(**state);
  co_return r;
}

asio::awaitable<CommandResult> save_textual_answer_stream_task(Invoke invoke) {
  HV_CO_TRY(state, state_arg(invoke));
  HV_CO_TRY(answer, read_arg<protocol::assignment::answer::v1::SaveTextualAnswerRequest>(invoke, "textualAnswer",
                                                                                         textual_answer_value));
  auto r = co_await save_textual_answer_stream(**state, std::move(*answer));
  co_return r;
}

asio::awaitable<CommandResult> check_version_deprecation_task(Invoke invoke) {
  HV_CO_TRY(state, state_arg(invoke));
  // The id must be a JSON integer: 42 is accepted, "42" and 42.0 are not.
  HV_CO_TRY(exam_id, read_arg<std::int64_t>(invoke, "examId", i64_value));
  HV_CO_TRY(email, string_arg(invoke, "studentEmail"));
  auto r = co_await check_version_deprecation(**state, *exam_id, std::move(*email));
  co_return r;
}

asio::awaitable<CommandResult> set_clipboard_text_task(Invoke invoke) {
  // No application state is needed here, so a call can succeed even when none is managed.
  auto r = co_await set_clipboard_text(invoke.app());
  co_return r;
}

asio::awaitable<CommandResult> rollback_from_recovery_log_task(Invoke invoke) {
  auto r = co_await rollback_from_recovery_log(invoke.app());
  co_return r;
}

asio::awaitable<CommandResult> set_server_uri_task(Invoke invoke) {
  HV_CO_TRY(state, state_arg(invoke));
  HV_CO_TRY(region, read_arg<network_manager::Region>(invoke, "region", region_value));
  // The shared pointer itself is passed here, where the other tasks hand over a plain reference to
  // the state.
  auto r = co_await set_server_uri(*state, *region);
  co_return r;
}

asio::awaitable<CommandResult> get_access_token_task(Invoke invoke) {
  HV_CO_TRY(state, state_arg(invoke));
  HV_CO_TRY(service, read_arg<network_manager::Service>(invoke, "service", service_value));
  auto r = co_await get_access_token(**state, *service);
  co_return r;
}

asio::awaitable<CommandResult> set_assignment_service_refresh_token_task(Invoke invoke) {
  HV_CO_TRY(state, state_arg(invoke));
  HV_CO_TRY(access, string_arg(invoke, "accessToken"));
  HV_CO_TRY(access_expiration, string_arg(invoke, "accessTokenExpiration"));
  HV_CO_TRY(refresh, string_arg(invoke, "refreshToken"));
  HV_CO_TRY(refresh_expiration, string_arg(invoke, "refreshTokenExpiration"));
  // Four strings of one type go in by position: access token, its expiration, refresh token, its
  // expiration. A swapped pair would still compile, so keep this order in step with the
  // declaration.
  auto r = co_await set_assignment_service_refresh_token(**state, std::move(*access), std::move(*access_expiration),
                                                         std::move(*refresh), std::move(*refresh_expiration));
  co_return r;
}

asio::awaitable<CommandResult> check_update_task(Invoke invoke) {
  HV_CO_TRY(state, state_arg(invoke));
  HV_CO_TRY(channel, string_arg(invoke, "channel"));
  HV_CO_TRY(target, string_arg(invoke, "target"));
  HV_CO_TRY(current, string_arg(invoke, "currentVersion"));
  // The page has no say in the routes: no argument is read for them and the default value is used.
  ToolServiceRoutes routes;
  auto r =
      co_await check_update(**state, std::move(*channel), std::move(*target), std::move(*current), std::move(routes));
  co_return r;
}

asio::awaitable<CommandResult> download_update_task(Invoke invoke) {
  // `update` is read before `onEvent` here, while `install_update_task` reads `onEvent` first. A
  // call that lacks both is therefore rejected for a different key in each command, and reordering
  // the lines would change the text the page sees.
  HV_CO_TRY(update, read_arg<lockdown_ipc::AuthenticatedUpdateMeta>(invoke, "update", update_value));
  HV_CO_TRY(on_event, channel_arg(invoke, "onEvent"));
  auto r = co_await download_update(std::move(*update), std::move(*on_event));
  co_return r;
}

asio::awaitable<CommandResult> install_update_task(Invoke invoke) {
  HV_CO_TRY(state, state_arg(invoke));
  // These arguments follow the state, and the body receives them in the same order as they are
  // read.
  HV_CO_TRY(on_event, channel_arg(invoke, "onEvent"));
  HV_CO_TRY(installer_path, string_arg(invoke, "installerPath"));
  HV_CO_TRY(update, read_arg<lockdown_ipc::AuthenticatedUpdateMeta>(invoke, "update", update_value));
  auto r = co_await install_update(**state, std::move(*on_event), std::move(*installer_path), std::move(*update));
  co_return r;
}

asio::awaitable<CommandResult> autoupdate_task(Invoke invoke) {
  HV_CO_TRY(state, state_arg(invoke));
  ToolServiceRoutes routes;
  auto r = co_await autoupdate(**state, std::move(routes));
  co_return r;
}

using AtOnceBody = void (*)(const Invoke&);
using TaskBody = asio::awaitable<CommandResult> (*)(Invoke);

// One row of the table. Exactly one of `at_once` and `task` must be set: the dispatcher tests
// `at_once` first and otherwise calls `task` without a check. `info.runs` only describes that
// choice to outside readers, so it has to be kept in agreement by hand. A null `turns` lets calls
// of the command overlap.
struct Command {
  CommandInfo info;
  AtOnceBody at_once = nullptr;
  TaskBody task = nullptr;
  // Calls of a command with turns run one after the other, in post order.
  TurnQueue AppState::*turns = nullptr;
};

// Rows are filled by position, so a task row needs the explicit `nullptr` for `at_once`. Names
// must be unique, because the first match wins. When adding a command, raise the size here and in
// `kNames`: too many rows do not compile, but a size larger than the number of rows leaves a
// trailing row with an empty name and no handler.
constexpr std::array<Command, 26> kCommands = {{
    {{"exit", Runs::AtOnce}, exit_command},
    {{"restart", Runs::AtOnce}, restart_command},
    {{"send_debug", Runs::AtOnce}, logger_command<Level::Debug>},
    {{"send_trace", Runs::AtOnce}, logger_command<Level::Trace>},
    {{"send_info", Runs::AtOnce}, logger_command<Level::Info>},
    {{"send_warn", Runs::AtOnce}, logger_command<Level::Warn>},
    {{"send_error", Runs::AtOnce}, logger_command<Level::Error>},
    {{"stream_logs", Runs::Task}, nullptr, stream_logs_task},
    {{"insert_metadata", Runs::Task}, nullptr, insert_metadata_task},
    {{"insert_many_metadata", Runs::Task}, nullptr, insert_many_metadata_task},
    {{"remove_metadata", Runs::Task}, nullptr, remove_metadata_task},
    {{"remove_many_metadata", Runs::Task}, nullptr, remove_many_metadata_task},
    {{"clear_metadata", Runs::Task}, nullptr, clear_metadata_task},
    {{"start_countdown_timer", Runs::Task}, nullptr, start_countdown_timer_task},
    {{"stop_countdown_timer", Runs::Task}, nullptr, stop_countdown_timer_task},
    {{"save_textual_answer_stream", Runs::Task}, nullptr, save_textual_answer_stream_task},
    {{"check_version_deprecation", Runs::Task}, nullptr, check_version_deprecation_task},
    {{"set_clipboard_text", Runs::Task}, nullptr, set_clipboard_text_task},
    {{"rollback_from_recovery_log", Runs::Task}, nullptr, rollback_from_recovery_log_task},
    {{"set_server_uri", Runs::Task}, nullptr, set_server_uri_task, &AppState::region_turns},
    {{"get_access_token", Runs::Task}, nullptr, get_access_token_task},
    {{"set_assignment_service_refresh_token", Runs::Task}, nullptr, set_assignment_service_refresh_token_task},
    {{"check_update", Runs::Task}, nullptr, check_update_task},
    {{"download_update", Runs::Task}, nullptr, download_update_task},
    {{"install_update", Runs::Task}, nullptr, install_update_task},
    {{"autoupdate", Runs::Task}, nullptr, autoupdate_task},
}};

// Built at compile time from the table, so names and order cannot drift from it. It exposes the
// descriptions without the handler pointers, and its static storage lets `command_names` return a
// span that stays valid.
constexpr std::array<CommandInfo, 26> kNames = [] {
  std::array<CommandInfo, 26> out{};
  for (std::size_t i = 0; i < kCommands.size(); ++i) out[i] = kCommands[i].info;
  return out;
}();

// Taken on the posting thread, where the order of the calls is known.
std::optional<TurnQueue::Turn> take_turn(const Command& command, const Invoke& invoke) {
  // An empty result means the command runs without waiting, which is the case for every row that
  // names no queue.
  if (!command.turns) return std::nullopt;
  auto state = invoke.app().state<AppState>();
  // Without a state there is no queue to wait in. The task still runs, and its own `state_arg`
  // produces the rejection.
  if (!state) return std::nullopt;
  // `turns` is a pointer to a member, so it picks the queue out of this particular state object.
  return ((*state).*command.turns).take();
}

// The turn, if any, is held until the call is answered.
asio::awaitable<void> run_task(TaskBody body, Invoke invoke, std::optional<TurnQueue::Turn> turn) {
  // The wait comes before the body, so even the reading of arguments happens in turn. With two
  // `set_server_uri` calls posted as A then B, B's body starts after A has been answered, and the
  // region from the later call is applied last.
  if (turn) (void)co_await turn->wait();  // the turn's wait has no result
  // The body gets a copy of `invoke`, because the original is still needed to send the answer.
  auto r = co_await body(invoke);
  send_answer(invoke, r);
}

}  // namespace

std::span<const CommandInfo> command_names() { return kNames; }

// True means the name was found and its handler started, not that the command succeeded: a bad
// argument is reported through the call's own answer, and a task may still be running when this
// returns.
bool invoke_dispatcher(const Invoke& invoke) {
  const auto name = std::string_view(invoke.command());
  for (const auto& command : kCommands) {
    if (command.info.name != name) continue;
    // For a task, `take_turn` is evaluated here as an argument, on the calling thread and before
    // the spawn. Taken inside `run_task` instead, turns would follow the order in which the
    // executor happens to start the coroutines.
    if (command.at_once) command.at_once(invoke);
    else
      runtime::spawn_detached(invoke.app().runtime().executor(),
                              run_task(command.task, invoke, take_turn(command, invoke)), command.info.name);
    return true;
  }
  return false;
}

}  // namespace app_lib::command
