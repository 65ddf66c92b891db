// Real windows under a display (the tests run under xvfb-run).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "logging/capture.hpp"
#include "runtime/task.hpp"
#include "shell/app.hpp"
#include "shell/gtk_backend.hpp"
#include "test_assets.hpp"

namespace {

using nlohmann::json;

// Generous: the machine may be busy; the tests wait for conditions.
guint deadline_seconds() {
  const char* s = std::getenv("HV_GTK_TEST_DEADLINE");  // NOLINT(concurrency-mt-unsafe): read before the loop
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
  std::vector<shell::Capability> caps = {{https, {"lockdown-lite:allow-set-clipboard-text"}},
                                         {main,
                                          {"demo:allow-echo", "demo:allow-report", "core:event:allow-listen",
                                           "core:event:allow-unlisten", "core:event:allow-emit"}}};
  // Resolved before the manifests move into the authority.
  auto resolved = *shell::resolve_capabilities(m, caps);
  c.access_authority = shell::AccessAuthority(std::move(m), std::move(resolved));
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
  b.plugin({"demo",
            [&h](const shell::Invoke& invoke) {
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
            },
            nullptr});
  b.plugin({"lockdown-lite",
            [&h](const shell::Invoke& invoke) {
              invoke.resolve();
              h.record("clipboard", invoke.args().value("text", json()));
              return true;
            },
            nullptr});
  b.invoke_handler([&h](const shell::Invoke& invoke) {
    {
      std::lock_guard lock(h.mutex);
      h.own_calls.push_back(invoke.command() + " " + invoke.caller().webview_label);
    }
    if (invoke.args().contains("msg")) h.record(invoke.caller().webview_label, invoke.args()["msg"]);
    invoke.resolve("own-answer");
    h.check();
    return true;
  });
  return b;
}

// Builds the application on a real backend and runs it until `h.done` holds
// or the deadline passes; `after_loop` runs once the loop has ended, while
// the application is still there.
void run(Harness& h, shell::Builder& b, std::function<void(shell::App&)> setup,
         std::function<void(shell::App&)> after_loop = nullptr) {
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
  guint deadline = g_timeout_add_seconds(
      deadline_seconds(),
      [](gpointer p) {
        auto* harness = static_cast<Harness*>(p);
        harness->timed_out = true;
        harness->app->exit(1);
        return G_SOURCE_REMOVE;
      },
      &h);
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
  if (after_loop) after_loop(**app);
  ASSERT_TRUE(code);
  EXPECT_FALSE(h.timed_out) << "the condition did not hold within the deadline";
  h.app = nullptr;
}

// True when the screenshot shows the test page's background at (x, y).
bool page_colour_at(const std::filesystem::path& png, int x, int y) {
  GdkPixbuf* shot = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!shot) return false;
  bool inside = x < gdk_pixbuf_get_width(shot) && y < gdk_pixbuf_get_height(shot);
  const guchar* p = gdk_pixbuf_get_pixels(shot) + static_cast<std::ptrdiff_t>(y) * gdk_pixbuf_get_rowstride(shot) +
                    static_cast<std::ptrdiff_t>(x) * gdk_pixbuf_get_n_channels(shot);
  bool page = inside && p[0] == 0x1d && p[1] == 0x4e && p[2] == 0x89;
  g_object_unref(shot);
  return page;
}

// The window "main" with the test page filling it.
void window_with_page(shell::App& app, const shell::WindowSpec& spec) {
  auto window = shell::run_here(app.create_window(spec));
  ASSERT_TRUE(window) << window.error().text();
  shell::WebviewSpec webview;
  webview.label = "main";
  webview.auto_resize = true;
  auto size = shell::run_here(window->inner_size());
  ASSERT_TRUE(size);
  ASSERT_TRUE(shell::run_here(window->add_child(std::move(webview), {0, 0}, *size)));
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
  return out << o.width << "x" << o.height << "+" << o.x << "+" << o.y << " min " << o.min_width << "x" << o.min_height
             << (o.fullscreen ? " fullscreen" : "") << (o.above ? " above" : "");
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

// Waits on the calling thread until `ready` holds; false when it did not
// within the deadline. On the loop's thread it holds the loop meanwhile.
bool wait_until(const std::function<bool()>& ready, std::chrono::seconds limit) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; !ready();
       std::this_thread::sleep_for(std::chrono::milliseconds(1)))
    if (std::chrono::steady_clock::now() > deadline) return false;
  return true;
}

// The answers of window calls made from the runtime, as a command's body
// makes them.
struct Answers {
  std::mutex mutex;
  std::vector<std::string> texts;
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return texts;
  }
  std::size_t size() { return all().size(); }
};

