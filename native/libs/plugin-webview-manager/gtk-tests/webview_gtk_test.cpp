// Child web views in real WebKitGTK windows (the binary runs under
// xvfb-run): pages of test sites on this machine, reached through the
// tests' proxy and trusted through the tests' own authority.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>

#include "logging/capture.hpp"
#include "plugin_webview_manager/manager.hpp"
#include "shell/gtk_backend.hpp"
#include "test_sites.hpp"

namespace shell_gtk_test {
shell::AssetTable embedded_assets();
}

namespace {

using nlohmann::json;
using plugin_webview_manager::WebviewManager;

// A page in one colour that reports when it has been painted.
std::string page(const std::string& title, const std::string& colour) {
  // The first animation callback runs before a frame is drawn and the second before the next one,
  // so the report comes after a first frame. It sends location.href, which lets a test tell which
  // page painted. A page without the bridge cannot report at all.
  return "<!doctype html><html><head><title>" + title + "</title></head><body style=\"margin:0;background:" + colour +
         ";color:white;font-family:sans-serif\"><h1 style=\"margin:0;padding:16px\">" + title +
         "</h1><script>"
         "requestAnimationFrame(() => requestAnimationFrame(() => window.__HV_IPC__.invoke('plugin:test|report',"
         " {step: 'painted', value: location.href})));</script></body></html>";
}

const shell::AssetTable& assets() {
  // Built once and kept for the life of the program, so the pointer given to each backend stays
  // valid.
  static const shell::AssetTable table = shell_gtk_test::embedded_assets();
  return table;
}

shell::Context context() {
  shell::Context c;
  c.config.product_name = "Webview test";
  c.config.version = "0.0.1";
  c.config.identifier = "org.example.webview-gtk-test";
  c.assets = assets();
  // Declares the commands that exist; the grants below say who may call them. A command in one
  // list alone cannot be called by the pages.
  shell::ManifestMap m;
  m.emplace("test", shell::manifest_from_commands({"report"}));
  m.emplace("webview-manager", shell::manifest_from_commands({"open_webview"}));
  m.emplace("lockdown-lite", shell::manifest_from_commands({"set_clipboard_text"}));
  // The program's own pages in the main window may report and open web views, but not set the
  // clipboard text.
  shell::Grant main;
  main.windows.push_back(*shell::WildcardPattern::compile("main"));
  // Any web view showing an https page may report and set the clipboard text. A plain http page
  // matches no grant, and the bridge tests below rest on that.
  shell::Grant remote;
  remote.origin = {shell::GrantOrigin::Kind::Remote, *shell::UrlPattern::compile("https://*")};
  remote.webviews.push_back(*shell::WildcardPattern::compile("*"));
  std::vector<shell::Capability> caps = {{main, {"test:allow-report", "webview-manager:allow-open-webview"}},
                                         {remote, {"test:allow-report", "lockdown-lite:allow-set-clipboard-text"}}};
  auto resolved = shell::resolve_capabilities(m, caps);
  c.access_authority = shell::AccessAuthority(std::move(m), *resolved);
  return c;
}

// What the main page heard, and the steps the test takes as it hears it.
struct Session {
  // Guards the lists and the map that the command handlers fill. It is not recursive, so a step
  // that calls value() or successes() must not hold it.
  std::mutex mutex;
  std::vector<json> events;
  std::vector<std::string> reports;
  // A later report of the same step replaces the earlier one, so after a navigation "resource
  // painted" holds the address of the newest page.
  std::map<std::string, json> values;  // "webview step" -> value
  std::vector<std::string> clipboard, infos;
  shell::App* app = nullptr;
  shell::GtkBackend* backend = nullptr;
  std::function<bool(Session&)> step;  // true: done
  bool finished = false, timed_out = false;

