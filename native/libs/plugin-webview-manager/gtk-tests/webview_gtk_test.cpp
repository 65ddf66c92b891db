// Child web views in real WebKitGTK windows (the binary runs under
// xvfb-run): pages of test sites on this machine, reached through the
// tests' proxy and trusted through the tests' own authority.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <iostream>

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

std::string page(const std::string& title, const std::string& colour) {
  return "<!doctype html><html><head><title>" + title + "</title></head><body style=\"margin:0;background:" + colour +
         ";color:white;font-family:sans-serif\"><h1 style=\"margin:0;padding:16px\">" + title + "</h1></body></html>";
}

const shell::AssetTable& assets() {
  static const shell::AssetTable table = shell_gtk_test::embedded_assets();
  return table;
}

shell::Context context() {
  shell::Context c;
  c.config.product_name = "Webview test";
  c.config.version = "0.0.1";
  c.config.identifier = "org.example.webview-gtk-test";
  c.assets = assets();
  shell::ManifestMap m;
  m.emplace("test", shell::manifest_from_commands({"report"}));
  m.emplace("webview-manager", shell::manifest_from_commands({"open_webview"}));
  shell::Grant main;
  main.windows.push_back(*shell::WildcardPattern::compile("main"));
  std::vector<shell::Capability> caps = {{main, {"test:allow-report", "webview-manager:allow-open-webview"}}};
  c.access_authority = shell::AccessAuthority(std::move(m), *shell::resolve_capabilities(m, caps));
  return c;
}

// What the main page heard, and the steps the test takes as it hears it.
struct Session {
  std::mutex mutex;
  std::vector<json> events;
  std::vector<std::string> reports;
  shell::App* app = nullptr;
  shell::GtkBackend* backend = nullptr;
  std::function<bool(Session&)> step;  // true: done
  bool finished = false, timed_out = false;

  std::size_t successes() {
    std::lock_guard lock(mutex);
    return std::count(events.begin(), events.end(), json{{"event", "Success"}});
  }
  void check() {
    if (!finished && step && step(*this)) {
      finished = true;
      app->exit(0);
    }
  }
};

void run(Session& r, webview_gtk_test::TestSites& sites) {
  auto backend = shell::GtkBackend::create(&assets());
  ASSERT_TRUE(backend) << backend.error().text();
  r.backend = backend->get();
  shell::Builder b;
  b.plugin(plugin_webview_manager::webview_manager_plugin());
  b.plugin({"test", [&r](const shell::Invoke& invoke) {
              invoke.resolve();
              std::lock_guard lock(r.mutex);
              r.reports.push_back(invoke.args().value("step", ""));
              if (r.reports.back() == "event") r.events.push_back(invoke.args()["value"]);
              return true;
            }, nullptr});
  b.setup([&r, &sites](shell::App& app) -> shell::Result<void> {
    HV_TRY_VOID(r.backend->set_network_proxy(sites.proxy_url()));
    for (const auto& host : sites.hosts()) HV_TRY_VOID(r.backend->trust_certificate(sites.certificate_pem(), host));
    auto made = app.state<WebviewManager>()->create_main_window("main", "Halvarin");
    EXPECT_TRUE(made) << made.error().text();
    return {};
  });
  auto data = std::filesystem::temp_directory_path() / ("webview-gtk-" + std::to_string(getpid()));
  shell::AppOptions options;
  options.paths.app_data = data;
  options.paths.runtime = data;
  auto app = b.build(context(), std::move(*backend), options);
  ASSERT_TRUE(app) << app.error().text();
  r.app = app->get();
  const char* limit = std::getenv("HV_GTK_TEST_DEADLINE");
  guint deadline = g_timeout_add_seconds(limit ? guint(std::atoi(limit)) : 180, [](gpointer p) {
    auto* run = static_cast<Session*>(p);
    run->timed_out = true;
    run->app->exit(1);
    return G_SOURCE_REMOVE;
  }, &r);
  guint recheck = g_timeout_add(50, [](gpointer p) -> gboolean {
    static_cast<Session*>(p)->check();
    return G_SOURCE_CONTINUE;
  }, &r);
  auto code = (*app)->backend().run([&] {
    auto set_up = b.run_setup(**app);
    EXPECT_TRUE(set_up) << set_up.error().text();
  });
  g_source_remove(recheck);
  if (!r.timed_out) g_source_remove(deadline);
  ASSERT_TRUE(code);
  EXPECT_FALSE(r.timed_out) << "the condition did not hold within the deadline";
}

// The colour of the screenshot at (x, y) as 0xRRGGBB, or -1.
long colour_at(const std::filesystem::path& png, int x, int y) {
  GdkPixbuf* shot = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!shot) return -1;
  long c = -1;
  if (x < gdk_pixbuf_get_width(shot) && y < gdk_pixbuf_get_height(shot)) {
    const guchar* p = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) +
                      x * gdk_pixbuf_get_n_channels(shot);
    c = (long(p[0]) << 16) | (long(p[1]) << 8) | p[2];
  }
  g_object_unref(shot);
  return c;
}

TEST(ChildWebviews, StayInsideTheirSiteAndReportTheirLoads) {
  logging::LogCapture capture;
  webview_gtk_test::TestSites sites(
      {{"tool.alpha.test/start", page("Alpha resource", "#1d4e89")},
       {"docs.alpha.test/inside", page("Alpha inside", "#1d6e49")},
       {"www.beta.test/outside", page("Beta", "#891d1d")}},
      {"tool.alpha.test", "docs.alpha.test", "www.beta.test"});
  ASSERT_EQ(sites.start(), "");
  std::filesystem::path png = std::filesystem::path(HV_SCREENSHOT_DIR) / "child-webview.png";
  std::filesystem::create_directories(png.parent_path());
  std::filesystem::remove(png);
  const std::string refused =
      "webview navigation: status='restricted', url='https://tool.alpha.test/start', "
      "next_url='https://www.beta.test/outside'";
  int stage = 0;
  Session r;
  r.step = [&](Session& r) {
    auto child = r.app->webview("resource");
    if (stage == 0 && r.successes() == 1 && child) {
      EXPECT_TRUE(child->eval("location.href = 'https://www.beta.test/outside';"));
      stage = 1;
    } else if (stage == 1 && capture->contains(refused) && child) {
      EXPECT_TRUE(child->eval("location.href = 'https://docs.alpha.test/inside';"));
      stage = 2;
    } else if (stage == 2 && r.successes() == 2) {
      // The window's pixels follow the page's paint a little later.
      return r.backend->window_screenshot("main", png) && colour_at(png, 300, 400) == 0x1d6e49 &&
             colour_at(png, 1000, 400) == 0xf4efe1;
    }
    return false;
  };
  run(r, sites);
  EXPECT_EQ(r.events, (std::vector<json>{{{"event", "Loading"}}, {{"event", "Success"}}, {{"event", "Success"}}}));
  auto asked = sites.requests();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "tool.alpha.test/start"), asked.end());
  EXPECT_NE(std::find(asked.begin(), asked.end(), "docs.alpha.test/inside"), asked.end());
  EXPECT_EQ(std::find(asked.begin(), asked.end(), "www.beta.test/outside"), asked.end());
  EXPECT_EQ(capture->find(refused).size(), 1u);
  std::cout << "screenshot: " << png << "\n";
}

}  // namespace
