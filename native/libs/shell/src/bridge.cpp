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
// Tokens kept per web view for documents still to come, and for the one
// shown: the newest made before it was shown (a frame's navigation makes
// scripts too, and no document holds those).
constexpr std::size_t kKeptDocuments = 4;

// What the isolated world of the injected scripts may call.
bool isolated_may_call(std::string_view command) {
  return command == "send_info" || command == "plugin:lockdown-lite|set_clipboard_text";
}
}  // namespace

BridgeScripts App::new_document(const std::string& webview) {
  Tokens t{0, random_token(), random_token()};
  BridgeScripts scripts{bridge_script(settings::kPageHandler, t.page),
                        bridge_script(settings::kIsolatedHandler, t.isolated)};
  std::lock_guard lock(mutex_);
  t.document = scripts.document = next_document_++;
  auto& coming = tokens_[webview].coming;
  coming.push_back(std::move(t));
  if (coming.size() > kKeptDocuments) coming.erase(coming.begin());
  return scripts;
}

// A token counts only for the document it went to: the tokens of earlier
// documents end here, before the shown one can post, so a late post of a
// page that is gone is never taken for the page shown.
void App::document_shown(const std::string& webview, std::uint64_t first_document) {
  std::lock_guard lock(mutex_);
  auto& view = tokens_[webview];
  view.shown.clear();
  for (auto& t : view.coming)
    if (t.document >= first_document) view.shown.push_back(std::move(t));
  view.coming.clear();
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

bool App::live_token(const std::string& webview, World world, std::string_view token) const {
  std::lock_guard lock(mutex_);
  auto it = tokens_.find(webview);
  if (it == tokens_.end()) return false;
  for (const auto& t : it->second.shown)
    if ((world == World::Page ? t.page : t.isolated) == token) return true;
  return false;
}

bool App::page_world_open(const std::string& url) const {
  Caller caller;
  caller.url = url;
  caller.local = is_local_url(url);
  return caller.local || context_.access_authority.grants_origin(caller);
}

void App::on_message(const std::string& webview, World world, const std::string& url, const PagePost& post) {
  // A message without the document's token may come from a subframe; it is
  // not answered, since the answer would reach the top frame's own calls.
  auto head = read_page_head(post.head ? post.head(kPageHeadBytes) : std::string());
  if (!head || !live_token(webview, world, head->token)) {
    HV_WARN(kBridgeTarget, "bridge message refused", {"webview", webview}, {"err", "no valid token"});
    return;
  }
  // A call id whose digits reach the head's end is read from the whole
  // message, within the bound (a longer one has no id to answer).
  std::optional<std::string> whole;
  if (head->id_cut && post.length <= kMaxPageMessageBytes && post.text) {
    whole = post.text();
    head = read_page_head(*whole, whole->size());
    if (!head) return;  // the same token, so never
  }
  if (!head->id) {
    HV_WARN(kBridgeTarget, "invalid bridge message", {"webview", webview}, {"err", "no call id"});
    return;
  }
  const std::uint64_t call_id = *head->id;
  auto reply = std::make_shared<Reply>([this, webview, world, call_id](bool ok, const std::string& value) {
    auto script = fmt::format("window.__HV_IPC__ && window.__HV_IPC__.answer({}, {}, {});", call_id, ok, value);
    if (auto r = backend_->webview_eval(webview, script, world); !r)
      HV_WARN(kBridgeTarget, "failed to answer a command", {"webview", webview}, {"err", r.error()});
  });
  auto refuse_message = [&](const std::string& why) {
    auto text = ShellError(ShellError::Kind::InvalidMessage, why).text();
    HV_WARN(kBridgeTarget, "invalid bridge message", {"webview", webview}, {"err", text});
    reply->answer(false, text);
  };
  // The bridge script writes the command name third; one that does not end
  // within the head is none.
  if (!head->cmd) return refuse_message("no command name");
  auto caller = caller_of(webview, world, url);
  if (!caller) return reply->answer(false, caller.error().text());
  // Judged from the head: a refused call costs nothing in proportion to its size.
  if (auto admitted = admit(*head->cmd, *caller); !admitted) {
    HV_WARN(kBridgeTarget, "command refused", {"command", *head->cmd}, {"webview", webview}, {"url", url},
            {"err", admitted.error()});
    return reply->answer(false, admitted.error().text());
  }
  if (post.length > kMaxPageMessageBytes)
    return refuse_message(
        fmt::format("a message of {} {} is over the bound of {} bytes", post.length, post.units, kMaxPageMessageBytes));
  std::string body = whole ? std::move(*whole) : post.text ? post.text() : std::string();
  if (body.size() > kMaxPageMessageBytes)
    return refuse_message(
        fmt::format("a message of {} bytes is over the bound of {} bytes", body.size(), kMaxPageMessageBytes));
  backend_->read_apart([this, body = std::move(body), reply = std::move(reply), caller = std::move(*caller)]() mutable {
    auto message = std::make_shared<PageMessage>(read_page_body(body));
    std::string().swap(body);
    return std::function<void()>([this, message, reply = std::move(reply), caller = std::move(caller)]() mutable {
      if (const auto* drop = std::get_if<PageDrop>(message.get())) {
        HV_WARN(kBridgeTarget, "invalid bridge message", {"webview", caller.webview_label}, {"err", drop->why});
        return;
      }
      if (const auto* refusal = std::get_if<PageRefusal>(message.get())) {
        HV_WARN(kBridgeTarget, "invalid bridge message", {"webview", caller.webview_label}, {"err", refusal->text});
        return reply->answer(false, refusal->text);
      }
      auto& call = std::get<PageCall>(*message);
      route(Invoke(this, std::move(call.cmd), std::move(call.args), std::move(caller), std::move(reply),
                   std::move(call.faults)));
    });
  });
}

Result<void> App::admit(const std::string& command, const Caller& caller) const {
  if (caller.world == World::Isolated && !isolated_may_call(command))
    return fail(ShellError::Kind::Refused, fmt::format("command {} is not available to injected scripts", command));
  bool plugin = command.starts_with(kPluginPrefix);
  bool own_page = caller.webview_label == kMainLabel && caller.local && caller.world == World::Page;
  if (!plugin && !own_page && caller.world != World::Isolated)
    return fail(ShellError::Kind::Refused,
                fmt::format("command {} is only available to the program's own pages", command));
  return context_.access_authority.check(command, caller);
}

void App::route(const Invoke& invoke) {
  const auto& command = invoke.command();
  const auto& caller = invoke.caller();
  if (auto allowed = admit(command, caller); !allowed) {
    HV_WARN(kBridgeTarget, "command refused", {"command", command}, {"webview", caller.webview_label},
            {"url", caller.url}, {"err", allowed.error()});
    return invoke.reject(allowed.error());
  }
  bool plugin = command.starts_with(kPluginPrefix);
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
