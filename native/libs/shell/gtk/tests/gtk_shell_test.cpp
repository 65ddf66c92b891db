// Real windows under a display (the tests run under xvfb-run).
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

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
  // Some conditions (a log line) come without a report: look at them often.
  guint recheck = g_timeout_add(50, [](gpointer p) -> gboolean {
    static_cast<Harness*>(p)->check();
    return G_SOURCE_CONTINUE;
  }, &h);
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

void main_window(shell::App& app) {
  auto window = app.create_window({"main", "Shell test", 800, 600});
  ASSERT_TRUE(window) << window.error().text();
  shell::WebviewSpec spec;
  spec.label = "main";
  spec.auto_resize = true;
  auto size = window->inner_size();
  ASSERT_TRUE(size);
  ASSERT_TRUE(window->add_child(std::move(spec), {0, 0}, *size));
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
    look.source = g_timeout_add(50, [](gpointer p) -> gboolean {
      auto* look = static_cast<Look*>(p);
      auto shot = look->h->backend->window_screenshot("main", look->png);
      if (!shot || !page_colour_at(look->png, 700, 300)) return G_SOURCE_CONTINUE;
      look->source = 0;
      look->h->app->exit(0);
      return G_SOURCE_REMOVE;
    }, &look);
    return false;
  };
  run(h, b, main_window);
  if (look.source) g_source_remove(look.source);
  ASSERT_TRUE(std::filesystem::exists(png));
  // The page's background colour fills the window: it was painted.
  EXPECT_TRUE(page_colour_at(png, 700, 300));
  std::cout << "screenshot: " << png << "\n";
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
