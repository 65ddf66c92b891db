// Real windows under a display (the tests run under xvfb-run).
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <regex>

#include "logging/capture.hpp"
#include "shell/app.hpp"
#include "shell/gtk_backend.hpp"
#include "test_assets.hpp"

namespace {

using nlohmann::json;

// Generous: the machine may be busy; the tests wait for conditions.
guint deadline_seconds() {
  const char* s = std::getenv("HV_GTK_TEST_DEADLINE");
  return s ? guint(std::atoi(s)) : 180;
}

shell::Context context() {
  shell::Context c;
  c.config.product_name = "Shell test";
  c.config.version = "0.0.1";
  c.config.identifier = "org.example.shell-test";
  c.assets = shell_gtk_test::assets();
  shell::ManifestMap m;
  m.emplace("demo", shell::manifest_from_commands({"echo", "report"}));
  m.emplace("core:event", shell::manifest_from_commands({"listen", "unlisten", "emit"}));
  m.emplace("lockdown-lite", shell::manifest_from_commands({"set_clipboard_text"}));
  shell::Grant main;
  main.windows.push_back(*shell::WildcardPattern::compile("main"));
  shell::Grant https;
  https.origin = {shell::GrantOrigin::Kind::Remote, *shell::UrlPattern::compile("https://*")};
  https.webviews.push_back(*shell::WildcardPattern::compile("*"));
  std::vector<shell::Capability> caps = {
      {https, {"lockdown-lite:allow-set-clipboard-text"}},
      {main, {"demo:allow-echo", "demo:allow-report", "core:event:allow-listen", "core:event:allow-unlisten",
              "core:event:allow-emit"}}};
  c.access_authority = shell::AccessAuthority(std::move(m), *shell::resolve_capabilities(m, caps));
  return c;
}

// What the pages reported, and a loop that ends when a test's condition holds.
struct Harness {
  std::mutex mutex;
  std::map<std::string, std::vector<json>> steps;
  std::vector<std::string> own_calls;
  std::function<bool(Harness&)> done;
  bool timed_out = false;
  shell::App* app = nullptr;
  shell::GtkBackend* backend = nullptr;