asio::awaitable<void> set_title_from_runtime(shell::Window window, std::string title, std::shared_ptr<Answers> out) {
  auto set = co_await window.set_title(title);
  std::lock_guard lock(out->mutex);
  out->texts.push_back(set ? "ok" : set.error().text());
}

// Two window calls from the runtime (the shell's runtime has two threads);
// true once both wait for the loop, which the caller holds.
bool two_calls_held(Harness& h, const std::shared_ptr<Answers>& answers) {
  for (int i = 0; i < 2; ++i) {
    shell::Window window = h.app->window("main").value();
    std::string title = "held " + std::to_string(i);
    runtime::spawn_detached(h.app->runtime().executor(),
                            set_title_from_runtime(std::move(window), std::move(title), answers));
  }
  return wait_until([&] { return h.backend->window_calls_waiting() == 2; }, std::chrono::seconds(30));
}

asio::awaitable<void> mark(std::shared_ptr<std::atomic<bool>> done) {
  done->store(true);
  co_return;
}

TEST(GtkShell, WindowCallsWaitingForTheLoopLeaveTheRuntimeToOtherCommands) {
  Harness h;
  auto b = builder(h);
  auto answers = std::make_shared<Answers>();
  bool held = false, other_done = false, still_waiting = false;
  h.done = [&](Harness& h) {
    if (!h.has("painted")) return false;
    if (held) return answers->size() == 2;
    // The loop is held in here until the other command has run.
    held = two_calls_held(h, answers);
    if (!held) return true;
    auto other = std::make_shared<std::atomic<bool>>(false);
    runtime::spawn_detached(h.app->runtime().executor(), mark(other));
    other_done = wait_until([&] { return other->load(); }, std::chrono::seconds(30));
    still_waiting = h.backend->window_calls_waiting() == 2 && answers->size() == 0;
    return false;
  };
  run(h, b, main_window);
  ASSERT_TRUE(held) << "the window calls did not reach the loop";
  EXPECT_TRUE(other_done) << "another command did not run while two window calls waited for the loop";
  EXPECT_TRUE(still_waiting);
  EXPECT_EQ(answers->all(), (std::vector<std::string>{"ok", "ok"}));
}

TEST(GtkShell, WindowCallsWaitingWhenTheLoopEndsAreAnsweredThatItIsClosed) {
  Harness h;
  auto b = builder(h);
  auto answers = std::make_shared<Answers>();
  bool held = false;
  h.done = [&](Harness& h) {
    if (!h.has("painted") || held) return false;
    held = two_calls_held(h, answers);
    return true;  // the loop ends with both calls unanswered
  };
  std::vector<std::string> after_end;
  run(h, b, main_window, [&](shell::App& app) {
    wait_until([&] { return answers->size() == 2; }, std::chrono::seconds(30));
    // A call made after the end is answered at once.
    shell::Window window = *app.window("main");
    std::string title = "too late";
    runtime::spawn_detached(app.runtime().executor(),
                            set_title_from_runtime(std::move(window), std::move(title), answers));
    wait_until([&] { return answers->size() == 3; }, std::chrono::seconds(30));
  });
  ASSERT_TRUE(held);
  EXPECT_EQ(answers->all(), std::vector<std::string>(3, "the event loop is closed"));
}