  std::size_t successes() {
    std::lock_guard lock(mutex);
    // Counts the events that are exactly {"event": "Success"}; one with more fields would not
    // match.
    return std::count(events.begin(), events.end(), json{{"event", "Success"}});
  }
  json value(const std::string& key) {
    std::lock_guard lock(mutex);
    // An absent key gives null, which equals no string, so a step can compare at once without
    // asking whether the report has come.
    return values.contains(key) ? values[key] : json();
  }
  void check() {
    // Once the step has returned true it is not called again, even if the loop still fires checks
    // before it ends. The mutex is not held here, as the step takes it by itself.
    if (!finished && step && step(*this)) {
      finished = true;
      app->exit(0);
    }
  }
};

// Builds a whole program around the session and blocks until the step is done or the deadline
// passes. `more` runs in the setup, after the main window exists, which is where tests open their
// own child views.
void run(Session& r, webview_gtk_test::TestSites& sites, std::function<void(shell::App&)> more = {}) {
  auto backend = shell::GtkBackend::create(&assets());
  ASSERT_TRUE(backend) << backend.error().text();
  // The raw pointer is taken before the backend is moved into the program, which owns it from then
  // on.
  r.backend = backend->get();
  shell::Builder b;
  b.plugin(plugin_webview_manager::webview_manager_plugin());
  b.plugin({"test",
            [&r](const shell::Invoke& invoke) {
              invoke.resolve();
              std::lock_guard lock(r.mutex);
              r.reports.push_back(invoke.args().value("step", ""));
              // The step "event" is how the main page passes on what it heard about a child's
              // loads; those values go to events as well, in order.
              if (r.reports.back() == "event") r.events.push_back(invoke.args()["value"]);
              // The key joins the caller's label and the step, as in "resource painted".
              r.values[invoke.caller().webview_label + " " + r.reports.back()] = invoke.args().value("value", json());
              return true;
            },
            nullptr});
  b.plugin({"lockdown-lite",
            [&r](const shell::Invoke& invoke) {
              invoke.resolve();
              std::lock_guard lock(r.mutex);
              r.clipboard.push_back(invoke.caller().webview_label + " " + invoke.args().value("text", ""));
              return true;
            },
            nullptr});
  b.invoke_handler([&r](const shell::Invoke& invoke) {
    // Returning false leaves other commands unhandled here, so they are not taken for a send_info.
    if (invoke.command() != "send_info") return false;
    invoke.resolve();
    std::lock_guard lock(r.mutex);
    r.infos.push_back(invoke.caller().webview_label + " " + invoke.args().value("msg", ""));
    return true;
  });
  b.setup([&r, &sites, more](shell::App& app) -> shell::Result<void> {
    // The proxy and the trusted certificates are set before the first window is made, so that no
    // page is loaded without them. The test hosts exist nowhere but behind this proxy.
    HV_TRY_VOID(shell::run_here(r.backend->set_network_proxy(sites.proxy_url())));
    // Trust is given for one host at a time, though all the hosts share one certificate.
    for (const auto& host : sites.hosts())
      HV_TRY_VOID(shell::run_here(r.backend->trust_certificate(sites.certificate_pem(), host)));
    auto made = shell::run_here(app.state<WebviewManager>()->create_main_window("main", "Halvarin"));
    EXPECT_TRUE(made) << made.error().text();
    if (more) more(app);
    return {};
  });
  // A folder named after the process keeps runs at the same time from sharing their data.
  auto data = std::filesystem::temp_directory_path() / ("webview-gtk-" + std::to_string(getpid()));
  shell::AppOptions options;
  options.paths.app_data = data;
  options.paths.runtime = data;
  auto app = b.build(context(), std::move(*backend), options);
  ASSERT_TRUE(app) << app.error().text();
  r.app = app->get();
  const char* limit = std::getenv("HV_GTK_TEST_DEADLINE");  // NOLINT(concurrency-mt-unsafe): read before the loop
  // Ends a run whose condition never holds, after 180 seconds unless the environment gives another
  // number. It sets timed_out first, so that the checks after the loop can tell this end from a
  // normal one.
  guint deadline = g_timeout_add_seconds(
      limit ? guint(std::atoi(limit)) : 180,
      [](gpointer p) {
        auto* run = static_cast<Session*>(p);
        run->timed_out = true;
        run->app->exit(1);
        return G_SOURCE_REMOVE;
      },
      &r);
  // At the default priority: while a page's flood of posts keeps WebKit's
  // sources ready, a source at a low priority never runs. Armed
  // anew after each check, so a step that outlasts the interval (a
  // screenshot) still leaves the interval to GTK's drawing.
  struct Recheck {
    Session* session;
    guint id = 0;
    static gboolean fire(gpointer p) {
      auto* self = static_cast<Recheck*>(p);
      self->session->check();
      // The new source has a new id. Storing it lets the removal after the loop hit the source
      // that is pending then, not one that has already fired.
      self->id = g_timeout_add(50, fire, self);
      return G_SOURCE_REMOVE;
    }
  } recheck{&r};
  recheck.id = g_timeout_add(50, Recheck::fire, &recheck);
  // Blocks until app->exit is called, from the check or from the deadline; the setup runs inside
  // this call.
  auto code = (*app)->backend().run([&] {
    auto set_up = b.run_setup(**app);
    EXPECT_TRUE(set_up) << set_up.error().text();
  });
  // recheck lives on this stack, so its source must be gone before the function returns.
  g_source_remove(recheck.id);
  // A deadline that has fired has already removed its own source, and its id must not be removed
  // again.
  if (!r.timed_out) g_source_remove(deadline);
  ASSERT_TRUE(code);
  EXPECT_FALSE(r.timed_out) << "the condition did not hold within the deadline";
}

// The colour of the screenshot at (x, y) as 0xRRGGBB, or -1.
long colour_at(const std::filesystem::path& png, int x, int y) {
  GdkPixbuf* shot = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  // No file or no readable image also gives -1, so a step can simply try again at the next check.
  if (!shot) return -1;
  long c = -1;
  if (x < gdk_pixbuf_get_width(shot) && y < gdk_pixbuf_get_height(shot)) {
    // Rows may be padded, so y steps by the row stride and not by width times channels. x steps by
    // the number of channels, which is 4 instead of 3 when the image has alpha.
    const guchar* p = gdk_pixbuf_get_pixels(shot) + std::ptrdiff_t(y) * gdk_pixbuf_get_rowstride(shot) +
                      std::ptrdiff_t(x) * gdk_pixbuf_get_n_channels(shot);
    // The bytes 1d, 6e and 49 give 0x1d6e49, the same digits as in a page's CSS colour.
    c = (long(p[0]) << 16) | (long(p[1]) << 8) | p[2];
  }
  g_object_unref(shot);
  return c;
}

// Moves a child view through three pages. The first loads, a jump to another site is refused, and
// a jump to another host of the same site is let through. Alpha's two hosts share "alpha.test",
// while beta is outside.
TEST(ChildWebviews, StayInsideTheirSiteAndReportTheirLoads) {
  logging::LogCapture capture;
  webview_gtk_test::TestSites sites({{"tool.alpha.test/start", page("Alpha resource", "#1d4e89")},
                                     {"docs.alpha.test/inside", page("Alpha inside", "#1d6e49")},
                                     {"www.beta.test/outside", page("Beta", "#891d1d")}},
                                    {"tool.alpha.test", "docs.alpha.test", "www.beta.test"});
  ASSERT_EQ(sites.start(), "");
  std::filesystem::path png = std::filesystem::path(HV_SCREENSHOT_DIR) / "child-webview.png";
  std::filesystem::create_directories(png.parent_path());
  // A picture left by an earlier run must not satisfy the colour check.
  std::filesystem::remove(png);
  const std::string refused =
      "webview navigation: status='restricted', url='https://tool.alpha.test/start', "
      "next_url='https://www.beta.test/outside'";
  // Stage 0 waits for the first load and tries to leave the site, stage 1 waits for the refusal in
  // the log and goes to the inside page, and stage 2 waits until that page is painted and visible.
  int stage = 0;
  Session r;
  r.step = [&](Session& r) {
    // The view may not exist yet when the first checks run, so the stages that use it test the
    // pointer.
    auto child = r.app->webview("resource");
    if (stage == 0 && r.successes() == 1 && child) {
      EXPECT_TRUE(child->eval("location.href = 'https://www.beta.test/outside';"));
      stage = 1;
    } else if (stage == 1 && capture->contains(refused) && child) {
      EXPECT_TRUE(child->eval("location.href = 'https://docs.alpha.test/inside';"));
      // Both conditions are needed: the second Success says the load has ended, the painted report
      // says which page it was. The screenshot is then taken again at each check until the colours
      // are right.
      stage = 2;
    } else if (stage == 2 && r.successes() == 2 && r.value("resource painted") == "https://docs.alpha.test/inside") {
      // The window's pixels follow the page's paint a little later.
      return shell::run_here(r.backend->window_screenshot("main", png)) && colour_at(png, 300, 400) == 0x1d6e49 &&
             colour_at(png, 1000, 400) == 0xf4efe1;
    }
    return false;
  };
  run(r, sites);
  // After a timeout, prints how far the stages came and what the proxy and the log saw, and keeps
  // the last screenshot under another name.
  if (r.timed_out) {
    std::cout << "stage " << stage << ", events " << json(r.events).dump() << ", colours " << std::hex
              << colour_at(png, 300, 400) << " " << colour_at(png, 1000, 400) << std::dec << "\n";
    std::filesystem::copy_file(png, png.parent_path() / "child-webview-timed-out.png",
                               std::filesystem::copy_options::overwrite_existing);
    for (const auto& q : sites.requests()) std::cout << "asked: " << q << "\n";
    for (const auto& e : capture->events()) std::cout << e.target << ": " << e.message << "\n";
  }
  // One Loading and two Success events: the refused jump leaves no trace in what the main page
  // hears.
  EXPECT_EQ(r.events, (std::vector<json>{{{"event", "Loading"}}, {{"event", "Success"}}, {{"event", "Success"}}}));
  auto asked = sites.requests();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "tool.alpha.test/start"), asked.end());
  EXPECT_NE(std::find(asked.begin(), asked.end(), "docs.alpha.test/inside"), asked.end());
  // The refused address never reached the proxy, so the navigation was stopped before any request
  // was made.
  EXPECT_EQ(std::find(asked.begin(), asked.end(), "www.beta.test/outside"), asked.end());
  // Refused once and logged once, with no second attempt.
  EXPECT_EQ(capture->find(refused).size(), 1u);
  // The window keeps its size: a child placed below the top never makes it grow.
  int width = 0, height = 0;
  gdk_pixbuf_get_file_info(png.c_str(), &width, &height);
  EXPECT_EQ(width, 1200);
  EXPECT_EQ(height, 800);
  std::cout << "screenshot: " << png << "\n";
}