  bool has(const std::string& step) {
    std::lock_guard lock(mutex);
    return steps.contains(step);
  }
  json first(const std::string& step) {
    std::lock_guard lock(mutex);
    return steps.contains(step) ? steps[step].front() : json();
  }
  void record(const std::string& step, json value) {
    {
      std::lock_guard lock(mutex);
      steps[step].push_back(std::move(value));
    }
    check();
  }
  void check() {
    if (!finished && done && done(*this)) {
      finished = true;
      app->exit(0);
    }
  }
  bool finished = false;
};

shell::Builder builder(Harness& h) {
  shell::Builder b;
  b.plugin({"demo", [&h](const shell::Invoke& invoke) {
              if (invoke.name() == "echo") {
                auto text = invoke.arg<std::string>("text");
                if (!text) return invoke.reject(text.error()), true;
                invoke.resolve(json{{"echo", *text}});
              } else if (invoke.name() == "report") {
                invoke.resolve();
                h.record(*invoke.arg<std::string>("step"), invoke.args().value("value", json()));
              } else {
                return false;
              }
              return true;
            }, nullptr});
  b.plugin({"lockdown-lite", [&h](const shell::Invoke& invoke) {
              invoke.resolve();
              h.record("clipboard", invoke.args().value("text", json()));
              return true;
            }, nullptr});
  b.invoke_handler([&h](const shell::Invoke& invoke) {
    {
      std::lock_guard lock(h.mutex);
      h.own_calls.push_back(invoke.command() + " " + invoke.caller().webview_label);
    }
    invoke.resolve("own-answer");
    h.check();
    return true;
  });
  return b;
}

// Builds the application on a real backend and runs it until `h.done` holds
// or the deadline passes.
void run(Harness& h, shell::Builder& b, std::function<void(shell::App&)> setup) {
  auto backend = shell::GtkBackend::create(&shell_gtk_test::assets());
  ASSERT_TRUE(backend) << backend.error().text();
  h.backend = backend->get();
  auto data = std::filesystem::temp_directory_path() / ("shell-gtk-" + std::to_string(getpid()));
  shell::AppOptions options;
  options.paths.app_data = data;
  options.paths.runtime = data;
  auto app = b.build(context(), std::move(*backend), options);
  ASSERT_TRUE(app) << app.error().text();
  h.app = app->get();
  guint deadline = g_timeout_add_seconds(deadline_seconds(), [](gpointer p) {
    auto* harness = static_cast<Harness*>(p);
    harness->timed_out = true;
    harness->app->exit(1);
    return G_SOURCE_REMOVE;
  }, &h);
  // Some conditions (a log line) come without a report: look at them often,
  // below GTK's own priorities. A look (xwininfo, a screenshot) can outlast
  // the interval; at the default priority the timer would then always be
  // due and starve the loop's resizing and drawing the test waits for.
  guint recheck = g_timeout_add_full(
      G_PRIORITY_LOW, 50,
      [](gpointer p) -> gboolean {
        static_cast<Harness*>(p)->check();
        return G_SOURCE_CONTINUE;
      },
      &h, nullptr);
  auto code = (*app)->backend().run([&] { setup(**app); });
  g_source_remove(recheck);
  if (!h.timed_out) g_source_remove(deadline);
  ASSERT_TRUE(code);
  EXPECT_FALSE(h.timed_out) << "the condition did not hold within the deadline";
  h.app = nullptr;
}

// True when the screenshot shows the test page's background at (x, y).
bool page_colour_at(const std::filesystem::path& png, int x, int y) {
  GdkPixbuf* shot = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!shot) return false;
  bool inside = x < gdk_pixbuf_get_width(shot) && y < gdk_pixbuf_get_height(shot);
  const guchar* p = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) +
                    x * gdk_pixbuf_get_n_channels(shot);
  bool page = inside && p[0] == 0x1d && p[1] == 0x4e && p[2] == 0x89;
  g_object_unref(shot);
  return page;
}

// The window "main" with the test page filling it.
void window_with_page(shell::App& app, const shell::WindowSpec& spec) {
  auto window = app.create_window(spec);
  ASSERT_TRUE(window) << window.error().text();
  shell::WebviewSpec webview;
  webview.label = "main";
  webview.auto_resize = true;
  auto size = window->inner_size();
  ASSERT_TRUE(size);
  ASSERT_TRUE(window->add_child(std::move(webview), {0, 0}, *size));
}

void main_window(shell::App& app) { window_with_page(app, {"main", "Shell test", 800, 600}); }

// The standard output of a command line.
std::string output_of(const std::string& command) {
  gchar* out = nullptr;
  if (!g_spawn_command_line_sync(command.c_str(), &out, nullptr, nullptr, nullptr)) return "";
  std::string text = out ? out : "";
  g_free(out);
  return text;
}

// A window as the window manager shows it, read from outside the program
// with xwininfo and xprop.
struct Outside {
  int x = -1, y = -1, width = 0, height = 0;  // the client area on the screen
  int min_width = 0, min_height = 0;          // the size hints' minimum
  bool fullscreen = false, above = false;     // _NET_WM_STATE
  bool operator==(const Outside&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outside& o) {
  return out << o.width << "x" << o.height << "+" << o.x << "+" << o.y << " min " << o.min_width << "x"
             << o.min_height << (o.fullscreen ? " fullscreen" : "") << (o.above ? " above" : "");
}

int number_after(const std::string& text, const std::string& label) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(label + R"(\s*(-?\d+))")) ? std::stoi(m[1]) : -1;
}

