/*
 * Drives a shell app on a headless backend and checks what the program and its pages see of it:
 * building and setup, windows and child web views, events, the store and deep links. A test plays
 * the page with backend->invoke and reads the reply with backend->answer under the same web view
 * label and call id, while calls on the app or its handles return results whose error texts are
 * compared. The backend also records calls and channel messages and can be told to fail, which
 * must be done before the call meant to fail.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "logging/capture.hpp"
#include "shell/deep_link.hpp"
#include "shell/store.hpp"
#include "test_app.hpp"

namespace {

using shell::World;
using shell_test::make_app;

// A type of its own, because managed state is looked up by type: two Counters clash whatever their
// values are.
struct Counter {
  int value = 0;
};

TEST(Builder, PluginsSetUpInOrderBeforeTheSetupHook) {
  std::vector<std::string> order;
  shell::Builder b;
  // The null member is the command handler, as these plugins only set up. name is captured by
  // value because the loop variable is gone when the lambda runs; order is captured by reference
  // and has to outlive the build.
  for (const char* name : {"first", "second", "third"})
    b.plugin({name, nullptr, [&order, name](shell::App&) -> shell::Result<void> {
                order.push_back(name);
                return {};
              }});
  b.setup([&order](shell::App&) -> shell::Result<void> {
    order.push_back("setup");
    return {};
  });
  auto t = make_app(b);
  // Building ran the three plugin setups but not the hook, which waits for run_setup. A hook run
  // during the build would show up here as a fourth entry.
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
  ASSERT_TRUE(b.run_setup(*t.app));
  EXPECT_EQ(order.back(), "setup");
}

TEST(Builder, AFailingPluginSetupStopsTheBuildWithItsName) {
  shell::Builder b;
  b.plugin({"broken", nullptr, [](shell::App&) -> shell::Result<void> {
              return shell::fail(shell::ShellError::Kind::Backend, "no clipboard");
            }});
  // Built directly and not through make_app, because the failed result itself is examined. Its
  // text puts the plugin's name before the error the setup returned.
  auto app = b.build(shell_test::test_context(), std::make_unique<shell::HeadlessBackend>(), {});
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().text(), "plugin broken failed to set up: no clipboard");
}

TEST(Builder, ASecondValueOfOneTypeIsRefused) {
  shell::Builder b;
  b.manage(std::make_shared<Counter>(Counter{1}));
  auto t = make_app(b);
  EXPECT_EQ(t.app->state<Counter>()->value, 1);
  // The second value is refused, not swapped in, so the Counter holding 1 must still be the one
  // found afterwards.
  auto again = t.app->manage(std::make_shared<Counter>(Counter{2}));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().text().starts_with("state already managed: "));
  EXPECT_EQ(t.app->state<Counter>()->value, 1);
  // Asking for a type that was not managed gives a null pointer, so a caller has to test it before
  // use.
  EXPECT_EQ(t.app->state<std::string>(), nullptr);

  // The builder still holds Counter 1 after make_app, so this makes two of one type. manage on the
  // builder does not report the clash; it comes out as a failed build.
  b.manage(std::make_shared<Counter>(Counter{3}));
  EXPECT_FALSE(b.build(shell_test::test_context(), std::make_unique<shell::HeadlessBackend>(), {}));
}

TEST(Builder, RunCallsTheSetupHookInsideTheLoopAndReturnsTheExitCode) {
  shell::Builder b;
  // The code given to exit inside the hook is the one run returns: 3 in, 3 out.
  b.setup([](shell::App& app) -> shell::Result<void> {
    app.exit(3);
    return {};
  });
  auto code = b.run(shell_test::test_context(), std::make_unique<shell::HeadlessBackend>(),
                    {{"demo"}, {shell_test::temp_folder("run"), {}, {}, {}, {}, shell_test::temp_folder("run-rt")}});
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 3);

  shell::Builder failing;
  failing.setup([](shell::App&) -> shell::Result<void> {
    return shell::fail(shell::ShellError::Kind::Backend, "no main window");
  });
  // A failing hook ends run with the hook's own text unchanged, unlike a plugin's setup, whose
  // text gets the plugin's name in front.
  auto failed = failing.run(shell_test::test_context(), std::make_unique<shell::HeadlessBackend>(), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "no main window");
}

TEST(Windows, SettersReadsAndTheirFailures) {
  auto t = make_app();
  auto main = *t.app->window("main");
  // Set on the backend and not through the window, so the reads below show that the handle asks
  // the backend. Sizes are in physical pixels: a scale factor of 1.5 leaves 1800 x 1200 as it is.
  t.backend->set_inner_size("main", {1800, 1200});
  t.backend->set_scale_factor("main", 1.5);
  EXPECT_EQ(*shell::run_here(main.inner_size()), (shell::PhysicalSize{1800, 1200}));
  EXPECT_EQ(*shell::run_here(main.scale_factor()), 1.5);
  ASSERT_TRUE(shell::run_here(main.set_closable(false)));
  ASSERT_TRUE(shell::run_here(main.set_fullscreen(true)));
  // The backend records name, label, flag and value in call order, which shows that both setters
  // go through one backend call and differ only in the flag.
  EXPECT_EQ(t.backend->calls_of("set_window_flag"),
            (std::vector<std::string>{"set_window_flag main Closable false", "set_window_flag main Fullscreen true"}));
  // The count of 1 lets a single call fail: the same setter fails once and then succeeds, so a
  // failure does not spoil the handle.
  t.backend->fail("set_window_flag", "the event loop is closed", 1);
  auto r = shell::run_here(main.set_always_on_top(true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the event loop is closed");
  EXPECT_TRUE(shell::run_here(main.set_always_on_top(true)));
  t.backend->fail("inner_size", "no size");
  t.backend->fail("scale_factor", "no scale");
  EXPECT_EQ(shell::run_here(main.inner_size()).error().text(), "no size");
  EXPECT_EQ(shell::run_here(main.scale_factor()).error().text(), "no scale");
  EXPECT_FALSE(t.app->window("second"));
  // A handle can be made for a label without a window. The label is looked up when a call is made,
  // so the error comes from set_closable and not from the constructor.
  shell::Window second(t.app.get(), "second");
  EXPECT_EQ(shell::run_here(second.set_closable(true)).error().text(), "window not found: second");
}

TEST(Windows, ChildWebViewsAndTheirCalls) {
  auto t = make_app();
  shell::WebviewSpec spec;
  spec.label = "tool";
  spec.external_url = "https://tools.example.org/";
  bool refused = false;
  // Returning true lets the navigation go on. The assignment also notes the verdict: a URL
  // containing "other" sets refused to true and makes the callback return false.
  spec.on_navigation = [&](const shell::NavigationRequest& r) {
    return !(refused = r.url.find("other") != std::string::npos);
  };
  spec.on_download = [](const std::string&) { return false; };
  std::vector<shell::PageLoadKind> loads;
  spec.on_page_load = [&](const shell::PageLoadEvent& e) { loads.push_back(e.kind); };
  ASSERT_TRUE(shell::run_here(t.app->window("main").value().add_child(std::move(spec), {0, 60}, {900, 1140})));
  auto tool = *t.app->webview("tool");
  EXPECT_EQ(tool.window_label(), "main");
  EXPECT_TRUE(shell::run_here(tool.set_position({0, 80})));
  EXPECT_TRUE(shell::run_here(tool.set_size({100, 200})));
  EXPECT_EQ(*t.backend->position("tool"), (shell::PhysicalPosition{0, 80}));
  // False is the callback's own verdict handed back by the backend, here for the navigation and
  // below for the download.
  EXPECT_FALSE(t.backend->navigate_request("tool", {"https://other.example.org/"}));
  EXPECT_TRUE(refused);
  EXPECT_FALSE(t.backend->download_request("tool", "https://tools.example.org/file.pdf"));
  t.backend->page_load("tool", shell::PageLoadKind::Started, "https://tools.example.org/a");
  t.backend->page_load("tool", shell::PageLoadKind::Finished, "https://tools.example.org/a");
  EXPECT_EQ(loads, (std::vector<shell::PageLoadKind>{shell::PageLoadKind::Started, shell::PageLoadKind::Finished}));
  // The URL read back is that of the last page load, no longer the external_url the spec started
  // with.
  EXPECT_EQ(*shell::run_here(tool.url()), "https://tools.example.org/a");
  shell::WebviewSpec duplicate;
  duplicate.label = "tool";
  // A label in use is refused even with another position and size, since the label is how later
  // calls find the web view.
  EXPECT_FALSE(shell::run_here(t.app->window("main").value().add_child(duplicate, {0, 0}, {1, 1})));
  // Read before close, because afterwards the backend has no spec under this label.
  auto held = t.backend->spec("tool");
  ASSERT_TRUE(held);
  ASSERT_TRUE(shell::run_here(tool.close()));
  EXPECT_FALSE(t.app->webview("tool"));
  EXPECT_FALSE(t.backend->spec("tool"));
  // A spec once read stays as it was when the label is closed and made anew.
  shell::WebviewSpec again;
  again.label = "tool";
  again.external_url = "https://second.example.org/";
  // Added on the backend directly, past the app. The backend then has a "tool" again but the app
  // does not, so hide on the old handle still finds nothing.
  ASSERT_TRUE(shell::run_here(t.backend->add_webview("main", again, {0, 0}, {1, 1})));
  EXPECT_EQ(held->external_url, "https://tools.example.org/");
  EXPECT_TRUE(held->on_download);
  EXPECT_EQ(shell::run_here(tool.hide()).error().text(), "webview not found: tool");
}

TEST(Events, OnlyListeningPagesGetAnEvent) {
  auto t = make_app();
  shell::WebviewSpec spec;
  spec.label = "second";
  ASSERT_TRUE(shell::run_here(t.app->window("main").value().add_child(spec, {0, 0}, {10, 10})));
  // Channel 9 is where this page wants its messages. The answer's value is the event id, which
  // comes back in each message and is needed to unlisten.
  t.backend->invoke("main", 1, "plugin:event|listen",
                    {{"event", "lockdown_started"}, {"handler", {{"__channel__", 9}}}});
  auto listen = t.backend->answer("main", 1);
  ASSERT_TRUE(listen && listen->ok);
  std::vector<nlohmann::json> own;
  // The program's own listener gets the bare payload, not the object with event, id and payload
  // that a page receives.
  t.app->listen("lockdown_started", [&](const nlohmann::json& p) { own.push_back(p); });
  ASSERT_TRUE(t.app->emit("lockdown_started", nullptr));
  // Emitting an event nobody listens to succeeds, and must add neither a channel message nor an
  // entry in own.
  ASSERT_TRUE(t.app->emit("other_event", 1));
  auto messages = t.backend->channel_messages("main");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].channel, 9u);
  EXPECT_EQ(messages[0].message,
            (nlohmann::json{{"event", "lockdown_started"}, {"id", listen->value}, {"payload", nullptr}}));
  EXPECT_TRUE(t.backend->channel_messages("second").empty());
  EXPECT_EQ(own.size(), 1u);
  // emit_to reaches only its target.
  ASSERT_TRUE(t.app->emit_to("second", "lockdown_started", 2));
  EXPECT_EQ(t.backend->channel_messages("main").size(), 1u);
  // Unlistened: nothing more arrives.
  t.backend->invoke("main", 2, "plugin:event|unlisten", {{"event", "lockdown_started"}, {"eventId", listen->value}});
  ASSERT_TRUE(t.app->emit("lockdown_started", nullptr));
  EXPECT_EQ(t.backend->channel_messages("main").size(), 1u);
}

TEST(Events, NamesAreCheckedAndDeliveryCanFail) {
  auto t = make_app();
  // The space makes this name invalid, while the colon, slashes and hyphens of the name on the
  // next line are accepted.
  EXPECT_EQ(t.app->emit("bad name", nullptr).error().text(), "invalid event name: bad name");
  EXPECT_TRUE(t.app->emit("deep-link://new-url", nullptr));
  // The page has to listen first: without a listener there is nothing to deliver, and the failure
  // set below would not be met.
  t.backend->invoke("main", 1, "plugin:event|listen", {{"event", "abort"}, {"handler", {{"__channel__", 1}}}});
  t.backend->fail("webview_eval", "the web view is gone");
  EXPECT_EQ(t.app->emit("abort", "why").error().text(), "the web view is gone");
  // The failure was set without a count, so it is lifted before the calls that follow.
  t.backend->clear_failures();
  t.backend->invoke("main", 2, "plugin:event|listen", {{"event", "a b"}, {"handler", {{"__channel__", 2}}}});
  EXPECT_EQ(t.backend->answer("main", 2)->value, "invalid event name: a b");
  t.backend->invoke("main", 3, "plugin:event|listen", {{"event", "abort"}, {"handler", 5}});
  EXPECT_EQ(t.backend->answer("main", 3)->value,
            "invalid args `handler` for command `listen`: invalid type: integer `5`, expected a channel");
}

TEST(Events, APageCanEmitToTheProgram) {
  auto t = make_app();
  nlohmann::json got;
  t.app->listen("exam-web/ready", [&](const nlohmann::json& p) { got = p; });
  // got is read without waiting, so the listener has to run before invoke returns.
  t.backend->invoke("main", 1, "plugin:event|emit", {{"event", "exam-web/ready"}, {"payload", {{"ok", true}}}});
  EXPECT_TRUE(t.backend->answer("main", 1)->ok);
  EXPECT_EQ(got, (nlohmann::json{{"ok", true}}));
}

TEST(Facilities, WindowSettersThroughTheBridge) {
  auto t = make_app();
  t.backend->invoke("main", 1, "plugin:window|set_fullscreen", {{"value", true}});
  t.backend->invoke("main", 2, "plugin:window|inner_size", {});
  // Both run on the runtime: wait for the answers, however long it takes.
  for (std::uint64_t id : {1, 2})
    while (!t.backend->answer("main", id)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(t.backend->answer("main", 1)->ok);
  // Read only after call 1 has its answer; the setter runs on the runtime, and an earlier look
  // could still see the old flag.
  EXPECT_EQ(t.backend->flag("main", shell::WindowFlag::Fullscreen), true);
  EXPECT_EQ(t.backend->answer("main", 2)->value, (nlohmann::json{{"width", 1200}, {"height", 800}}));
}

TEST(Store, SetSaveReloadAndRefusedPaths) {
  auto t = make_app();
  t.backend->invoke("main", 1, "plugin:store|set", {{"path", "settings.json"}, {"key", "region"}, {"value", "EU"}});
  t.backend->invoke("main", 2, "plugin:store|save", {{"path", "settings.json"}});
  ASSERT_TRUE(t.backend->answer("main", 2)->ok);
  std::ifstream saved(t.data / "data" / "settings.json");
  EXPECT_EQ(nlohmann::json::parse(saved)["region"], "EU");

  // A second store on the same folder has no values in memory yet, so "EU" has to come from the
  // saved file.
  shell::Store other(t.data / "data");
  EXPECT_EQ(*other.get("settings.json", "region"), "EU");
  // A missing key is a successful result holding JSON null, not an error.
  EXPECT_EQ(*other.get("settings.json", "missing"), nullptr);
  // Store paths are meant relative to the data folder: one that climbs out with ".." is refused,
  // and so is the absolute path below.
  t.backend->invoke("main", 3, "plugin:store|get", {{"path", "../outside.json"}, {"key", "x"}});
  EXPECT_EQ(t.backend->answer("main", 3)->value, "store error: invalid store path: ../outside.json");
  EXPECT_FALSE(other.save("/etc/passwd"));
  // A file that is not a JSON object is an error, not an empty store.
  std::ofstream(t.data / "data" / "broken.json") << "[1,2";
  EXPECT_FALSE(other.get("broken.json", "x"));
}

TEST(Facilities, UnsupportedFacilityCommandsAnswerAFixedText) {
  auto t = make_app();
  t.backend->invoke("main", 1, "plugin:store|set", {{"key", "x"}});
  EXPECT_EQ(t.backend->answer("main", 1)->value,
            "invalid args `path` for command `set`: command set missing required key path");
}

TEST(DeepLinks, ArgumentsOfTheConfiguredSchemes) {
  auto t = make_app();
  const auto& links = t.app->deep_links();
  // "demo" has no scheme and https is not a configured one. "DM:open" shows that a link needs no
  // slashes and is returned as written, and "demox" that the whole scheme is compared, not just
  // its beginning.
  EXPECT_EQ(links.links_in({"demo", "demo://exam/4", "--flag", "https://x.org", "DM:open", "demox://no"}),
            (std::vector<std::string>{"demo://exam/4", "DM:open"}));
  EXPECT_FALSE(links.current());
  nlohmann::json announced;
  t.app->listen(std::string(shell::kDeepLinkEvent), [&](const nlohmann::json& p) { announced = p; });
  // Arguments without a link return false, announce nothing and leave current() empty; the next
  // call holds one, so it returns true and reaches the listener.
  EXPECT_FALSE(t.app->open_deep_links({"demo", "--x"}));
  EXPECT_TRUE(t.app->open_deep_links({"demo", "demo://exam/4"}));
  EXPECT_EQ(announced, nlohmann::json::array({"demo://exam/4"}));
  // The page is refused this command by the access table, though the program itself can read the
  // same link through current().
  t.backend->invoke("main", 1, "plugin:deep-link|get_current", {});
  EXPECT_EQ(t.backend->answer("main", 1)->value, "Command plugin:deep-link|get_current not allowed by ACL");
  EXPECT_EQ(*t.app->deep_links().current(), std::vector<std::string>{"demo://exam/4"});
}

}  // namespace
