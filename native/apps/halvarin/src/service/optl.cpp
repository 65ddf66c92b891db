/*
 * Start-up picks a folder, builds the subscriber on it, and only then spawns the upload task and
 * stores the state, so a failed build leaves neither behind. AppState must be managed before
 * setup_logging runs, or it panics.
 */
#include "service/optl.hpp"

#include "app_state.hpp"
#include "base/utf8.hpp"
#include "optl/legacy/upload.hpp"
#include "optl/optl_builder.hpp"
#include "panic.hpp"
#include "runtime/task.hpp"

namespace app_lib::service {

std::filesystem::path log_folder(const shell::App& app) {
  if (!app.paths().app_log.empty()) return app.paths().app_log;
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  // The error_code form does not throw, so a missing temporary folder ends in /tmp.
  return ec ? std::filesystem::path("/tmp") : temp;
}

shell::Result<void> setup_logging(shell::App& app) {
  auto folder = log_folder(app);
  auto text = folder.string();
  if (!base::is_valid_utf8(text)) panic("utf8 path");
  auto state = optl::build_optl_subscriber(std::filesystem::path(text), kServiceName, kVersion);
  if (!state) return shell::fail(shell::ShellError::Kind::Backend, state.error().text());
  runtime::spawn_detached(app.runtime().executor(), optl::legacy::stream_client_logs(), "stream_client_logs");
  auto app_state = app.state<AppState>();
  if (!app_state) panic("state not managed: app_lib::AppState");
  // The mutex guards the state against others who reach it through AppState.
  std::lock_guard lock(app_state->optl_state.mutex);
  app_state->optl_state.state = std::move(*state);
  return {};
}

}  // namespace app_lib::service