// `which` names the window as both tools take it ("-root", "-name 'T'").
Outside look_from_outside(const std::string& which) {
  Outside o;
  const std::string info = output_of("xwininfo " + which);
  o.x = number_after(info, "Absolute upper-left X:");
  o.y = number_after(info, "Absolute upper-left Y:");
  o.width = number_after(info, "Width:");
  o.height = number_after(info, "Height:");
  const std::string props = output_of("xprop " + which + " _NET_WM_STATE WM_NORMAL_HINTS");
  std::smatch m;
  if (std::regex_search(props, m, std::regex(R"(minimum size: (\d+) by (\d+))"))) {
    o.min_width = std::stoi(m[1]);
    o.min_height = std::stoi(m[2]);
  }
  o.fullscreen = props.find("_NET_WM_STATE_FULLSCREEN") != std::string::npos;
  o.above = props.find("_NET_WM_STATE_ABOVE") != std::string::npos;
  return o;
}

TEST(GtkShell, TheEmbeddedPageLoadsTalksToTheProgramAndHearsItsEvents) {
  Harness h;
  auto b = builder(h);
  h.done = [](Harness& h) {
    if (h.has("listening") && !h.has("event-sent")) {
      h.record("event-sent", nullptr);
      EXPECT_TRUE(h.app->emit("test-event", json{{"n", 1}}));
      EXPECT_TRUE(h.app->emit("unheard-event", 2));
    }
    return h.has("event") && h.has("painted");
  };
  run(h, b, main_window);
  EXPECT_EQ(h.first("loaded"), (json{{"module", true}, {"title", "Shell test page"}}));
  EXPECT_EQ(h.first("echoed"), (json{{"echo", "round trip"}}));
  EXPECT_EQ(h.first("argument-error"), "command echo missing required key text");
  EXPECT_EQ(h.first("event"), (json{{"n", 1}}));
  EXPECT_EQ(h.steps["event"].size(), 1u);
}

TEST(GtkShell, ScreenshotOfTheMainWindow) {
  Harness h;
  auto b = builder(h);
  std::filesystem::path png = std::filesystem::path(HV_SCREENSHOT_DIR) / "main-window.png";
  std::filesystem::create_directories(png.parent_path());
  std::filesystem::remove(png);
  // The window's pixels follow the page's paint a little later: look again
  // until the page's colour is on the screen.
  struct Look {
    Harness* h;
    std::filesystem::path png;
    guint source = 0;
  } look{&h, png};
  h.done = [&look](Harness& h) {
    if (!h.has("painted") || look.source) return false;
    look.source = g_timeout_add_full(
        G_PRIORITY_LOW, 50,
        [](gpointer p) -> gboolean {
          auto* look = static_cast<Look*>(p);
          auto shot = look->h->backend->window_screenshot("main", look->png);
          if (!shot || !page_colour_at(look->png, 700, 300)) return G_SOURCE_CONTINUE;
          look->source = 0;
          look->h->app->exit(0);
          return G_SOURCE_REMOVE;
        },
        &look, nullptr);
    return false;
  };
  run(h, b, main_window);
  if (look.source) g_source_remove(look.source);
  ASSERT_TRUE(std::filesystem::exists(png));
  // The page's background colour fills the window: it was painted.
  EXPECT_TRUE(page_colour_at(png, 700, 300));
  std::cout << "screenshot: " << png << "\n";
}

