// The program side of the bridge: who sent a message, its checks and its
// route to a plugin, a facility or the program's own commands.
#include <exception>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "shell/settings.hpp"

namespace shell {
namespace {
constexpr const char* kTarget = "shell::bridge";
// Live documents per web view: the one shown and those being loaded (scripts
// reach the web process after the navigation that asked for them).
constexpr std::size_t kLiveDocuments = 4;

// What the isolated world of the injected scripts may call.
bool isolated_may_call(std::string_view command) {
  return command == "send_info" || command == "plugin:lockdown-lite|set_clipboard_text";
}
}  // namespace

BridgeScripts App::new_document(const std::string& webview) {
  Tokens t{random_token(), random_token()};
  BridgeScripts scripts{bridge_script(settings::kPageHandler, t.page),
                        bridge_script(settings::kIsolatedHandler, t.isolated)};
  std::lock_guard lock(mutex_);
  auto& live = tokens_[webview];
  live.push_back(std::move(t));
  if (live.size() > kLiveDocuments) live.erase(live.begin());
  return scripts;
}

Result<Caller> App::caller_of(const std::string& webview, World world) const {
  Caller caller;
  {
    std::lock_guard lock(mutex_);
    auto it = webview_windows_.find(webview);
    if (it == webview_windows_.end()) return fail(ShellError::Kind::WebviewNotFound, webview);
    caller.window_label = it->second;
  }
  caller.webview_label = webview;
  caller.url = HV_TRY(backend_->webview_url(webview));
  caller.local = is_local_url(caller.url);
  caller.world = world;
  return caller;
}

void App::on_message(const std::string& webview, World world, const std::string& body) {
  auto msg = nlohmann::json::parse(body, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) {
    HV_WARN(kTarget, "invalid bridge message", {"webview", webview}, {"err", "not a JSON object"});
    return;
  }
  // A message without the document's token may come from a subframe; it is
  // not answered, since the answer would reach the top frame's own calls.
  bool token_ok = false;
  if (auto t = msg.find("token"); t != msg.end() && t->is_string()) {
    std::lock_guard lock(mutex_);
    if (auto it = tokens_.find(webview); it != tokens_.end())
      for (const auto& live : it->second)
        if ((world == World::Page ? live.page : live.isolated) == t->get<std::string>()) token_ok = true;
  }
  if (!token_ok) {
    HV_WARN(kTarget, "bridge message refused", {"webview", webview}, {"err", "no valid token"});
    return;
  }
  auto id = msg.find("id");
  if (id == msg.end() || !id->is_number_unsigned()) {
    HV_WARN(kTarget, "invalid bridge message", {"webview", webview}, {"err", "no call id"});
    return;
  }
  auto call_id = id->get<std::uint64_t>();
  auto reply = std::make_shared<Reply>([this, webview, world, call_id](bool ok, const nlohmann::json& value) {
    auto script = fmt::format("window.__HV_IPC__ && window.__HV_IPC__.answer({}, {}, {});", call_id, ok,
                              value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (auto r = backend_->webview_eval(webview, script, world); !r)
      HV_WARN(kTarget, "failed to answer a command", {"webview", webview}, {"err", r.error()});
  });
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string() || cmd->get<std::string>().empty()) {
    HV_WARN(kTarget, "invalid bridge message", {"webview", webview}, {"err", "no command name"});
    reply->answer(false, ShellError(ShellError::Kind::InvalidMessage, "no command name").text());
    return;
  }
  nlohmann::json args = msg.value("args", nlohmann::json::object());
  if (args.is_null()) args = nlohmann::json::object();
  if (!args.is_object()) {
    reply->answer(false, ShellError(ShellError::Kind::InvalidMessage, "arguments are not an object").text());
    return;
  }
  auto caller = caller_of(webview, world);
  if (!caller) {
    reply->answer(false, caller.error().text());
    return;
  }
  route(Invoke(this, cmd->get<std::string>(), std::move(args), std::move(*caller), std::move(reply)));
}

void App::route(const Invoke& invoke) {
  const auto& command = invoke.command();
  const auto& caller = invoke.caller();
  auto refuse = [&](const base::Report<ShellError>& why) {
    HV_WARN(kTarget, "command refused", {"command", command}, {"webview", caller.webview_label},
            {"url", caller.url}, {"err", why});
    invoke.reject(why);
  };
  if (caller.world == World::Isolated && !isolated_may_call(command))
    return refuse(base::Report(ShellError(ShellError::Kind::Refused,
                                          fmt::format("command {} is not available to injected scripts", command))));
  bool plugin = command.starts_with(kPluginPrefix);
  bool own_page = caller.webview_label == kMainLabel && caller.local && caller.world == World::Page;
  if (!plugin && !own_page && caller.world != World::Isolated)
    return refuse(base::Report(ShellError(
        ShellError::Kind::Refused, fmt::format("command {} is only available to the program's own pages", command))));
  if (auto allowed = context_.access_authority.check(command, caller); !allowed) return refuse(allowed.error());
  try {
    if (plugin) {
      for (const auto& p : plugins_)
        if (p.name == invoke.plugin() && p.commands && p.commands(invoke)) return;
      if (run_facility(invoke)) return;
    } else if (own_commands_ && own_commands_(invoke)) {
      return;
    }
    HV_WARN(kTarget, "unknown command", {"command", command});
    invoke.reject(ShellError(ShellError::Kind::UnknownCommand, command).text());
  } catch (const std::exception& e) {
    HV_ERROR(kTarget, "command failed", {"command", command}, {"err", e.what()});
    invoke.reject(fmt::format("command {} failed: {}", command, e.what()));
  }
}

Result<void> App::send_to_channel(const std::string& webview, World world, std::uint64_t id,
                                  const nlohmann::json& message) {
  auto script = fmt::format("window.__HV_IPC__ && window.__HV_IPC__.channel({}, {});", id,
                            message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return backend_->webview_eval(webview, script, world);
}

}  // namespace shell
