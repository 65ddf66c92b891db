/*
 * Runs the plugin from end to end on the headless backend. Commands go in through the fixture's
 * main web view, and the tests look at the answers, the calls the backend recorded, the events on
 * the channel and the state the manager keeps for a label. No real page loads, so the tests feed
 * in navigation requests and page loads themselves, in the order a browser would. The time-out
 * tests also replace the clock and have to wait until a timer is set before they move it.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "logging/capture.hpp"
#include "runtime/clock.hpp"

namespace {

using namespace plugin_webview_manager;
using webview_test::config;
using webview_test::Fixture;
using json = nlohmann::json;

const json kLoading = {{"event", "Loading"}}, kError = {{"event", "Error"}}, kSuccess = {{"event", "Success"}};

TEST(Commands, OnlyTheElevenNamesAreHandled) {
  Fixture f;
  // A second plugin object, made so that its command handler can be called directly, without
  // permissions or the backend's invoke.
  auto plugin = webview_manager_plugin();
  EXPECT_EQ(plugin.name, "webview-manager");
  // Answers are thrown away: the handler's return value tells whether the name is known, not
  // whether the command succeeded.
  auto reply = std::make_shared<shell::Reply>([](bool, const std::string&) {});
  auto invoke = [&](const std::string& name) {
    return plugin.commands(
        shell::Invoke(f.app.get(), "plugin:webview-manager|" + name, json::object(), shell::Caller{}, reply));
  };
  // Names must match whole and in case: "navigate" begins three real commands and is still
  // refused.
  EXPECT_FALSE(invoke("Open_webview"));
  EXPECT_FALSE(invoke("navigate"));
  EXPECT_TRUE(invoke("hide_all_webviews"));
}

TEST(Commands, BeforeTheMainWindowTheyFailWithTheLabelError) {
  // call() adds a plain main web view here, so the permission check passes and the failure comes
  // from the manager, which has no main label yet.
  Fixture f(false);
  for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
           {"show_webview", {{"label", "x"}}},
           {"hide_webview", {{"label", "x"}}},
           {"hide_all_webviews", json::object()},
           {"open_webview", {{"config", config("x", "https://example.com/")}, {"onEvent", {{"__channel__", 1}}}}}}) {
    auto a = f.call(command, args);
    EXPECT_FALSE(a.ok) << command;
    EXPECT_EQ(a.value, "Error retrieving main webview label") << command;
  }
  // The label's state is looked up first here, so the error differs. The next two commands treat
  // an unknown label as nothing to do and succeed.
  EXPECT_EQ(f.call("navigate_back", {{"label", "x"}}).value, "Error getting webview state by label: x");
  EXPECT_TRUE(f.call("update_ratio", {{"label", "x"}, {"ratio", 1}}).ok);
  EXPECT_TRUE(f.call("close_webview", {{"label", "x"}}).ok);
}

TEST(Commands, ArgumentsThatDoNotReadAreRefusedBeforeTheBody) {
  Fixture f;
  // The messages name the argument and the command. A `top` given directly to a command is refused
  // with "expected an integer", while a bad config carries the config reader's own message after
  // the same prefix.
  const std::vector<std::tuple<std::string, json, std::string>> cases = {
      {"show_webview",
       {{"label", "x"}, {"top", 12.5}},
       "invalid args `top` for command `show_webview`: invalid type: floating point `12.5`, expected an integer"},
      {"show_webview",
       {{"label", "x"}, {"top", -1}},
       "invalid args `top` for command `show_webview`: invalid value: integer `-1`, expected an integer in range"},
      {"open_webview",
       {{"onEvent", {{"__channel__", 1}}}, {"config", json::array({1, 2})}},
       "invalid args `config` for command `open_webview`: invalid length 2, expected struct WebviewConfig with 11 "
       "elements"},
      {"open_webview",
       {{"config", config("x", "https://e.com/")}},
       "invalid args `onEvent` for command `open_webview`: command open_webview missing required key onEvent"},
      {"navigate_home",
       {{"label", "x"}},
       "invalid args `url` for command `navigate_home`: command navigate_home missing required key url"},
  };
  for (const auto& [command, args, message] : cases) {
    auto a = f.call(command, args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, message);
  }
  // The refused open_webview calls created no web view.
  EXPECT_TRUE(f.backend->calls_of("add_webview").size() == 1u);  // the main web view alone
}

TEST(Windows, TheMainWindowAndItsWebView) {
  Fixture f;
  EXPECT_EQ(f.backend->calls_of("create_window"), std::vector<std::string>{"create_window main"});
  auto main = f.backend->spec("main");
  ASSERT_TRUE(main);
  EXPECT_FALSE(main->external_url);
  EXPECT_TRUE(main->auto_resize);
  // The main web view gets one script, a child gets its own set, and with no navigation handler
  // the main one is not filtered.
  ASSERT_EQ(main->init_scripts.size(), 1u);
  EXPECT_EQ(main->init_scripts[0].source, kReloadBlockScript);
  EXPECT_FALSE(main->on_navigation);
  EXPECT_EQ(f.backend->position("main"), (shell::PhysicalPosition{0, 0}));
  EXPECT_EQ(f.backend->size("main"), (shell::PhysicalSize{1200, 800}));
}

TEST(Windows, AChildIsLaidOutInPhysicalPixels) {
  Fixture f;
  // Scale and size are set before the child is opened, because its first layout is computed from
  // them.
  f.backend->set_scale_factor("main", 1.5);
  f.backend->set_inner_size("main", {1800, 1200});
  f.open(config("tool", "https://example.com/start"));
  // With scale 1.5, top 40 becomes y = 60. The height is the rest of the window, 1200 - 60 = 1140,
  // and the width is 1800 * 0.5 = 900.
  EXPECT_EQ(f.backend->position("tool"), (shell::PhysicalPosition{0, 60}));
  EXPECT_EQ(f.backend->size("tool"), (shell::PhysicalSize{900, 1140}));
  auto spec = f.backend->spec("tool");
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->external_url, "https://example.com/start");
  ASSERT_EQ(spec->init_scripts.size(), 2u);
  EXPECT_EQ(spec->init_scripts[0].source, kChildGuardScript);
  // This script is there because the config forbids copying. Its isolated world does not share
  // JavaScript globals with the page.
  EXPECT_EQ(spec->init_scripts[1].source, kCopyBlockedScript);
  EXPECT_EQ(spec->init_scripts[1].world, shell::World::Isolated);
  EXPECT_FALSE(f.backend->download_request("tool", "https://example.com/file.zip"));
  EXPECT_EQ(f.events(), std::vector<json>{kLoading});

  // Open again: shown and laid out anew, its page kept; a top beyond the window leaves no height.
  auto again = config("tool", "https://other.org/");
  again["top"] = 900;
  again["ratio"] = 1;
  f.open(again);
  EXPECT_EQ(f.backend->spec("tool")->external_url, "https://example.com/start");
  // 900 * 1.5 = 1350 lies below the 1200-pixel window. The position is kept as computed, but the
  // height stops at 0 instead of becoming -150.
  EXPECT_EQ(f.backend->position("tool"), (shell::PhysicalPosition{0, 1350}));
  EXPECT_EQ(f.backend->size("tool"), (shell::PhysicalSize{1800, 0}));
  // Opening an existing label sends no second Loading event.
  EXPECT_EQ(f.events(), std::vector<json>{kLoading});

  // The new width is 1800 * 0.25 = 450; the top from the last open still applies, so the height
  // stays 0.
  ASSERT_TRUE(f.call("update_ratio", {{"label", "tool"}, {"ratio", 0.25}}).ok);
  EXPECT_EQ(f.backend->size("tool"), (shell::PhysicalSize{450, 0}));
  // The new top gives the full height back, while the width shows that the ratio of the previous
  // command was remembered.
  ASSERT_TRUE(f.call("show_webview", {{"label", "tool"}, {"top", 0}}).ok);
  EXPECT_EQ(f.backend->size("tool"), (shell::PhysicalSize{450, 1200}));
}

TEST(Windows, AnUnparsableUrlCreatesNothing) {
  Fixture f;
  // The space makes the host invalid. Parsing comes before any side effect, so the failure leaves
  // no web view, no Loading event and no label behind.
  auto a =
      f.call("open_webview", {{"config", config("tool", "https://exa mple.com/")}, {"onEvent", {{"__channel__", 7}}}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "Error parsing URL: invalid domain character");
  EXPECT_FALSE(f.backend->spec("tool"));
  EXPECT_TRUE(f.events().empty());
  EXPECT_TRUE(f.manager->labels().empty());
}

TEST(Windows, HideCloseAndTheirLoopsLeaveTheMainWebView) {
  Fixture f;
  f.open(config("a", "https://example.com/"));
  f.open(config("b", "https://example.org/"));
  ASSERT_TRUE(f.call("hide_webview", {{"label", "a"}}).ok);
  // Hiding one web view also runs a script in its page. The list is read before hide_all_webviews,
  // so it covers the single hide alone.
  auto evals = f.backend->calls_of("webview_eval");
  EXPECT_EQ(std::count(evals.begin(), evals.end(), "webview_eval a page"), 1);
  ASSERT_TRUE(f.call("hide_all_webviews").ok);
  // The loop does not skip a web view that is already hidden, which is why "a" appears twice;
  // "main" does not appear.
  EXPECT_EQ(f.backend->calls_of("webview_set_visible"),
            (std::vector<std::string>{"webview_set_visible a false", "webview_set_visible a false",
                                      "webview_set_visible b false"}));
  // A backend error reaches the caller behind the command's own prefix.
  f.backend->fail("webview_set_visible", "gone", 1);
  EXPECT_EQ(f.call("hide_webview", {{"label", "a"}}).value, "Error closing webview by label: gone");

  // Closing is repeatable: an unknown or already closed label succeeds without reaching the
  // backend, so the record below holds one close for "a" and one for "b".
  EXPECT_TRUE(f.call("close_webview", {{"label", "nobody"}}).ok);
  ASSERT_TRUE(f.call("close_webview", {{"label", "a"}}).ok);
  ASSERT_TRUE(f.call("close_webview", {{"label", "a"}}).ok);
  ASSERT_TRUE(f.call("close_all_webviews").ok);
  EXPECT_EQ(f.backend->calls_of("webview_close"), (std::vector<std::string>{"webview_close a", "webview_close b"}));
  EXPECT_TRUE(f.manager->labels().empty());
  EXPECT_TRUE(f.app->webview("main"));
  // Unlike closing, showing a label that is gone is an error.
  EXPECT_EQ(f.call("show_webview", {{"label", "a"}}).value, "Error retrieving webview by label");
}

// The navigation the page makes, then its load.
void visit(Fixture& f, const std::string& label, const std::string& url, bool redirect = false) {
  // A refused navigation returns here, before the load events, since its page would not load.
  ASSERT_TRUE(f.backend->navigate_request(label, {url, redirect, true})) << url;
  f.backend->page_load(label, shell::PageLoadKind::Started, url);
  f.backend->page_load(label, shell::PageLoadKind::Finished, url);
}

TEST(History, BackAndForwardLikeABrowser) {
  Fixture f;
  f.open(config("r", "https://example.com/a"));
  visit(f, "r", "https://example.com/a");
  visit(f, "r", "https://example.com/b");
  visit(f, "r", "https://example.com/c");
  // The state is shared with the manager, so this one handle shows the changes made by later
  // commands.
  auto state = *f.manager->webview_state("r");
  auto texts = [](const std::vector<Url>& urls) {
    std::vector<std::string> out;
    out.reserve(urls.size());
    for (const auto& u : urls) out.push_back(u.text());
    return out;
  };
  using V = std::vector<std::string>;
  // The current page is the last entry of the back list. From a, b, c, two steps back leave a
  // there and put c, then b, on the forward list, whose last entry is the next one forward.
  ASSERT_TRUE(f.call("navigate_back", {{"label", "r"}}).ok);
  visit(f, "r", "https://example.com/b");
  ASSERT_TRUE(f.call("navigate_back", {{"label", "r"}}).ok);
  visit(f, "r", "https://example.com/a");
  EXPECT_EQ(texts(state->back_history), V{"https://example.com/a"});
  EXPECT_EQ(texts(state->forward_history), (V{"https://example.com/c", "https://example.com/b"}));
  // The remaining entry is the current page, so there is nowhere to go back to. The step forward
  // then takes b from the end of the forward list.
  ASSERT_TRUE(f.call("navigate_back", {{"label", "r"}}).ok);  // one page: nothing
  ASSERT_TRUE(f.call("navigate_forward", {{"label", "r"}}).ok);
  visit(f, "r", "https://example.com/b");
  EXPECT_EQ(texts(state->back_history), (V{"https://example.com/a", "https://example.com/b"}));
  EXPECT_EQ(texts(state->forward_history), V{"https://example.com/c"});
  // Going to a new page drops the forward list, here c. A change of the fragment alone counts as a
  // page of its own.
  visit(f, "r", "https://example.com/d");
  visit(f, "r", "https://example.com/d#part");
  EXPECT_EQ(texts(state->back_history), (V{"https://example.com/a", "https://example.com/b", "https://example.com/d",
                                           "https://example.com/d#part"}));
  EXPECT_TRUE(state->forward_history.empty());
  ASSERT_TRUE(f.call("navigate_forward", {{"label", "r"}}).ok);  // empty: nothing
  // Two steps back and one forward reach the backend; the two commands that had nowhere to go
  // succeeded without a call.
  EXPECT_EQ(f.backend->calls_of("webview_navigate"),
            (V{"webview_navigate r https://example.com/b", "webview_navigate r https://example.com/a",
               "webview_navigate r https://example.com/b"}));

  f.backend->set_url("r", "https://example.com/d#part");
  ASSERT_TRUE(f.call("refresh", {{"label", "r"}}).ok);
  // The address is parsed before use, so scheme and host become lower case and the empty path
  // becomes "/".
  ASSERT_TRUE(f.call("navigate_home", {{"label", "r"}, {"url", "HTTPS://EXAMPLE.COM"}}).ok);
  EXPECT_EQ(f.backend->calls_of("webview_navigate").back(), "webview_navigate r https://example.com/");
  EXPECT_EQ(f.call("navigate_home", {{"label", "r"}, {"url", "nope"}}).value,
            "Error parsing URL: relative URL without a base");
}

TEST(Filter, RedirectsMoveTheReferenceAndTheLoadFixesIt) {
  logging::LogCapture capture;
  Fixture f;
  auto c = config("r", "https://start.example.com/");
  // Replaces the Domain restriction of config(), so the path counts as well as the site.
  c["navigationRestriction"] = "SinglePage";
  f.open(c);
  EXPECT_TRUE(f.backend->navigate_request("r", {"https://start.example.com/", false, true}));
  // Until the first load finishes, a redirect may leave the site and becomes the new reference.
  // The plain navigation after it is checked against that reference and refused.
  EXPECT_TRUE(f.backend->navigate_request("r", {"https://docs.other.org/doc", true, true}));
  EXPECT_FALSE(f.backend->navigate_request("r", {"https://third.net/", false, true}));  // not a redirect
  // From here on the reference stays put, and redirects are checked like other navigations.
  f.backend->page_load("r", shell::PageLoadKind::Finished, "https://docs.other.org/doc");
  EXPECT_EQ((*f.manager->webview_state("r"))->url.text(), "https://docs.other.org/doc");
  // Both hosts belong to other.org and the path is the same; the query does not count.
  EXPECT_TRUE(f.backend->navigate_request("r", {"https://www.other.org/doc?page=2", false, true}));
  EXPECT_FALSE(f.backend->navigate_request("r", {"https://docs.other.org/elsewhere", true, true}));
  EXPECT_FALSE(f.backend->navigate_request("r", {"about:blank", false, true}));
  auto refused = capture->find(
      "webview navigation: status='restricted', url='https://docs.other.org/doc', "
      "next_url='https://docs.other.org/elsewhere'");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, logging::Level::Warn);
  // about:blank is refused too, but without the warning.
  EXPECT_EQ(capture
                ->find("webview navigation: status='restricted', url='https://docs.other.org/doc', "
                       "next_url='about:blank'")
                .size(),
            0u);
  // Neither the redirect nor the refusals send an event to the page.
  EXPECT_EQ(f.events(), (std::vector<json>{kLoading, kSuccess}));
}

TEST(Filter, ExternalLinksGoAnywhereUnrecorded) {
  Fixture f;
  // This type passes any address and keeps no history, so navigate_back below succeeds without a
  // call to the backend.
  f.open(config("link", "https://example.com/", "ExternalLink"));
  visit(f, "link", "https://example.com/");
  visit(f, "link", "https://elsewhere.org/");
  EXPECT_TRUE((*f.manager->webview_state("link"))->back_history.empty());
  ASSERT_TRUE(f.call("navigate_back", {{"label", "link"}}).ok);
  EXPECT_TRUE(f.backend->calls_of("webview_navigate").empty());
}

// Waits for a time-out task's end: true when it ran out or was aborted.
bool ended(runtime::JoinHandle<void> task) {
  // A runtime of its own lets the test thread block until the task is done.
  auto rt = runtime::Runtime::create(1);
  // The handle is passed as an argument because parameters are kept in the coroutine's frame,
  // while captures would live in the lambda object.
  return (*rt)->block_on([](runtime::JoinHandle<void> h) -> asio::awaitable<bool> {
    // A cancelled task counts as ended; another error gives false.
    auto r = co_await h.join();
    co_return r.has_value() || r.error().is_cancelled();
  }(std::move(task)));
}

TEST(LoadTimeout, ErrorAfterTenSecondsWithoutAPage) {
  logging::LogCapture capture;
  // Made before the Fixture so that the child's timer is set on this clock, and destroyed after
  // it.
  runtime::TestClock clock;
  Fixture f;
  f.open(config("slow", "https://slow.example.com/"));
  // The timer must be waiting before the clock moves; one set after the advance would need ten
  // more seconds.
  ASSERT_TRUE(clock.wait_for_timer(std::chrono::seconds(10)));
  // A copy of the handle, which can still be joined whatever happens to the one in the state.
  auto task = (*f.manager->webview_state("slow"))->load_timeout_task->task;
  ASSERT_TRUE(task);
  clock.advance(std::chrono::seconds(10));
  // Without this wait the events could be read before the task has sent Error.
  ASSERT_TRUE(ended(std::move(*task)));
  EXPECT_EQ(f.events(), (std::vector<json>{kLoading, kError}));
  auto lines = capture->find("webview navigation: status='timeout', url='https://slow.example.com/'");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logging::Level::Error);
  // A page that arrives after the time-out still reports Success, so Error is not final.
  f.backend->page_load("slow", shell::PageLoadKind::Finished, "https://slow.example.com/");
  EXPECT_EQ(f.events(), (std::vector<json>{kLoading, kError, kSuccess}));
}

// The program ends while a child web view still waits for its page: the
// backend's specs hold the time-out's task handle, whose state lives in the
// shell's runtime, so the backend goes first (AddressSanitizer sees it).
TEST(LoadTimeout, TheApplicationEndsWhileAChildStillLoads) {
  runtime::TestClock clock;
  Fixture f;
  f.open(config("slow", "https://slow.example.com/"));
  ASSERT_TRUE(clock.wait_for_timer(std::chrono::seconds(10)));
  // Otherwise the fixture's own reference would keep the manager alive while the app is taken
  // down.
  f.manager.reset();
  f.app.reset();
}

TEST(LoadTimeout, ALoadACloseOrAMediaPageEndsIt) {
  runtime::TestClock clock;
  Fixture f;
  f.open(config("loaded", "https://example.com/"));
  f.open(config("closed", "https://example.org/"));
  f.open(config("media", "https://cdn.example.net/"));
  ASSERT_TRUE(clock.wait_for_parked(3));
  auto loaded = *f.manager->webview_state("loaded");
  auto closed = *f.manager->webview_state("closed");
  auto media = *f.manager->webview_state("media");
  std::vector<std::optional<runtime::JoinHandle<void>>> tasks;
  // The handles are copied now because the state lets go of its own, as the check on "media" below
  // shows.
  for (const auto& s : {loaded, closed, media}) tasks.push_back(s->load_timeout_task->task);
  f.backend->page_load("loaded", shell::PageLoadKind::Finished, "https://example.com/");
  ASSERT_TRUE(f.call("close_webview", {{"label", "closed"}}).ok);
  // A media address ends the wait at the navigation itself: the handle is cleared and Success is
  // sent without a page_load.
  EXPECT_TRUE(f.backend->navigate_request("media", {"https://cdn.example.net/v/clip.webm", true, true}));
  EXPECT_FALSE(media->load_timeout_task->task);
  // The full ten seconds pass, yet no Error may appear, because all three waits have already
  // ended.
  clock.advance(std::chrono::seconds(10));
  for (auto& t : tasks) EXPECT_TRUE(ended(std::move(*t)));
  // Three opens give three Loading events. "loaded" and "media" give Success, and the closed web
  // view sends nothing more.
  EXPECT_EQ(f.events(), (std::vector<json>{kLoading, kLoading, kLoading, kSuccess, kSuccess}));
  EXPECT_EQ(media->back_history.back().text(), "https://cdn.example.net/v/clip.webm");
}

}  // namespace