TEST(GtkShell, WindowCallsWaitingWhenTheRuntimeStopsAreDroppedOnceTheLoopRunsThem) {
  Harness h;
  auto b = builder(h);
  auto answers = std::make_shared<Answers>();
  bool held = false;
  h.done = [&](Harness& h) {
    if (!h.has("painted")) return false;
    if (held) return h.backend->window_calls_waiting() == 0;
    held = two_calls_held(h, answers);
    if (!held) return true;
    // Their coroutines stay parked; the loop's answers find no one to resume.
    h.app->runtime().shutdown();
    return false;
  };
  run(h, b, main_window);
  ASSERT_TRUE(held);
  EXPECT_EQ(answers->size(), 0u);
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
  EXPECT_EQ(h.first("loaded"), (json{{"module", true}, {"title", "Shell test page"}, {"history", 1}}));
  EXPECT_EQ(h.first("echoed"), (json{{"echo", "round trip"}}));
  EXPECT_EQ(h.first("argument-error"),
            "invalid args `text` for command `echo`: command echo missing required key text");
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
          auto shot = shell::run_here(look->h->backend->window_screenshot("main", look->png));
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
    for (auto [flag, on] : {std::pair{shell::WindowFlag::Closable, !locked},
                            {shell::WindowFlag::Maximizable, !locked},
                            {shell::WindowFlag::Minimizable, !locked},
                            {shell::WindowFlag::Fullscreen, locked},
                            {shell::WindowFlag::AlwaysOnTop, locked}})
      EXPECT_TRUE(shell::run_here(window.set(flag, on)));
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
        EXPECT_TRUE(shell::run_here(h.app->window("main")->set_size(700, 650)));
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
      case Step::Unlocked: return seen == before;
    }
    return false;
  };
  run(h, b, [](shell::App& app) { window_with_page(app, {"main", kTitle, 1200, 800, 690, 640}); });
  EXPECT_FALSE(h.timed_out) << "waiting for step " << int(step) << "; the window is " << seen << ", it was " << before
                            << ", the screen " << screen;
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
    spec.init_scripts.push_back(
        {"window.__HV_IPC__.invoke('send_info', {msg: 'from the isolated world'});", shell::World::Isolated});
    ASSERT_TRUE(shell::run_here(app.window("main")->add_child(std::move(spec), {0, 100}, {400, 300})));
    const char* page = R"(<html><body>
      <iframe srcdoc="<script>window.webkit.messageHandlers.hvBridge.postMessage(JSON.stringify({id: 1, cmd: 'get_secret'}))</script>"></iframe>
      <script>
        const ipc = window.__HV_IPC__;
        const report = (t) => ipc.invoke('plugin:lockdown-lite|set_clipboard_text', {text: t});
        ipc.invoke('get_secret').then(() => report('own:ran'), (e) => report('own:' + e));
      </script></body></html>)";
    ASSERT_TRUE(shell::run_here(h.backend->load_html("remote", page, "https://remote.example.org/exam")));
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

// A post of a page that may not make its call, or one over the bound, has
// none of its body converted; a page that may call nothing posts nothing.
TEST(GtkShell, ARefusedOrOversizedPostIsNotConvertedAndAPlainPageCannotPost) {
  Harness h;
  auto b = builder(h);
  h.done = [](Harness& h) { return h.has("clipboard") && h.has("plain"); };
  auto child = [](shell::App& app, const std::string& label, std::vector<shell::InitScript> scripts) {
    shell::WebviewSpec spec;
    spec.label = label;
    spec.external_url = "about:blank";
    spec.init_scripts = std::move(scripts);
    ASSERT_TRUE(shell::run_here(app.window("main")->add_child(std::move(spec), {0, 100}, {400, 300})));
  };
  std::uint64_t converted = 0;
  run(
      h, b,
      [&](shell::App& app) {
        main_window(app);
        child(app, "secure", {});
        const char* secure = R"(<html><body><script>
      const ipc = window.__HV_IPC__;
      const outcome = (p) => p.then(() => 'ran', (e) => String(e));
      Promise.all([outcome(ipc.invoke('plugin:lockdown-lite|run_all', {pad: 'x'.repeat(20000000)})),
                   outcome(ipc.invoke('plugin:lockdown-lite|set_clipboard_text', {text: 'y'.repeat(40000000)}))])
        .then((r) => ipc.invoke('plugin:lockdown-lite|set_clipboard_text', {text: JSON.stringify(r)}));
    </script></body></html>)";
        ASSERT_TRUE(shell::run_here(h.backend->load_html("secure", secure, "https://remote.example.org/exam")));
    // The page world writes what it finds into the page; the isolated world reports it.
        child(app, "plain",
              {{"if (location.protocol === 'http:') window.addEventListener('load', () => "
                "window.__HV_IPC__.invoke('send_info', {msg: document.title}));",
                shell::World::Isolated}});
        const char* plain = R"(<html><head><title>unset</title></head><body><script>
      let posted = 'posted';
      try { window.webkit.messageHandlers.hvBridge.postMessage('z'.repeat(10000000)); } catch (e) { posted = 'none'; }
      document.title = typeof window.__HV_IPC__ + ' ' + posted;
    </script></body></html>)";
        ASSERT_TRUE(shell::run_here(h.backend->load_html("plain", plain, "http://plain.example.org/page")));
      },
      [&](shell::App&) { converted = h.backend->post_bytes_converted(); });
  EXPECT_EQ(h.first("plain"), "undefined none");
  auto outcomes = json::parse(h.first("clipboard").get<std::string>());
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0], "Command plugin:lockdown-lite|run_all not allowed by ACL");
  EXPECT_TRUE(std::regex_match(outcomes[1].get<std::string>(),
                               std::regex("invalid message: a message of 40000[0-9]{3} UTF-16 code units is over "
                                          "the bound of 33554432 bytes")))
      << outcomes[1];
  // The heads and the small posts; the 20 and 40 million characters never.
  EXPECT_GT(converted, 0u);
  EXPECT_LT(converted, 1u << 20);
}

}  // namespace
