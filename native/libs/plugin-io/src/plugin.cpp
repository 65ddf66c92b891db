/*
 * Offers the endpoint reads, the answers write and the disk monitor as shell commands. A call is
 * first matched by name, then needs the shared IOState that setup registers, then has its
 * arguments decoded; a failure in the last two rejects the call at once. What remains is a
 * coroutine that run() hands to the shell under one common label.
 */
#include "plugin_io/plugin.hpp"

#include "base/co_try.hpp"
#include "plugin_io/command.hpp"
#include "plugin_io/monitor.hpp"
#include "runtime/task.hpp"
#include "shell/async_command.hpp"

namespace plugin_io {

namespace {

using Body = shell::CommandBody;

void run(const shell::Invoke& invoke, Body body) {
  shell::run_async_command(invoke, std::move(body), "plugin_io::command");
}

// Takes everything by value, since the coroutine may still run after the call that created it has
// returned. The read function decides what the result holds.
template <class F>
Body read_command(std::shared_ptr<state::IOState> state, std::vector<std::string> ids, FileType type, F read) {
  auto result = co_await read(std::move(state), std::move(ids), type);
  co_return result;
}

Body write_command(std::shared_ptr<state::IOState> state, WriteRequest request, WritePlaces places) {
  HV_CO_TRY_VOID(co_await write_answers(std::move(state), std::move(request), std::move(places)));
  // Commands with nothing to return answer with JSON null; a failed write leaves the coroutine on
  // the line above.
  co_return nlohmann::json(nullptr);
}

Body start_command(std::shared_ptr<state::IOState> state, shell::App* app) {
  // The monitor keeps this callback after the command has finished, and it holds a plain pointer,
  // so the app has to outlive the monitor.
  DiskAnnouncer announce = [app](const nlohmann::json& payload) {
    (void)app->emit(std::string(kAvailableDisksEvent), payload);
  };
  auto ex = app->runtime().executor();
  co_await start_endpoint_monitoring(std::move(state), std::move(announce), std::move(ex));
  co_return nlohmann::json(nullptr);
}

Body stop_command(std::shared_ptr<state::IOState> state) {
  co_await stop_endpoint_monitoring(std::move(state));
  co_return nlohmann::json(nullptr);
}

// A path the app does not know stays unset instead of becoming an empty path: without local_data
// the fallback is the temp folder, and without log_folder no logs are packed. The time taken here
// is the one stamped on the archive entries.
WritePlaces write_places(const shell::App& app, const std::string& session_id) {
  WritePlaces places;
  const auto& paths = app.paths();
  if (!paths.app_local_data.empty()) places.local_data = paths.app_local_data;
  if (!paths.app_log.empty()) places.log_folder = paths.app_log;
  places.session_id = session_id;
  places.now = std::chrono::system_clock::now();
  return places;
}

bool read_call(const shell::Invoke& invoke, std::shared_ptr<state::IOState> state, bool to_hve) {
  auto ids = invoke.arg<std::vector<std::string>>("ids");
  // The comma rejects the call and then returns true. True means that the command belongs to this
  // plugin, not that it succeeded.
  if (!ids) return invoke.reject(ids.error()), true;
  auto type = invoke.arg_with<FileType>("fileType", read_file_type);
  if (!type) return invoke.reject(type.error()), true;
  if (to_hve) run(invoke, read_command(std::move(state), std::move(*ids), *type, read_to_hve));
  else run(invoke, read_command(std::move(state), std::move(*ids), *type, read_to_base64));
  return true;
}

bool write_call(const shell::Invoke& invoke, std::shared_ptr<state::IOState> state, const std::string& session_id) {
  auto ids = invoke.arg<std::vector<std::string>>("ids");
  if (!ids) return invoke.reject(ids.error()), true;
  auto name = invoke.arg<std::string>("hvrFileName");
  if (!name) return invoke.reject(name.error()), true;
  auto raw = invoke.arg<std::string>("rawData");
  if (!raw) return invoke.reject(raw.error()), true;
  // Built only once all three arguments are decoded, so a bad one rejects the call before any work
  // starts.
  WriteRequest request{std::move(*ids), std::move(*name), std::move(*raw)};
  auto places = write_places(invoke.app(), session_id);
  run(invoke, write_command(std::move(state), std::move(request), std::move(places)));
  return true;
}

bool handle(const shell::Invoke& invoke, const std::string& session_id) {
  auto name = invoke.name();
  // Names are checked before the state is looked up, so a foreign command gives false and is not
  // rejected for a missing state. A new command needs an entry here as well as a branch below.
  if (name != "write" && name != "read_to_hve" && name != "read_to_base64" && name != "stop_endpoint_monitoring" &&
      name != "start_endpoint_monitoring")
    return false;
  auto state = invoke.app().state<state::IOState>();
  if (!state) return invoke.reject(std::string("state not managed: plugin_io::state::IOState")), true;
  if (name == "write") return write_call(invoke, std::move(state), session_id);
  if (name == "read_to_hve") return read_call(invoke, std::move(state), true);
  if (name == "read_to_base64") return read_call(invoke, std::move(state), false);
  if (name == "stop_endpoint_monitoring") return run(invoke, stop_command(std::move(state))), true;
  // The one name left after the check at the top is start_endpoint_monitoring.
  run(invoke, start_command(std::move(state), &invoke.app()));
  return true;
}

}  // namespace

shell::Plugin init(std::string session_id) {
  shell::Plugin plugin;
  plugin.name = std::string(kPluginName);
  // The closure owns the session id, so it stays valid for every later call.
  plugin.commands = [session_id = std::move(session_id)](const shell::Invoke& invoke) {
    return handle(invoke, session_id);
  };
  // Registers the one IOState that the commands share; without it handle() rejects them.
  plugin.setup = [](shell::App& app) { return app.manage(std::make_shared<state::IOState>()); };
  return plugin;
}

}  // namespace plugin_io
