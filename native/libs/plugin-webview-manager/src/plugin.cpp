// Registration: the plugin's setup and its command handler.
#include <array>

#include "plugin_webview_manager/manager.hpp"
#include "runtime/task.hpp"

namespace plugin_webview_manager {
namespace {

// A name that is not listed is declined by the handler. A name added here also needs a branch in
// read_call, since whatever matches none there ends up as refresh.
constexpr std::array<std::string_view, 11> kCommands = {
    "open_webview", "show_webview",  "hide_webview",  "hide_all_webviews", "close_webview", "close_all_webviews",
    "update_ratio", "navigate_home", "navigate_back", "navigate_forward",  "refresh"};

// Its coroutine refers to the lambda's captures: the body is kept until it ends.
using Body = std::function<asio::awaitable<Result<void>>(WebviewManager&)>;

// The arguments of a call, read in the command's order, as its body; the
// shell's argument error when one does not read.
shell::Result<Body> read_call(const shell::Invoke& call) {
  std::string_view name = call.name();
  if (name == "open_webview") {
    auto channel = HV_TRY(call.channel("onEvent"));
    auto config = HV_TRY(call.arg_with<WebviewConfig>("config", read_webview_config));
    return Body([channel, config](WebviewManager& m) { return m.open_webview(config, channel); });
  }
  // These two take no arguments and must be handled before the label is read, or they would be
  // rejected for lacking one.
  if (name == "hide_all_webviews") return Body([](WebviewManager& m) { return m.hide_all_webviews(); });
  if (name == "close_all_webviews") return Body([](WebviewManager& m) { return m.close_all_webviews(); });
  auto label = HV_TRY(call.arg<std::string>("label"));
  if (name == "show_webview") {
    auto top = HV_TRY(call.optional_arg<std::uint32_t>("top"));
    auto ratio = HV_TRY(call.optional_arg<float>("ratio"));
    return Body([label, top, ratio](WebviewManager& m) { return m.show_webview(label, top, ratio); });
  }
  if (name == "update_ratio") {
    auto ratio = HV_TRY(call.arg<float>("ratio"));
    return Body([label, ratio](WebviewManager& m) { return m.update_ratio(label, ratio); });
  }
  if (name == "navigate_home") {
    auto url = HV_TRY(call.arg<std::string>("url"));
    return Body([label, url](WebviewManager& m) { return m.navigate_home(label, url); });
  }
  using Op = asio::awaitable<Result<void>> (WebviewManager::*)(const std::string&);
  // Picks among the commands that take nothing but a label. The last arm needs no test because the
  // handler has already checked the name against kCommands.
  Op op = name == "hide_webview"       ? &WebviewManager::hide_webview
          : name == "close_webview"    ? &WebviewManager::close_webview
          : name == "navigate_back"    ? &WebviewManager::navigate_back
          : name == "navigate_forward" ? &WebviewManager::navigate_forward
                                       : &WebviewManager::refresh;
  return Body([label, op](WebviewManager& m) { return (m.*op)(label); });
}

// Both parameters are taken by value so that they live in the coroutine's frame; the handler
// returns long before a command that awaits has finished. The call is answered once, by resolve or
// by reject with the error's text.
asio::awaitable<void> run_body(Body body, shell::Invoke call) {
  auto manager = call.app().state<WebviewManager>();
  auto result = co_await body(*manager);
  if (result) call.resolve();
  else call.reject(result.error().current().text());
}

// False means the command is not one of this plugin's. True means the call is taken, including
// when its arguments do not read and it is rejected on the spot.
bool webview_invoke_handler(const shell::Invoke& call) {
  if (std::find(kCommands.begin(), kCommands.end(), call.name()) == kCommands.end()) return false;
  auto body = read_call(call);
  if (!body) {
    call.reject(body.error());
    return true;
  }
  // Runs detached, so the handler does not wait for the command; run_body delivers the answer
  // later.
  runtime::spawn_detached(call.app().runtime().executor(), run_body(std::move(*body), call));
  return true;
}

// Registers the one manager with the app, where run_body looks it up for each call.
shell::Result<void> webview_manager_setup(shell::App& app) {
  return app.manage<WebviewManager>(std::make_shared<WebviewManager>(app));
}

}  // namespace

shell::Plugin webview_manager_plugin() { return {"webview-manager", webview_invoke_handler, webview_manager_setup}; }

}  // namespace plugin_webview_manager