// Checks that the page makes of the child guard and the copy scripts, and reports.
const char* const kGuardPage = R"HTML(<!doctype html><html><body style="background:#333;color:white">
<p id="text">Selected text for the copy test</p>
<script>
const report = (step, value) => window.__HV_IPC__.invoke('plugin:test|report', { step, value });
function key(init) {
  const e = new KeyboardEvent('keydown', Object.assign({ cancelable: true, bubbles: true }, init));
  document.dispatchEvent(e);
  return e.defaultPrevented;
}
window.addEventListener('load', () => {
  report('keys', [key({ key: 'F5' }), key({ key: 'r', ctrlKey: true }), key({ key: 'r', metaKey: true }),
                  key({ key: 'R', ctrlKey: true }), key({ key: 'a' })]);
  const menu = new MouseEvent('contextmenu', { cancelable: true, bubbles: true });
  document.body.dispatchEvent(menu);
  report('contextmenu', menu.defaultPrevented);
  report('confirm', window.confirm('Leave the page?'));
  const pickers = [];
  for (const name of ['showOpenFilePicker', 'showSaveFilePicker', 'showDirectoryPicker']) {
    try { window[name](); pickers.push('no error'); } catch (e) { pickers.push(e.message); }
  }
  report('pickers', pickers);
  const input = document.createElement('input');
  input.type = 'file';
  document.body.appendChild(input);
  setTimeout(() => {
    report('file-input-disabled', input.disabled);
    const range = document.createRange();
    range.selectNodeContents(document.getElementById('text'));
    window.getSelection().removeAllRanges();
    window.getSelection().addRange(range);
    const copy = new ClipboardEvent('copy', { cancelable: true, bubbles: true });
    document.dispatchEvent(copy);
    report('copy-prevented', copy.defaultPrevented);
  }, 0);
});
</script></body></html>)HTML";