// The lock of an exam window as the window manager carries it out (the
// tests run under openbox): fullscreen and above while locked, and after
// the unlock the placement, size and minimum size from before.
TEST(GtkShell, ALockedWindowCoversTheScreenAboveTheOthersAndGetsItsPlaceBackWhenUnlocked) {
  constexpr const char* kTitle = "Shell lock test";
  const std::string window_name = std::string("-name '") + kTitle + "'";
  const Outside screen = look_from_outside("-root");
  Harness h;
  auto b = builder(h);
  enum class Step { Shown, Shrunk, Locked, Unlocked } step = Step::Shown;
  Outside seen, before;
  auto lock = [&h](bool locked) {
    auto window = *h.app->window("main");
    EXPECT_TRUE(window.set_closable(!locked) && window.set_maximizable(!locked) && window.set_minimizable(!locked) &&
                window.set_fullscreen(locked) && window.set_always_on_top(locked));
  };
  // Each step waits until the window looks as the one before left it.
  h.done = [&](Harness& h) {
    if (!h.has("painted")) return false;
    seen = look_from_outside(window_name);
    switch (step) {
      case Step::Shown:
        if (seen.width != 1200 || seen.height != 800) return false;
        EXPECT_EQ(seen.min_width, 690);
        EXPECT_EQ(seen.min_height, 640);
        // The minimum is the spec's, not the size the web view asks for.
        EXPECT_TRUE(h.app->window("main")->set_size(700, 650));
        step = Step::Shrunk;
        return false;
      case Step::Shrunk:
        if (seen.width != 700 || seen.height != 650) return false;
        before = seen;
        lock(true);
        step = Step::Locked;
        return false;
      case Step::Locked:
        if (!seen.fullscreen || !seen.above || seen.x != 0 || seen.y != 0 || seen.width != screen.width ||
            seen.height != screen.height)
          return false;
        lock(false);
        step = Step::Unlocked;
        return false;
      case Step::Unlocked:
        return seen == before;
    }
    return false;
  };
  run(h, b, [](shell::App& app) { window_with_page(app, {"main", kTitle, 1200, 800, 690, 640}); });
  EXPECT_FALSE(h.timed_out) << "waiting for step " << int(step) << "; the window is " << seen << ", it was "
                            << before << ", the screen " << screen;
}

TEST(GtkShell, ARemotePageIsRefusedTheProgramsOwnCommands) {
  logging::LogCapture cap;
  Harness h;
  auto b = builder(h);
  h.done = [&cap](Harness& h) {
    bool isolated_called = false;
    {
      std::lock_guard lock(h.mutex);
      isolated_called = !h.own_calls.empty();
    }
    return h.has("clipboard") && isolated_called && !cap->find("bridge message refused").empty();
  };
  run(h, b, [&h](shell::App& app) {
    main_window(app);
    shell::WebviewSpec spec;
    spec.label = "remote";
    spec.external_url = "about:blank";
    // The program's injected script, in the isolated world.
    spec.init_scripts.push_back({"window.__HV_IPC__.invoke('send_info', {msg: 'from the isolated world'});",
                                 shell::World::Isolated});
    ASSERT_TRUE(app.window("main")->add_child(std::move(spec), {0, 100}, {400, 300}));
    const char* page = R"(<html><body>
      <iframe srcdoc="<script>window.webkit.messageHandlers.hvBridge.postMessage(JSON.stringify({id: 1, cmd: 'get_secret'}))</script>"></iframe>
      <script>
        const ipc = window.__HV_IPC__;
        const report = (t) => ipc.invoke('plugin:lockdown-lite|set_clipboard_text', {text: t});
        ipc.invoke('get_secret').then(() => report('own:ran'), (e) => report('own:' + e));
      </script></body></html>)";
    ASSERT_TRUE(h.backend->load_html("remote", page, "https://remote.example.org/exam"));
  });
  if (h.timed_out) {
    for (const auto& e : cap->events()) std::cout << e.target << ": " << e.message << "\n";
    std::cout << "clipboard: " << h.first("clipboard") << ", own calls: " << h.own_calls.size() << "\n";
  }
  EXPECT_EQ(h.first("clipboard"), "own:command get_secret is only available to the program's own pages");
  std::lock_guard lock(h.mutex);
  // The isolated world reached send_info; the page and its subframe reached nothing of the program's own.
  for (const auto& call : h.own_calls) EXPECT_EQ(call, "send_info remote");
}

}  // namespace
