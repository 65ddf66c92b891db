/*
 * Assembles the application that the shell's tests run against: a fixed configuration with its
 * commands and grants, on a headless backend, with its files in a temporary folder. make_app ties
 * the parts together, taking the context and the folder from the other two functions before it
 * opens one window with one web view. It has to be called from within a running test, because the
 * folder is named after that test.
 */
#include "test_app.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace shell_test {

shell::Context test_context() {
  shell::Context c;
  c.config.product_name = "Demo";
  c.config.version = "1.2.3";
  c.config.identifier = "org.example.demo";
  c.config.plugin_settings["deep-link"] = {{"desktop", {{"schemes", {"demo", "dm"}}}},
                                           {"mobile", nlohmann::ordered_json::array()}};
  shell::ManifestMap m;
  m.emplace("demo", shell::manifest_from_commands({"echo", "boom", "late", "raw"}));
  m.emplace("core:event", shell::manifest_from_commands({"emit", "emit_to", "listen", "unlisten"}));
  // "destroy" is declared here but granted by none of the capabilities below, which leaves one
  // known command without permission.
  m.emplace("core:window", shell::manifest_from_commands({"set_fullscreen", "inner_size", "destroy"}));
  m.emplace("store", shell::manifest_from_commands({"get", "set", "save"}));
  m.emplace("lockdown-lite", shell::manifest_from_commands({"set_clipboard_text", "run_all"}));
  shell::Grant main;
  main.windows.push_back(*shell::WildcardPattern::compile("main"));
  shell::Grant any_local;
  any_local.webviews.push_back(*shell::WildcardPattern::compile("*"));
  // Copied to keep the "*" web view pattern; only the origin is changed to remote HTTPS pages.
  shell::Grant any_https = any_local;
  any_https.origin = {shell::GrantOrigin::Kind::Remote, *shell::UrlPattern::compile("https://*")};
  std::vector<shell::Capability> caps = {
      {any_local, {"lockdown-lite:allow-set-clipboard-text"}},
      {any_https, {"lockdown-lite:allow-set-clipboard-text"}},
      {main,
       {"demo:allow-echo", "demo:allow-boom", "demo:allow-late", "demo:allow-raw", "core:event:allow-listen",
        "core:event:allow-unlisten", "core:event:allow-emit", "core:event:allow-emit-to",
        "core:window:allow-set-fullscreen", "core:window:allow-inner-size", "store:allow-get", "store:allow-set",
        "store:allow-save", "lockdown-lite:allow-set-clipboard-text", "lockdown-lite:allow-run-all"}},
  };
  auto record = shell::resolve_capabilities(m, caps);
  EXPECT_TRUE(record) << record.error().text();
  // The manifests are moved only now, because resolving the capabilities above still needed them.
  c.access_authority = shell::AccessAuthority(std::move(m), std::move(*record));
  return c;
}

std::filesystem::path temp_folder(const std::string& name) {
  // The process id keeps test programs that run at the same time apart. Within one process, asking
  // again for the same name empties the earlier folder.
  auto p = std::filesystem::temp_directory_path() / ("shell-tests-" + std::to_string(::getpid()) + "-" + name);
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

TestApp make_app(shell::Builder builder) {
  TestApp t;
  auto backend = std::make_unique<shell::HeadlessBackend>();
  // Taken before the unique_ptr is moved into build(), which leaves `backend` empty. The pointer
  // does not own the backend.
  t.backend = backend.get();
  t.data = temp_folder(::testing::UnitTest::GetInstance()->current_test_info()->name());
  shell::AppOptions options;
  options.paths.app_data = t.data / "data";
  options.paths.runtime = t.data / "run";
  options.argv = {"demo"};
  auto app = builder.build(test_context(), std::move(backend), options);
  EXPECT_TRUE(app) << app.error().text();
  t.app = std::move(*app);
  shell::WindowSpec spec{"main", "Demo", 1200, 800};
  auto window = shell::run_here(t.app->create_window(spec));
  EXPECT_TRUE(window);
  shell::WebviewSpec main;
  main.label = "main";
  EXPECT_TRUE(shell::run_here(window->add_child(std::move(main), {0, 0}, {1200, 800})));
  return t;
}

}  // namespace shell_test