// The same page is opened in two views that differ in allow_text_copy. The guards must act alike
// in both; what becomes of a copy must not.
TEST(ChildWebviews, TheirScriptsGuardThePageAndItsCopies) {
  webview_gtk_test::TestSites sites(
      {{"tool.alpha.test/start", page("Alpha resource", "#1d4e89")}, {"tool.alpha.test/guard", kGuardPage}},
      {"tool.alpha.test"});
  ASSERT_EQ(sites.start(), "");
  Session r;
  // "copy-prevented" is the last report of the page, so once both views have sent it the other
  // values are there too. The clipboard and info calls arrive separately and are waited for as
  // well. The map is read directly, since value() would lock the mutex a second time.
  r.step = [](Session& r) {
    std::lock_guard lock(r.mutex);
    return r.values.contains("copy-allowed copy-prevented") && r.values.contains("copy-blocked copy-prevented") &&
           !r.clipboard.empty() && !r.infos.empty();
  };
  run(r, sites, [](shell::App& app) {
    auto manager = app.state<WebviewManager>();
    shell::Channel events(&app, "main", shell::World::Page, 9000);
    for (bool allow : {true, false}) {
      plugin_webview_manager::WebviewConfig c;
      // The label is part of the key for the reports, which keeps the two views' values apart.
      c.label = allow ? "copy-allowed" : "copy-blocked";
      c.url = "https://tool.alpha.test/guard";
      c.ratio = 0.3f;
      c.top = allow ? 0 : 400;
      // The one setting under test; the label and the position merely tell the views apart.
      c.allow_text_copy = allow;
      c.webview_type = plugin_webview_manager::WebviewType::ExternalLink;
      auto opened = shell::run_here(manager->open_webview(c, events));
      EXPECT_TRUE(opened) << opened.error().text();
    }
  });
  for (const std::string view : {"copy-allowed", "copy-blocked"}) {
    // F5, Ctrl+r and Meta+r are stopped. Ctrl with a capital R and a plain a pass through, so the
    // match on the key is exact as to case.
    EXPECT_EQ(r.values[view + " keys"], json::parse("[true, true, true, false, false]")) << view;
    EXPECT_EQ(r.values[view + " contextmenu"], true) << view;
    // confirm returns true with nobody there to click, so the page's question does not hold up the
    // run.
    EXPECT_EQ(r.values[view + " confirm"], true) << view;
    // The calls throw, and these are the texts of their errors. Had a picker not thrown, "no
    // error" would stand in its place.
    EXPECT_EQ(r.values[view + " pickers"],
              (json{"File picker operation is now allowed", "Save file picker operation is now allowed",
                    "Directory picker operation is now allowed"}))
        << view;
    // The input is added after the page has loaded and is looked at one timer tick later, so this
    // covers elements that scripts create and not just those in the HTML.
    EXPECT_EQ(r.values[view + " file-input-disabled"], true) << view;
    // The browser's own copy is stopped in both views. The difference lies in what the script does
    // instead, which the two checks below show.
    EXPECT_EQ(r.values[view + " copy-prevented"], true) << view;
  }
  // The allowed view hands its selected text to set_clipboard_text and the blocked view sends a
  // notice through send_info. The exact lists prove that neither did the other's part.
  EXPECT_EQ(r.clipboard, std::vector<std::string>{"copy-allowed Selected text for the copy test"});
  EXPECT_EQ(r.infos, std::vector<std::string>{"copy-blocked Attempt to copy when allowExternalPaste = false"});
}

