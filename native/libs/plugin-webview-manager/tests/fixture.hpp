// The plugin on the headless shell: the window "main" made by the manager,
// every command of the plugin granted to it, and calls that wait for
// their answers.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "plugin_webview_manager/manager.hpp"
#include "shell/headless.hpp"

namespace webview_test {

// One command list feeds both the manifest and the permissions, so a name added to it becomes
// known and granted together.
inline shell::Context context() {
  shell::Context c;
  c.config.product_name = "Test";
  c.config.version = "1.0.0";
  c.config.identifier = "org.example.webview-test";
  shell::ManifestMap m;
  std::vector<std::string> commands = {"open_webview",  "show_webview",       "hide_webview", "hide_all_webviews",
                                       "close_webview", "close_all_webviews", "update_ratio", "navigate_home",
                                       "navigate_back", "navigate_forward",   "refresh"};
  m.emplace("webview-manager", shell::manifest_from_commands({commands.begin(), commands.end()}));
  shell::Grant main;
  // The grant is tied to this label, and call() invokes from the web view of the same name;
  // changing one without the other would leave the calls without permission.
  main.windows.push_back(*shell::WildcardPattern::compile("main"));
  std::vector<std::string> permissions;
  permissions.reserve(commands.size());
  for (const auto& cmd : commands)
    permissions.push_back("webview-manager:" + shell::permission_identifier("allow", cmd));
  // The record is resolved while m is still whole, because m is moved into the authority two
  // statements later.
  auto record = shell::resolve_capabilities(m, {{main, permissions}});
  EXPECT_TRUE(record) << record.error().text();
  c.access_authority = shell::AccessAuthority(std::move(m), std::move(*record));
  return c;
}

// Members are destroyed in reverse order, so this struct lets go of the manager before the app
// goes down.
struct Fixture {
  std::unique_ptr<shell::App> app;
  // Not owned: the backend is moved into the app, so this pointer must not be used after app is
  // reset.
  shell::HeadlessBackend* backend = nullptr;
  std::shared_ptr<plugin_webview_manager::WebviewManager> manager;
  // A fresh id for each call keeps answer() from returning the reply to an earlier one.
  std::uint64_t next_id = 1;

  // With false, the manager never gets its main window, which lets a test see how commands fail
  // without it.
  explicit Fixture(bool with_main_window = true) {
    auto b = std::make_unique<shell::HeadlessBackend>();
    // Taken before the move into build() below, after which b is empty.
    backend = b.get();
    shell::Builder builder;
    builder.plugin(plugin_webview_manager::webview_manager_plugin());
    // The process id and the test name keep test runs from sharing data. current_test_info() is
    // null outside a running test, so a Fixture can only be made inside one.
    auto folder =
        std::filesystem::temp_directory_path() / ("webview-tests-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    shell::AppOptions options;
    options.paths.app_data = folder / "data";
    options.paths.runtime = folder / "run";
    auto built = builder.build(context(), std::move(b), options);
    EXPECT_TRUE(built) << built.error().text();
    app = std::move(*built);
    manager = app->state<plugin_webview_manager::WebviewManager>();
    if (with_main_window) {
      auto made = shell::run_here(manager->create_main_window("main", "Halvarin"));
      EXPECT_TRUE(made) << made.error().text();
    }
  }

  // A command call from the main web view, answered.
  shell::HeadlessBackend::Answer call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    std::uint64_t id = next_id++;
    // A command needs a web view to come from. The plain one is created behind the manager's back,
    // so the manager still knows no main window.
    if (!main_exists()) add_plain_main();
    backend->invoke("main", id, "plugin:webview-manager|" + command, std::move(args));
    // Polls each millisecond for up to 20 seconds of real time; a TestClock does not move this
    // deadline.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(1)))
      if (auto a = backend->answer("main", id)) return *a;
    // ASSERT macros need a void function, so the failure is recorded and a failed answer with a
    // null value is returned.
    ADD_FAILURE() << command << " was not answered";
    return {id, false, nullptr};
  }

  // The load events that reached the page, in order.
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    for (const auto& m : backend->channel_messages("main")) out.push_back(m.message);
    return out;
  }

  // A child web view opened by the command, with the channel 7 for its events.
  void open(nlohmann::json config) {
    auto a = call("open_webview", {{"config", std::move(config)}, {"onEvent", {{"__channel__", 7}}}});
    // A failed assertion leaves this helper, not the test that called it.
    ASSERT_TRUE(a.ok) << a.value.dump();
  }

 private:
  bool main_exists() const { return app->webview("main").has_value(); }
  // Without the manager's main window, a plain one to call from.
  void add_plain_main() {
    // The label has to be "main" to match the grant and the caller used in call().
    shell::WindowSpec spec{"main", "Test", 1200, 800};
    auto window = shell::run_here(app->create_window(spec));
    ASSERT_TRUE(window);
    shell::WebviewSpec main;
    main.label = "main";
    ASSERT_TRUE(shell::run_here(window->add_child(std::move(main), {0, 0}, {1200, 800})));
  }
};

// Copying and downloads are off and the restriction is Domain; tests change single keys on the
// returned object when they need something else.
inline nlohmann::json config(const std::string& label, const std::string& url,
                             const std::string& type = "OnlineResource") {
  return {{"label", label},         {"url", url},
          {"ratio", 0.5},           {"top", 40},
          {"allowTextCopy", false}, {"allowContentDownload", false},
          {"webviewType", type},    {"navigationRestriction", "Domain"}};
}

}  // namespace webview_test
