/*
 * Helpers around the updater's state: errors and metadata are turned into text for the web
 * application, metadata is read back from an invoke or from JSON, and the service in AppState can
 * be replaced.
 */
#include "service/updater/updater_service.hpp"

#include "app_state.hpp"
#include "command/args.hpp"
#include "panic.hpp"
#include "shell/app.hpp"

namespace app_lib::updater {

std::string fmt_updater_error(const UpdaterError& e) {
  switch (e.kind()) {
    case UpdaterError::Kind::Updater: return e.detail();
    case UpdaterError::Kind::NoPendingUpdate: return "There is no pending update";
    case UpdaterError::Kind::InvalidUrl: return "Invalid URL: " + e.detail();
    case UpdaterError::Kind::FetchFailed: return "Failed to fetch update";
    case UpdaterError::Kind::InstallFailed: return "Failed to install update";
    case UpdaterError::Kind::PlatformNotSupported: return "Platform not supported";
  }
  // Reached only with a value outside the enum, since each kind returns above.
  return {};
}

std::string serialize_update_meta(const std::optional<lockdown_ipc::AuthenticatedUpdateMeta>& meta) {
  std::string out;
  out.reserve(128);
  // No update still gives valid JSON: the bare word null, without quotes.
  if (!meta) return out += "null";
  lockdown_ipc::write_json(*meta, out);
  return out;
}

std::expected<lockdown_ipc::AuthenticatedUpdateMeta, std::string> deserialize_authenticated_update_meta(
    const shell::Invoke& invoke) {
  return command::read_arg<lockdown_ipc::AuthenticatedUpdateMeta>(invoke, "update", command::update_value);
}

strict_json::Expected<lockdown_ipc::AuthenticatedUpdateMeta> parse_authenticated_update_meta(std::string_view text) {
  return lockdown_ipc::parse_authenticated_update_meta(text);
}

asio::awaitable<void> updater_service_reset(shell::App* app) {
  auto state = app->state<AppState>();
  if (!state) panic("state not managed: app_lib::AppState");
  // The slot is locked only for the swap; whoever still holds the old shared pointer keeps using
  // the old service.
  auto slot = co_await state->updater_service.lock();
  *slot = std::make_shared<UpdaterService>();
}

}  // namespace app_lib::updater