// A plain HTTP page, to which the table grants nothing, finds no bridge,
// even once a frame of it has gone to a page that may call; the page it
// goes to itself does.
TEST(ChildWebviews, APlainPageFindsNoBridgeThroughItsFramesButItsNextPageDoes) {
  // The onload handler runs after the https frame has loaded, looks for the handler in the plain
  // page itself and goes on to a page whose address tells the answer.
  const char* plain = R"HTML(<!doctype html><html><body>
<iframe src="https://tool.alpha.test/frame" onload="next()"></iframe>
<script>
function next() {
  const handlers = window.webkit && window.webkit.messageHandlers;
  location.href = 'https://tool.alpha.test/' + (handlers && handlers.hvBridge ? 'bridge' : 'none');
}
</script></body></html>)HTML";
  webview_gtk_test::TestSites sites({{"plain.alpha.test/page", plain},
                                     {"tool.alpha.test/frame", "<!doctype html><p>frame</p>"},
                                     {"tool.alpha.test/none", page("No bridge", "#1d4e89")},
                                     {"tool.alpha.test/bridge", page("Bridge", "#891d1d")}},
                                    {"tool.alpha.test", "plain.alpha.test"});
  ASSERT_EQ(sites.start(), "");
  Session r;
  // The plain page cannot report, so a value can only come from the https page it goes to. Its
  // arrival also proves that this next page has a bridge.
  r.step = [](Session& r) { return r.value("plain painted").is_string(); };
  run(r, sites, [](shell::App& app) {
    plugin_webview_manager::WebviewConfig c;
    c.label = "plain";
    c.url = "http://plain.alpha.test/page";
    c.ratio = 0.5f;
    c.webview_type = plugin_webview_manager::WebviewType::ExternalLink;
    auto opened = shell::run_here(
        app.state<WebviewManager>()->open_webview(c, shell::Channel(&app, "main", shell::World::Page, 9000)));
    EXPECT_TRUE(opened) << opened.error().text();
  });
  EXPECT_EQ(r.value("plain painted"), "https://tool.alpha.test/none");
  auto asked = sites.requests();
  // The frame must really have been fetched, or the result would say nothing about a page with
  // such a frame.
  EXPECT_NE(std::find(asked.begin(), asked.end(), "tool.alpha.test/frame"), asked.end());
}

