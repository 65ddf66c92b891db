#include "command/updater.hpp"

#include "lockdown_ipc/framing.hpp"
#include "service/updater/updater_service.hpp"

namespace app_lib::command {
namespace {

using Answer = lockdown_ipc::IpcResult<lockdown_ipc::IpcResponse>;

// The failure text of an answer that is no success: the route's error or
// the service's own text (empty when it gave none).
std::optional<std::string> failure_text(const Answer& answer) {
  if (!answer) return lockdown_ipc::fmt_ipc_error(answer.error().current());
  if (!answer->success) return answer->text.value_or("");
  return std::nullopt;
}

// No text: no new version. A text must be one update object; the page gets
// the object as `serialize_update_meta` writes it, that very text.
CommandResult check_result(const Answer& answer) {
  if (auto failed = failure_text(answer)) return std::unexpected(std::move(*failed));
  const auto& text = answer->text;
  if (!text) return nlohmann::json(nullptr);
  auto meta = updater::parse_authenticated_update_meta(*text);
  if (!meta) return std::unexpected(meta.error().text());
  return shell::JsonText(updater::serialize_update_meta(*meta));
}

// A text that comes with success is dropped.
CommandResult autoupdate_result(const Answer& answer) {
  if (auto failed = failure_text(answer)) return std::unexpected(std::move(*failed));
  return nlohmann::json(nullptr);
}

}  // namespace

// GCC takes asio's aligned frame allocation of these coroutines for a
// mismatched new/delete pair; the pair is asio's own and matches.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<CommandResult> check_update(AppState& state, std::string channel, std::string target,
                                            std::string current_version, ToolServiceRoutes routes) {
  lockdown_ipc::InstallerRequest::CheckVersion check{std::move(channel), std::move(target), std::move(current_version)};
  auto request = lockdown_ipc::IpcRequest::installer_request({std::move(check)});
  auto answer = co_await send_to_tool_service(state, request, routes);
  co_return check_result(answer);
}

asio::awaitable<CommandResult> download_update(lockdown_ipc::AuthenticatedUpdateMeta, shell::Channel) {
  co_return nlohmann::json("");
}

asio::awaitable<CommandResult> install_update(AppState&, shell::Channel, std::string,
                                              lockdown_ipc::AuthenticatedUpdateMeta) {
  co_return nlohmann::json(nullptr);
}

asio::awaitable<CommandResult> autoupdate(AppState& state, ToolServiceRoutes routes) {
  auto request = lockdown_ipc::IpcRequest::installer_request({lockdown_ipc::InstallerRequest::AutoUpdate{}});
  auto answer = co_await send_to_tool_service(state, request, routes);
  co_return autoupdate_result(answer);
}

#pragma GCC diagnostic pop

}  // namespace app_lib::command
