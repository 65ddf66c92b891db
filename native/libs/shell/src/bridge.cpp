// The program side of the bridge: who sent a message, its checks and its
// route to a plugin, a facility or the program's own commands.
#include <exception>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "page_message.hpp"
#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "shell/settings.hpp"

namespace shell {
namespace {
constexpr const char* kBridgeTarget = "shell::bridge";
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

Result<Caller> App::caller_of(const std::string& webview, World world, const std::string& url) const {
  Caller caller;
  {
    std::lock_guard lock(mutex_);
    auto it = webview_windows_.find(webview);
    if (it == webview_windows_.end()) return fail(ShellError::Kind::WebviewNotFound, webview);
    caller.window_label = it->second;
  }
  caller.webview_label = webview;
  caller.url = url;
  caller.local = is_local_url(caller.url);
  caller.world = world;
  return caller;
}

void App::on_message(const std::string& webview, World world, const std::string& url, const std::string& body) {
  // A message without the document's token may come from a subframe; it is
  // not answered, since the answer would reach the top frame's own calls.
  auto live = [&](std::string_view token) {
    std::lock_guard lock(mutex_);
    auto it = tokens_.find(webview);
    if (it == tokens_.end()) return false;
    for (const auto& t : it->second)
      if ((world == World::Page ? t.page : t.isolated) == token) return true;
    return false;
  };
  auto message = read_page_message(body, live);
  if (const auto* drop = std::get_if<PageDrop>(&message)) {
    if (drop->token_refused) HV_WARN(kBridgeTarget, "bridge message refused", {"webview", webview}, {"err", drop->why});
    else HV_WARN(kBridgeTarget, "invalid bridge message", {"webview", webview}, {"err", drop->why});
    return;
  }
  const std::uint64_t call_id =
      std::holds_alternative<PageCall>(message) ? std::get<PageCall>(message).id : std::get<PageRefusal>(message).id;
  auto reply = std::make_shared<Reply>([this, webview, world, call_id](bool ok, const std::string& value) {
    auto script = fmt::format("window.__HV_IPC__ && window.__HV_IPC__.answer({}, {}, {});", call_id, ok, value);
    if (auto r = backend_->webview_eval(webview, script, world); !r)
      HV_WARN(kBridgeTarget, "failed to answer a command", {"webview", webview}, {"err", r.error()});
  });
  if (auto* refusal = std::get_if<PageRefusal>(&message)) {
    HV_WARN(kBridgeTarget, "invalid bridge message", {"webview", webview}, {"err", refusal->text});
    reply->answer(false, refusal->text);
    return;
  }
  auto& call = std::get<PageCall>(message);
  auto caller = caller_of(webview, world, url);
  if (!caller) {
    reply->answer(false, caller.error().text());
    return;
  }
  route(Invoke(this, std::move(call.cmd), std::move(call.args), std::move(*caller), std::move(reply),
               std::move(call.faults)));
}

void App::route(const Invoke& invoke) {
  const auto& command = invoke.command();
  const auto& caller = invoke.caller();
  auto refuse = [&](const base::Report<ShellError>& why) {
    HV_WARN(kBridgeTarget, "command refused", {"command", command}, {"webview", caller.webview_label},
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
    HV_WARN(kBridgeTarget, "unknown command", {"command", command});
    invoke.reject(ShellError(ShellError::Kind::UnknownCommand, command).text());
  } catch (const std::exception& e) {
    HV_ERROR(kBridgeTarget, "command failed", {"command", command}, {"err", e.what()});
    invoke.reject(fmt::format("command {} failed: {}", command, e.what()));
  }
}

Result<void> App::send_to_channel(const std::string& webview, World world, std::uint64_t id, const JsonValue& message) {
  auto text = HV_TRY(message.page_text());
  return eval_channel(webview, world, id, text);
}

Result<void> App::eval_channel(const std::string& webview, World world, std::uint64_t id, std::string_view text) {
  auto script = fmt::format("window.__HV_IPC__ && window.__HV_IPC__.channel({}, {});", id, text);
  return backend_->webview_eval(webview, script, world);
}

}  // namespace shell