// Opens a child web view of the main window at `url`, outside any restriction.
void open_child(shell::App& app, const std::string& label, const std::string& url) {
  plugin_webview_manager::WebviewConfig c;
  c.label = label;
  c.url = url;
  c.ratio = 0.5f;
  c.webview_type = plugin_webview_manager::WebviewType::ExternalLink;
  auto opened = shell::run_here(
      app.state<WebviewManager>()->open_webview(c, shell::Channel(&app, "main", shell::World::Page, 9000)));
  EXPECT_TRUE(opened) << opened.error().text();
}

// A page that posts without pause while the program loads an HTTPS page
// (held at the server until many posts have come): none of its posts, all
// made before that page's commit, is taken for that page's. A plain HTTP
// page posts through the bridge when it has one and straight to the page
// world's handler when that is there; one of the program's own pages posts
// through its bridge a call that only HTTPS pages may make.
TEST(ChildWebviews, NoPostOfAPageIsTakenForTheNextPageTheProgramLoads) {
  const char* plain = R"HTML(<!doctype html><html><body><p>flood</p><script>
let n = 0;
setInterval(() => {
  for (let i = 0; i < 20; i++) {
    const text = 'from the plain page ' + (++n);
    if (window.__HV_IPC__)
      window.__HV_IPC__.invoke('plugin:lockdown-lite|set_clipboard_text', {text}).catch(() => {});
    const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.hvBridge;
    if (handler)
      handler.postMessage(JSON.stringify({id: n, cmd: 'plugin:lockdown-lite|set_clipboard_text', args: {text}}));
  }
}, 0);
const flooding = new Image();
flooding.src = 'http://plain.alpha.test/flooding';
</script></body></html>)HTML";
  // One set of sites serves both cases, so its request log runs on from the first into the second.
  webview_gtk_test::TestSites sites({{"tool.alpha.test/first", page("First", "#1d4e89")},
                                     {"plain.alpha.test/page", plain},
                                     {"tool.alpha.test/next", page("Next", "#1d6e49")}},
                                    {"tool.alpha.test", "plain.alpha.test"});
  ASSERT_EQ(sites.start(), "");
  struct Case {
    // flood_url is the page that posts, and flooding the request it makes to show that it is
    // running.
    std::string flood_url, flooding;
  } cases[] = {{"http://plain.alpha.test/page", "plain.alpha.test/flooding"},
               {shell::App::app_url("/flood.html"), "tool.alpha.test/flooding"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flood_url);
    // With the answer held back, the program's navigation has begun but cannot commit. Posts made
    // in this gap are the ones that might be taken for the next page's.
    sites.hold("tool.alpha.test/next");
    // Requests before this point belong to the earlier case. The lambda skips them, so an old
    // request for the same address does not count.
    const std::size_t seen = sites.requests().size();
    auto asked = [&](const std::string& page) {
      auto q = sites.requests();
      return std::find(q.begin() + std::ptrdiff_t(seen), q.end(), page) != q.end();
    };
    // Five stages: load the first page, go to the flooding page, ask for the next page, let the
    // posts pile up, then release the answer and wait for the next page to paint.
    int stage = 0;
    std::uint64_t converted_at_next = 0;
    Session r;
    r.step = [&](Session& r) {
      auto child = r.app->webview("flood");
      if (!child) return false;
      if (stage == 0 && r.value("flood painted") == "https://tool.alpha.test/first") {
        EXPECT_TRUE(shell::run_here(child->navigate(c.flood_url)));
        stage = 1;
      } else if (stage == 1 && asked(c.flooding)) {
        EXPECT_TRUE(shell::run_here(child->navigate("https://tool.alpha.test/next")));
        stage = 2;
      } else if (stage == 2 && asked("tool.alpha.test/next")) {
        // Read when the server has the request for the next page, so the growth measured from here
        // falls within the held load.
        converted_at_next = r.backend->post_bytes_converted();
        stage = 3;
      } else if (stage == 3 && r.backend->post_bytes_converted() > converted_at_next + 20000) {
        // Many posts have come while the next page's load waits for its answer.
        sites.release();
        // From here the flooding page can be replaced. The painted report of the next page shows
        // that its commit has taken place.
        stage = 4;
      } else if (stage == 4) {
        return r.value("flood painted") == "https://tool.alpha.test/next";
      }
      return false;
    };
    run(r, sites, [](shell::App& app) { open_child(app, "flood", "https://tool.alpha.test/first"); });
    // Lets the page go even if the run ended early, so no answer stays held. After a normal run
    // this changes nothing.
    sites.release();
    // Without this a run cut off before the flood would pass the check below with an empty
    // clipboard list.
    EXPECT_EQ(stage, 4);
    std::lock_guard lock(r.mutex);
    // set_clipboard_text is granted to https pages alone, so a flood text in this list would mean
    // that a post had been counted as the next page's.
    for (const auto& text : r.clipboard) EXPECT_EQ(text.find("from the"), std::string::npos) << text;
  }
}

