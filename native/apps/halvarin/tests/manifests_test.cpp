/*
 * Pins the permission manifests that the program's context builds: which exist, how many
 * permissions and default members each has, in what order they come and which commands single
 * entries allow or deny. The tests read one shared constant map and change nothing, so they do not
 * depend on each other's order. The broad tests walk the whole map or a table of expected counts,
 * and the narrower ones look up single entries by name or position. A change to the generated
 * manifests therefore needs the matching numbers and lists changed here.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "context/generated_context.hpp"

namespace {

// Built on the first call and kept until the process ends, so references into it stay valid across
// tests.
const shell::ManifestMap& manifests() {
  static const shell::ManifestMap m = app_lib::context::build_manifests();
  return m;
}

// Keeps the map's own iteration order and does not sort, so the position checks below see the
// order the manifest really has.
std::vector<std::string> ids(const shell::Manifest& m) {
  std::vector<std::string> out;
  out.reserve(m.permissions.size());
  for (const auto& [id, _] : m.permissions) out.push_back(id);
  return out;
}

// A prefix sorts before its extensions, so "core" comes ahead of "core:app", and all "core:" keys
// come ahead of "deep-link".
TEST(Manifests, NineteenManifestsInKeyOrder) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : manifests()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"battery", "core", "core:app", "core:event", "core:image", "core:menu",
                                            "core:path", "core:resources", "core:tray", "core:webview", "core:window",
                                            "deep-link", "io", "keyboard-layout", "lockdown-lite", "os", "store",
                                            "updater", "webview-manager"}));
}

TEST(Manifests, CommandAndDefaultSetCounts) {
  struct Row {
    const char* manifest;
    std::size_t permissions;
    // Empty means that the manifest must have no default set at all, which differs from a set with
    // no members.
    std::optional<std::size_t> default_members;
  };
  // The two numbers are independent: core has no permissions of its own, yet a default set of
  // nine.
  for (auto row : std::vector<Row>{{"battery", 6, {}},
                                   {"io", 10, {}},
                                   {"keyboard-layout", 4, {}},
                                   {"lockdown-lite", 12, {}},
                                   {"webview-manager", 22, {}},
                                   {"core", 0, 9},
                                   {"core:app", 28, 7},
                                   {"core:event", 8, 4},
                                   {"core:image", 10, 5},
                                   {"core:menu", 44, 22},
                                   {"core:path", 16, 8},
                                   {"core:resources", 2, 1},
                                   {"core:tray", 22, 11},
                                   {"core:webview", 36, 4},
                                   {"core:window", 152, 26},
                                   {"deep-link", 8, 1},
                                   {"os", 16, 7},
                                   {"store", 28, 14},
                                   {"updater", 8, 4}}) {
    const auto& m = manifests().at(row.manifest);
    EXPECT_EQ(m.permissions.size(), row.permissions) << row.manifest;
    // Has to stop the test on a mismatch, because the row's optional is dereferenced below once
    // the manifest has a set.
    ASSERT_EQ(m.default_set.has_value(), row.default_members.has_value()) << row.manifest;
    if (m.default_set) {
      EXPECT_EQ(m.default_set->permissions.size(), *row.default_members) << row.manifest;
      EXPECT_EQ(m.default_set->identifier, "default");
      EXPECT_EQ(m.default_set->description, "");  // present and empty
    }
    EXPECT_TRUE(m.permission_sets.empty());
    EXPECT_FALSE(m.global_scope_schema);
  }
}

TEST(Manifests, EveryPermissionCoversOneCommandOneWay) {
  for (const auto& [name, m] : manifests())
    for (const auto& [id, p] : m.permissions) {
      // The map key repeats the identifier inside the entry, and the two must not drift apart.
      EXPECT_EQ(id, p.identifier);
      // An id without this prefix counts as a denial. So "allow-basename" must have one allowed
      // command and no denied one, and a "deny-" id the reverse.
      bool allow = id.starts_with("allow-");
      EXPECT_EQ(p.commands_allowed.size(), allow ? 1u : 0u) << name << ":" << id;
      EXPECT_EQ(p.commands_denied.size(), allow ? 0u : 1u) << name << ":" << id;
      EXPECT_FALSE(p.description || p.scope || p.platforms || p.version) << name << ":" << id;
    }
}

TEST(Manifests, PermissionOrderIsByteOrder) {
  auto path = ids(manifests().at("core:path"));
  EXPECT_EQ(path.front(), "allow-basename");
  EXPECT_EQ(path.back(), "deny-resolve-directory");
  // The default set is a list with an order of its own: it starts with allow-resolve-directory and
  // ends with allow-is-absolute, so it must not be sorted like the permissions.
  const auto& members = manifests().at("core:path").default_set->permissions;
  EXPECT_EQ(members.front(), "allow-resolve-directory");
  EXPECT_EQ(members.back(), "allow-is-absolute");

  auto webviews = ids(manifests().at("webview-manager"));
  EXPECT_EQ(webviews[0], "allow-close-all-webviews");
  EXPECT_EQ(webviews[1], "allow-close-webview");
  // Every "allow-" id sorts before every "deny-" id. Of the 22 permissions, indices 0 to 10 are
  // the allowing ones and the denying ones start at 11.
  EXPECT_EQ(webviews[11], "deny-close-all-webviews");

  auto menu = ids(manifests().at("core:menu"));
  auto at = std::find(menu.begin(), menu.end(), "allow-set-as-app-menu");
  ASSERT_NE(at, menu.end());
  // The hyphen sorts before the letter s, which puts "window-menu" ahead of "windows-menu".
  EXPECT_EQ(std::vector<std::string>(at, at + 4),
            (std::vector<std::string>{"allow-set-as-app-menu", "allow-set-as-help-menu-for-nsapp",
                                      "allow-set-as-window-menu", "allow-set-as-windows-menu-for-nsapp"}));
}

TEST(Manifests, LookupsStayInsideTheirManifest) {
  // Ids use hyphens and commands underscores. The pairs are near twins, such as set_focus and
  // set_focusable, so an entry mixed up with its neighbour shows.
  const auto& window = manifests().at("core:window").permissions;
  EXPECT_EQ(window.at("deny-internal-toggle-maximize").commands_denied,
            std::vector<std::string>{"internal_toggle_maximize"});
  EXPECT_EQ(window.at("allow-toggle-maximize").commands_allowed, std::vector<std::string>{"toggle_maximize"});
  EXPECT_EQ(window.at("deny-set-focus").commands_denied, std::vector<std::string>{"set_focus"});
  EXPECT_EQ(window.at("deny-set-focusable").commands_denied, std::vector<std::string>{"set_focusable"});
  // The command is the bare "new", without the manifest's name, so the manifest looked in is what
  // tells it apart.
  EXPECT_EQ(manifests().at("core:tray").permissions.at("allow-new").commands_allowed, std::vector<std::string>{"new"});
  EXPECT_EQ(manifests().at("os").permissions.at("allow-hostname").commands_allowed,
            std::vector<std::string>{"hostname"});
  const auto& os_default = manifests().at("os").default_set->permissions;
  // The permission exists, as the lookup above shows, but the default set leaves it out.
  EXPECT_EQ(std::count(os_default.begin(), os_default.end(), "allow-hostname"), 0);
  EXPECT_EQ(manifests().at("io").permissions.at("allow-read-to-hve").commands_allowed,
            std::vector<std::string>{"read_to_hve"});
  const auto& webview_default = manifests().at("core:webview").default_set->permissions;
  for (const char* absent : {"allow-print", "allow-create-webview", "allow-webview-close"})
    EXPECT_EQ(std::count(webview_default.begin(), webview_default.end(), absent), 0) << absent;
  const auto& app_default = manifests().at("core:app").default_set->permissions;
  // Index 2 is the third of the seven members, so this pins its place as well as its presence.
  EXPECT_EQ(app_default[2], "allow-shell-version");
}

TEST(Manifests, ProgramPluginsHaveNoDefaultSetAndNoOpenCommands) {
  for (const char* plugin : {"battery", "io", "keyboard-layout", "lockdown-lite", "webview-manager"})
    EXPECT_FALSE(manifests().at(plugin).default_set) << plugin;
  // These ids must be missing from the manifest itself, not just from a default set.
  const auto& lockdown = manifests().at("lockdown-lite").permissions;
  for (const char* id : {"allow-open-accessibility", "allow-open-automation", "allow-open-full-disk"})
    EXPECT_FALSE(lockdown.contains(id)) << id;
}

}  // namespace
