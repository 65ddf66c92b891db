/*
 * Converts region and service names by their place in the name tables, and moves the program to
 * another region. set_server_uri reloads telemetry while the caller waits, draws a number from
 * region_change, then starts two detached tasks for the connection manager and the service. Each
 * task first waits for its own lock and then compares its number with the counter, so a superseded
 * one stops without effect.
 */
#include "command/region.hpp"

#include <mutex>

#include <fmt/format.h>
#include <asio/this_coro.hpp>

#include "command/manager.hpp"
#include "logging/log.hpp"
#include "optl/reload_builder.hpp"
#include "runtime/task.hpp"
#include "service/client_update.hpp"

namespace app_lib::command {
namespace {

template <std::size_t N>
std::string unknown_name(std::string_view given, const std::array<std::string_view, N>& names) {
  std::string list;
  for (std::size_t i = 0; i < N; ++i) list += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  return fmt::format("unknown variant `{}`, expected one of {}", given, list);
}

// The matching index is cast straight to the enum, so the table must list the names in enumerator
// order starting at 0. "Staging" sits at index 2 and gives value 2; "staging" matches nothing and
// gives the error text.
template <class E, std::size_t N>
std::expected<E, std::string> parse_name(std::string_view text, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == text) return static_cast<E>(i);
  return std::unexpected(unknown_name(text, names));
}

}  // namespace

std::string_view region_json_name(network_manager::Region region) {
  return kRegionNames[static_cast<std::size_t>(region)];
}

std::string_view region_debug_name(network_manager::Region region) {
  return kRegionDebugNames[static_cast<std::size_t>(region)];
}

std::expected<network_manager::Region, std::string> parse_region_name(std::string_view text) {
  return parse_name<network_manager::Region>(text, kRegionNames);
}

std::expected<network_manager::Service, std::string> parse_service_name(std::string_view text) {
  return parse_name<network_manager::Service>(text, kServiceNames);
}

}  // namespace app_lib::command

namespace app_lib::command {
namespace {

constexpr std::string_view kRegionTarget = "app_lib::command::region";

bool is_latest(const AppState& state, std::uint64_t change) { return state.region_change.load() == change; }

// Switches the connection manager and rebuilds its clients, unless a newer
// change has come meanwhile (its own switch then does the work).
asio::awaitable<void> switch_manager_region(std::shared_ptr<AppState> state, std::uint64_t change,
                                            network_manager::Region region) {
  auto manager = co_await manager_of(*state);
  auto guard = co_await manager->lock();
  // Compared once the lock is held, because a newer change can arrive during the wait for it. With
  // calls numbered 7 and 8, task 7 then finds the counter at 8 and gives way.
  if (!is_latest(*state, change)) {
    HV_DEBUG(kRegionTarget, "region switch dropped for a newer one", {"region", network_manager::label(region)});
    co_return;
  }
  // The lock stays held until the switch is done, so a change that comes now waits and sets its
  // own region last.
  co_await guard->set_region(region);
}

asio::awaitable<void> notify_service_of_region(std::shared_ptr<AppState> state, std::uint64_t change,
                                               network_manager::Region region) {
  // Held until the notice has been sent, which keeps two notices from overtaking each other.
  auto turn = co_await state->region_notice_lock.lock();
  if (!is_latest(*state, change)) {
    HV_DEBUG(kRegionTarget, "region notice dropped for a newer one", {"region", network_manager::label(region)});
    co_return;
  }
  // The cast carries the number over, so both Region enums must agree in their values.
  lockdown_ipc::UpdateFromClient update{
      lockdown_ipc::UpdateFromClient::RegionChanged{static_cast<lockdown_ipc::Region>(region)}};
  service::NoticeTexts texts{kRegionTarget, "failed to reach windows service",
                             fmt::format("notified windows service of region: {}", network_manager::label(region))};
  co_await service::send_client_update(std::move(update), std::move(texts));
}

}  // namespace

asio::awaitable<CommandResult> set_server_uri(std::shared_ptr<AppState> state, network_manager::Region region) {
  std::uint64_t change = 0;
  {
    auto& optl_slot = state->optl_state;
    // Nothing in this block awaits, so the coroutine cannot suspend while it holds the mutex.
    std::lock_guard slot(optl_slot.mutex);
    if (!optl_slot.state) co_return std::unexpected(std::string("failed to get optl state"));
    auto reloaded = optl::ReloadBuilder(*optl_slot.state).reload_with_region(region).reload_otlp_providers();
    // A failure returns before the counter moves, so the tasks of an earlier change still count as
    // the latest.
    if (!reloaded) {
      HV_ERROR(kRegionTarget, "failed to reload optl logger", {"error", reloaded.error().text()});
      co_return std::unexpected(fmt::format("failed to reload optl logger: {}", reloaded.error().text()));
    }
    // Numbered under the slot's lock, so the numbers follow the order in
    // which the telemetry switches took effect.
    change = ++state->region_change;
  }
  auto executor = co_await asio::this_coro::executor;
  // Each task gets its own shared_ptr copy, which keeps AppState alive after this call has
  // returned.
  runtime::spawn_detached(executor, switch_manager_region(state, change, region), "region_switch");
  runtime::spawn_detached(executor, notify_service_of_region(state, change, region), "notify_service_of_region");
  co_return nlohmann::json(nullptr);
}

}  // namespace app_lib::command
