// The shell's own facilities under "plugin:": events, store, app, deep
// links, windows and OS information. The other facility commands that the
// access table knows answer "command {} is not supported here".
#include <array>
#include <string_view>

#include "shell/app.hpp"
#include "shell/async_command.hpp"
#include "shell/deep_link.hpp"
#include "shell/settings.hpp"
#include "shell/store.hpp"

namespace shell {
namespace {

// The plugin names the shell claims for itself. run_facility leaves any other name unanswered for
// its caller; a name listed here without a handler is answered as not supported.
constexpr std::array<std::string_view, 13> kFacilities = {"app",       "event", "image",   "menu",   "path",
                                                          "resources", "tray",  "webview", "window", "deep-link",
                                                          "os",        "store", "updater"};

// Settles the call from a result: an error rejects, a void success resolves without a value, and
// anything else is converted to JSON.
template <class T>
void answer(const Invoke& invoke, const Result<T>& r) {
  if (!r) return invoke.reject(r.error());
  if constexpr (std::is_void_v<T>) invoke.resolve();
  else invoke.resolve(nlohmann::json(*r));
}

// Like the other command functions here, returns true once the call has been taken on, even if it
// was rejected, and false for an unknown name with nothing answered. The comma in the early
// returns rejects first and then yields true.
bool event_command(const Invoke& invoke, std::string_view name) {
  App& app = invoke.app();
  if (name == "listen") {
    auto event = invoke.arg<std::string>("event");
    if (!event) return invoke.reject(event.error()), true;
    if (!App::valid_event_name(*event))
      return invoke.reject(ShellError(ShellError::Kind::InvalidEventName, *event).text()), true;
    auto handler = invoke.channel("handler");
    if (!handler) return invoke.reject(handler.error()), true;
    // The page gets the listener's id and sends it back as eventId to unlisten.
    invoke.resolve(app.add_page_listener(*event, *handler));
  } else if (name == "unlisten") {
    auto event = invoke.arg<std::string>("event");
    auto id = invoke.arg<std::uint64_t>("eventId");
    if (!event) return invoke.reject(event.error()), true;
    if (!id) return invoke.reject(id.error()), true;
    app.remove_page_listener(*event, *id);
    invoke.resolve();
  } else if (name == "emit" || name == "emit_to") {
    auto event = invoke.arg<std::string>("event");
    if (!event) return invoke.reject(event.error()), true;
    // There are two layers here: whether the argument could be read, and whether it was given.
    // Null is emitted unless both hold.
    auto payload = invoke.optional_arg<nlohmann::json>("payload");
    nlohmann::json value(nullptr);
    if (payload) {
      if (const auto& given = *payload) value = *given;
    }
    // emit needs no target, so it is answered before that argument is read.
    if (name == "emit") return answer(invoke, app.emit(*event, value)), true;
    auto target = invoke.arg<std::string>("target");
    if (!target) return invoke.reject(target.error()), true;
    answer(invoke, app.emit_to(*target, *event, value));
  } else {
    return false;
  }
  return true;
}

bool store_command(const Invoke& invoke, std::string_view name) {
  Store& store = invoke.app().store();
  // The path is read before the name is checked, so a call without one is rejected whatever the
  // command is.
  auto path = invoke.arg<std::string>("path");
  if (!path) return invoke.reject(path.error()), true;
  // Read on demand, since only some of the commands take a key.
  auto key = [&] { return invoke.arg<std::string>("key"); };
  if (name == "load") {
    auto r = store.load(*path);
    if (!r) return invoke.reject(r.error()), true;
    // The path itself is the handle that the page passes to later store commands.
    invoke.resolve(*path);
  } else if (name == "get_store") {
    // Null tells the page that the store is not loaded; this does not load it.
    invoke.resolve(store.is_loaded(*path) ? nlohmann::json(*path) : nlohmann::json(nullptr));
  } else if (name == "set") {
    auto k = key();
    auto value = invoke.arg<nlohmann::json>("value");
    if (!k) return invoke.reject(k.error()), true;
    if (!value) return invoke.reject(value.error()), true;
    answer(invoke, store.set(*path, *k, *value));
  } else if (name == "get" || name == "has" || name == "delete") {
    auto k = key();
    if (!k) return invoke.reject(k.error()), true;
    if (name == "get") answer(invoke, store.get(*path, *k));
    else if (name == "has") answer(invoke, store.has(*path, *k));
    else answer(invoke, store.erase(*path, *k));
  } else if (name == "clear" || name == "reset") {
    answer(invoke, store.clear(*path));
  } else if (name == "keys" || name == "values" || name == "entries" || name == "length") {
    // Each entry is a key and value pair. For a store holding a = 1, keys gives ["a"], values
    // gives [1], entries gives [["a",1]] and length gives 1.
    auto entries = store.entries(*path);
    if (!entries) return invoke.reject(entries.error()), true;
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : *entries) {
      if (name == "keys") out.push_back(e[0]);
      else if (name == "values") out.push_back(e[1]);
      else out.push_back(e);
    }
    invoke.resolve(name == "length" ? nlohmann::json(entries->size()) : out);
  } else if (name == "save") {
    answer(invoke, store.save(*path));
  } else if (name == "reload") {
    answer(invoke, store.reload(*path));
  } else {
    return false;
  }
  return true;
}

// These answers come straight from the context and the settings, so no arguments are read and no
// call can be rejected here.
bool app_command(const Invoke& invoke, std::string_view name) {
  const Context& c = invoke.app().context();
  if (name == "version") invoke.resolve(c.config.version);
  else if (name == "name") invoke.resolve(c.config.product_name);
  else if (name == "identifier") invoke.resolve(c.config.identifier);
  else if (name == "bundle_type") invoke.resolve(nullptr);
  else if (name == std::string(settings::kShellName) + "_version") invoke.resolve(settings::kShellVersion);
  else return false;
  return true;
}

// A window command's operation, its arguments read.
struct WindowOp {
  std::string name;
  // When set, this decides the operation together with `on`, and the name is not looked at.
  std::optional<WindowFlag> flag;
  bool on = false;
  // Filled only for set_title.
  std::string title;
};

// The counterpart of `answer` for coroutines: it returns the outcome instead of settling the call,
// with null standing for a void success.
template <class T>
std::expected<JsonValue, std::string> answer_of(const Result<T>& r) {
  if (!r) return std::unexpected(r.error().text());
  if constexpr (std::is_void_v<T>) return JsonValue(nullptr);
  else return JsonValue(*r);
}

// Runs on the shell's runtime: the window calls wait for the event loop
// without holding a thread.
CommandBody run_window_op(Window window, WindowOp op) {
  // The window and the operation are taken by value so that they live in the coroutine's frame
  // while it is suspended.
  if (op.flag) {
    auto set = co_await window.set(*op.flag, op.on);
    co_return answer_of(set);
  }
  if (op.name == "set_title") {
    auto set = co_await window.set_title(op.title);
    co_return answer_of(set);
  }
  if (op.name == "inner_size") {
    auto size = co_await window.inner_size();
    if (!size) co_return std::unexpected(size.error().text());
    co_return JsonValue(nlohmann::json{{"width", size->width}, {"height", size->height}});
  }
  if (op.name == "scale_factor") {
    auto factor = co_await window.scale_factor();
    co_return answer_of(factor);
  }
  // No name test is needed: window_command lets only "close" get this far.
  auto closed = co_await window.close();
  co_return answer_of(closed);
}

bool window_command(const Invoke& invoke, std::string_view name) {
  static constexpr std::pair<std::string_view, WindowFlag> kFlags[] = {
      {"set_closable", WindowFlag::Closable},         {"set_maximizable", WindowFlag::Maximizable},
      {"set_minimizable", WindowFlag::Minimizable},   {"set_fullscreen", WindowFlag::Fullscreen},
      {"set_always_on_top", WindowFlag::AlwaysOnTop}, {"set_resizable", WindowFlag::Resizable},
      {"set_decorations", WindowFlag::Decorations}};
  static constexpr std::string_view kOthers[] = {"set_title", "inner_size", "scale_factor", "close"};
  // Without a label the command applies to the window of the calling page. A label of the wrong
  // type is rejected, not ignored.
  auto label = invoke.optional_arg<std::string>("label");
  if (!label) return invoke.reject(label.error()), true;
  auto window = invoke.app().window(label->value_or(invoke.caller().window_label));
  // The window is looked up before the command name is checked, so an unknown command for a
  // missing window reports the window.
  if (!window) return invoke.reject(ShellError(ShellError::Kind::WindowNotFound, label->value_or("")).text()), true;
  WindowOp op{std::string(name)};
  for (auto [command, flag] : kFlags)
    if (name == command) op.flag = flag;
  // Anything in neither table is refused here, before an operation starts. A new command without a
  // flag needs an entry in kOthers and a branch in run_window_op.
  if (!op.flag && std::find(std::begin(kOthers), std::end(kOthers), name) == std::end(kOthers)) return false;
  if (op.flag) {
    auto value = invoke.arg<bool>("value");
    if (!value) return invoke.reject(value.error()), true;
    op.on = *value;
  } else if (name == "set_title") {
    auto value = invoke.arg<std::string>("value");
    if (!value) return invoke.reject(value.error()), true;
    op.title = *value;
  }
  // The arguments have been read by now, so the coroutine needs only the operation. True means the
  // call was accepted; its answer follows when the coroutine ends.
  run_async_command(invoke, run_window_op(std::move(*window), std::move(op)), "window command");
  return true;
}

}  // namespace

// Returns false only for a plugin name outside kFacilities, and then leaves the call unsettled. In
// all other cases the call is answered here or handed to a coroutine that answers it.
bool App::run_facility(const Invoke& invoke) {
  auto facility = invoke.plugin();
  auto name = invoke.name();
  if (std::find(kFacilities.begin(), kFacilities.end(), facility) == kFacilities.end()) return false;
  bool done = false;
  if (facility == "event") done = event_command(invoke, name);
  else if (facility == "store") done = store_command(invoke, name);
  else if (facility == "app") done = app_command(invoke, name);
  else if (facility == "window") done = window_command(invoke, name);
  else if (facility == "os") {
    // The name is passed on unchecked, so an os command does not reach the not supported answer
    // below.
    invoke.resolve(os_info(std::string(name)));
    done = true;
  } else if (facility == "deep-link" && name == "get_current") {
    // Null means that no links have been stored yet.
    auto links = deep_links_->current();
    invoke.resolve(links ? nlohmann::json(*links) : nlohmann::json(nullptr));
    done = true;
  }
  if (!done) invoke.reject(ShellError(ShellError::Kind::NotSupported, invoke.command()).text());
  return true;
}

}  // namespace shell