// An HTTPS page hands over to a plain HTTP page, by its script, through a
// redirect, or by going back in its history: the plain page finds neither
// the page world's handler nor the bridge, at its first script and when it
// is shown again. It tells what it found by going on to an HTTPS page.
TEST(ChildWebviews, APlainPageAfterAnHttpsPageFindsNoHandlerNorBridge) {
  // Gives one of four words, such as "none-undefined" when neither the handler nor the bridge is
  // there, or "handler-object" when both are.
  const char* look = R"JS(
function look() {
  const handlers = window.webkit && window.webkit.messageHandlers;
  return (handlers && handlers.hvBridge ? 'handler' : 'none') + '-' + typeof window.__HV_IPC__;
})JS";
  // Looks in the page's very first script, before anything else could have run there.
  const std::string first =
      std::string("<!doctype html><script>") + look + "location.replace('https://tool.alpha.test/' + look());</script>";
  // Goes on to an HTTPS page, which goes back to it; it looks when it is shown again.
  const std::string back_again = std::string("<!doctype html><script>") + look + R"JS(
addEventListener('pageshow', () => {
  if (sessionStorage.getItem('left')) return location.replace('https://tool.alpha.test/' + look());
  sessionStorage.setItem('left', '1');
  setTimeout(() => { location.href = 'https://tool.alpha.test/back'; }, 0);
});</script>)JS";
  // The zero timeout moves the step back out of the load event, so that it starts once this page
  // has finished loading.
  const std::string back =
      "<!doctype html><script>addEventListener('load', () => setTimeout(() => history.back(), 0));"
      "</script>";
  std::map<std::string, std::string> pages = {
      {"tool.alpha.test/by-script", "<!doctype html><script>location.href = 'http://plain.alpha.test/first';</script>"},
      {"tool.alpha.test/by-redirect",
       "<!doctype html><script>location.href = 'https://tool.alpha.test/moved';</script>"},
      {"tool.alpha.test/moved", std::string(webview_gtk_test::kRedirect) + "http://plain.alpha.test/first"},
      {"plain.alpha.test/first", first},
      {"plain.alpha.test/back-again", back_again},
      {"tool.alpha.test/back", back}};
  // Each of the four answers has a page that paints, so a wrong one shows up by name instead of
  // running into the deadline.
  for (const char* found : {"none-undefined", "handler-undefined", "none-object", "handler-object"})
    pages.emplace(std::string("tool.alpha.test/") + found, page(found, "#1d4e89"));
  webview_gtk_test::TestSites sites(pages, {"tool.alpha.test", "plain.alpha.test"});
  ASSERT_EQ(sites.start(), "");
  for (const char* start : {"https://tool.alpha.test/by-script", "https://tool.alpha.test/by-redirect",
                            "http://plain.alpha.test/back-again"}) {
    SCOPED_TRACE(start);
    Session r;
    // The plain pages have no way to report, so the value must come from one of the four answer
    // pages.
    r.step = [](Session& r) { return r.value("handover painted").is_string(); };
    run(r, sites, [start](shell::App& app) { open_child(app, "handover", start); });
    // The full address is compared, so both parts must hold: no handler and no bridge.
    EXPECT_EQ(r.value("handover painted"), "https://tool.alpha.test/none-undefined");
  }
  // Makes sure that the redirect and the way back through the history were really taken, since all
  // three runs end at the same address.
  EXPECT_TRUE(sites.asked("tool.alpha.test/moved"));
  EXPECT_TRUE(sites.asked("tool.alpha.test/back"));
}

}  // namespace
