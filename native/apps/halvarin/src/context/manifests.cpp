// The permission manifests: one allow and one deny permission per command,
// and the default sets of the shell's facilities in their stored order.
#include "context/generated_context.hpp"

namespace app_lib::context {
namespace {

using Names = std::vector<std::string_view>;

// These five manifests give no default list, unlike most of those below. The access table
// therefore names no default set for them: it walks each one and grants its allow permissions to
// the main window. A command added here reaches that window with no further edit, while a command
// left out has no permission that a grant could name.
void plugin_manifests(shell::ManifestMap& m) {
  // Three commands give six permissions, an allow and a deny for each. The access table takes the
  // three allows, such as battery:allow-has-battery for has_battery.
  m.emplace("battery",
            shell::manifest_from_commands({"has_battery", "start_battery_monitoring", "stop_battery_monitoring"}));
  // The key is also the prefix of the granted names: io and write together become io:allow-write.
  // A renamed key needs the same change in the access table's every_allow call, which looks the
  // manifest up by this text.
  m.emplace("io", shell::manifest_from_commands({"read_to_base64", "read_to_hve", "start_endpoint_monitoring",
                                                 "stop_endpoint_monitoring", "write"}));
  m.emplace("keyboard-layout", shell::manifest_from_commands({"get_keyboard_layouts", "set_keyboard_layout"}));
  // The plugin also accepts open_accessibility, open_automation and
  // open_full_disk; no permission names them.
  m.emplace("lockdown-lite", shell::manifest_from_commands({"clear_clipboard", "query_windows_service_status",
                                                            "rollback", "run_all", "set_clipboard_text", "stop_all"}));
  // These eleven commands are separate from core:webview, which has its own commands to close,
  // hide and show a web view under other names. The main window is granted all eleven here, but
  // only print there.
  m.emplace("webview-manager",
            shell::manifest_from_commands({"close_all_webviews", "close_webview", "hide_all_webviews", "hide_webview",
                                           "navigate_back", "navigate_forward", "navigate_home", "open_webview",
                                           "refresh", "show_webview", "update_ratio"}));
}

// From here on a manifest can carry a second list, the members of its default set. The first list
// holds command names with underscores, the second holds permission names with the allow- prefix
// and hyphens: shell_version is allow-shell-version. The two are kept by hand, so a new command
// gets its permissions from the first list alone and joins the default set only when it is also
// added to the second.
void app_event_image_menu(shell::ManifestMap& m) {
  // Half of the 14 commands are in the default set: the ones that read the program's name,
  // version, identifier and bundle type, and the two for listeners. Hiding or showing the program,
  // its theme, dock visibility, icon and data stores stay outside. The main window is granted just
  // the default set, so those seven need a grant by name.
  m.emplace("core:app",
            shell::manifest_from_commands(
                {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers",
                 "identifier", "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
                 "set_dock_visibility", "shell_version", "version"},
                Names{"allow-version", "allow-name", "allow-shell-version", "allow-identifier", "allow-bundle-type",
                      "allow-register-listener", "allow-remove-listener"}));
  // The default set covers all four commands, so a page granted core:event:default can both listen
  // and emit. The set starts with listen while the commands are alphabetical; keep the order of
  // each list as it is.
  m.emplace("core:event",
            shell::manifest_from_commands({"emit", "emit_to", "listen", "unlisten"},
                                          Names{"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}));
  // The default set covers all five commands, but the access table names neither this set nor the
  // core set that contains it. An addition here therefore gives the main window nothing until a
  // grant is added there.
  m.emplace("core:image", shell::manifest_from_commands(
                              {"from_bytes", "from_path", "new", "rgba", "size"},
                              Names{"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}));
  // All 22 commands are in the default set, the changing ones such as remove and set_text as well
  // as the reading ones. The main window is granted this set, so a command added to both lists is
  // open to it at once, and one added only to the first list is not.
  m.emplace("core:menu", shell::manifest_from_commands({"append",
                                                        "create_default",
                                                        "get",
                                                        "insert",
                                                        "is_checked",
                                                        "is_enabled",
                                                        "items",
                                                        "new",
                                                        "popup",
                                                        "prepend",
                                                        "remove",
                                                        "remove_at",
                                                        "set_accelerator",
                                                        "set_as_app_menu",
                                                        "set_as_help_menu_for_nsapp",
                                                        "set_as_window_menu",
                                                        "set_as_windows_menu_for_nsapp",
                                                        "set_checked",
                                                        "set_enabled",
                                                        "set_icon",
                                                        "set_text",
                                                        "text"},
                                                       Names{"allow-new",
                                                             "allow-append",
                                                             "allow-prepend",
                                                             "allow-insert",
                                                             "allow-remove",
                                                             "allow-remove-at",
                                                             "allow-items",
                                                             "allow-get",
                                                             "allow-popup",
                                                             "allow-create-default",
                                                             "allow-set-as-app-menu",
                                                             "allow-set-as-window-menu",
                                                             "allow-text",
                                                             "allow-set-text",
                                                             "allow-is-enabled",
                                                             "allow-set-enabled",
                                                             "allow-set-accelerator",
                                                             "allow-set-as-windows-menu-for-nsapp",
                                                             "allow-set-as-help-menu-for-nsapp",
                                                             "allow-is-checked",
                                                             "allow-set-checked",
                                                             "allow-set-icon"}));
}

// The first three manifests here put every command in the default set, so granting the default
// grants the whole facility. core:webview is the exception and lists only a few.
void path_to_webview(shell::ManifestMap& m) {
  // All eight commands are in the default set. resolve and resolve_directory are two commands with
  // two permissions, allow-resolve and allow-resolve-directory, so each must be listed for itself.
  m.emplace("core:path",
            shell::manifest_from_commands(
                {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
                Names{"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
                      "allow-extname", "allow-basename", "allow-is-absolute"}));
  m.emplace("core:resources", shell::manifest_from_commands({"close"}, Names{"allow-close"}));
  // All eleven commands are in the default set, which the main window is granted. It can therefore
  // create, change and remove tray icons with no single grant.
  m.emplace("core:tray",
            shell::manifest_from_commands(
                {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                 "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
                Names{"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
                      "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
                      "allow-set-icon-as-template", "allow-set-show-menu-on-left-click"}));
  // Only 4 of the 18 commands are in the default set: three that read the list, position and size
  // of web views, and internal_toggle_devtools. Creating, moving, closing and printing are left
  // out. The access table does not grant this set to the main window and names print alone, so
  // adding a permission to the set does not open it there.
  m.emplace("core:webview", shell::manifest_from_commands(
                                {"clear_all_browsing_data", "create_webview", "create_webview_window",
                                 "get_all_webviews", "internal_toggle_devtools", "print", "reparent",
                                 "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
                                 "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
                                 "webview_hide", "webview_position", "webview_show", "webview_size"},
                                Names{"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
                                      "allow-internal-toggle-devtools"}));
}

// Kept in a function of its own for its length. Its default set and the access table's list of
// window commands complement each other, so a change to one should be checked against the other.
void window(shell::ManifestMap& m) {
  // Of the 76 commands, 26 are in the default set. They read the state of windows, monitors and
  // the cursor, except internal_toggle_maximize, which changes the window. The access table adds
  // 32 more by name for the main window, which leaves 18 that no grant names, among them destroy,
  // set_enabled, set_theme, set_shadow and toggle_maximize. A new command that changes a window
  // belongs in that table if the main window is to use it; adding it here only creates its
  // permissions.
  m.emplace("core:window",
            shell::manifest_from_commands({"available_monitors",
                                           "center",
                                           "close",
                                           "create",
                                           "current_monitor",
                                           "cursor_position",
                                           "destroy",
                                           "get_all_windows",
                                           "hide",
                                           "inner_position",
                                           "inner_size",
                                           "internal_toggle_maximize",
                                           "is_always_on_top",
                                           "is_closable",
                                           "is_decorated",
                                           "is_enabled",
                                           "is_focused",
                                           "is_fullscreen",
                                           "is_maximizable",
                                           "is_maximized",
                                           "is_minimizable",
                                           "is_minimized",
                                           "is_resizable",
                                           "is_visible",
                                           "maximize",
                                           "minimize",
                                           "monitor_from_point",
                                           "outer_position",
                                           "outer_size",
                                           "primary_monitor",
                                           "request_user_attention",
                                           "scale_factor",
                                           "set_always_on_bottom",
                                           "set_always_on_top",
                                           "set_background_color",
                                           "set_badge_count",
                                           "set_badge_label",
                                           "set_closable",
                                           "set_content_protected",
                                           "set_cursor_grab",
                                           "set_cursor_icon",
                                           "set_cursor_position",
                                           "set_cursor_visible",
                                           "set_decorations",
                                           "set_effects",
                                           "set_enabled",
                                           "set_focus",
                                           "set_focusable",
                                           "set_fullscreen",
                                           "set_icon",
                                           "set_ignore_cursor_events",
                                           "set_max_size",
                                           "set_maximizable",
                                           "set_min_size",
                                           "set_minimizable",
                                           "set_overlay_icon",
                                           "set_position",
                                           "set_progress_bar",
                                           "set_resizable",
                                           "set_shadow",
                                           "set_simple_fullscreen",
                                           "set_size",
                                           "set_size_constraints",
                                           "set_skip_taskbar",
                                           "set_theme",
                                           "set_title",
                                           "set_title_bar_style",
                                           "set_visible_on_all_workspaces",
                                           "show",
                                           "start_dragging",
                                           "start_resize_dragging",
                                           "theme",
                                           "title",
                                           "toggle_maximize",
                                           "unmaximize",
                                           "unminimize"},
                                          Names{"allow-get-all-windows",    "allow-scale-factor",
                                                "allow-inner-position",     "allow-outer-position",
                                                "allow-inner-size",         "allow-outer-size",
                                                "allow-is-fullscreen",      "allow-is-minimized",
                                                "allow-is-maximized",       "allow-is-focused",
                                                "allow-is-decorated",       "allow-is-resizable",
                                                "allow-is-maximizable",     "allow-is-minimizable",
                                                "allow-is-closable",        "allow-is-visible",
                                                "allow-is-enabled",         "allow-title",
                                                "allow-current-monitor",    "allow-primary-monitor",
                                                "allow-monitor-from-point", "allow-available-monitors",
                                                "allow-cursor-position",    "allow-theme",
                                                "allow-is-always-on-top",   "allow-internal-toggle-maximize"}));
}

// These keys have no core: prefix and their sets are not members of the core default set, so each
// needs its own grant. The access table names deep-link and store, but not os or updater.
void shell_plugins(shell::ManifestMap& m) {
  // Only get_current is in the default set. Registering and unregistering a scheme, and asking
  // whether one is registered, need a grant by name, and the main window has none.
  m.emplace("deep-link", shell::manifest_from_commands({"get_current", "is_registered", "register", "unregister"},
                                                       Names{"allow-get-current"}));
  // Seven of the eight commands are in the default set; hostname is the one left out.
  m.emplace("os", shell::manifest_from_commands(
                      {"arch", "exe_extension", "family", "hostname", "locale", "os_type", "platform", "version"},
                      Names{"allow-arch", "allow-exe-extension", "allow-family", "allow-locale", "allow-os-type",
                            "allow-platform", "allow-version"}));
  // All 14 commands are in the default set, including those that empty a store, such as clear and
  // reset. The six store permissions that the access table also names one by one are therefore
  // already covered by store:default.
  m.emplace("store", shell::manifest_from_commands(
                         {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload",
                          "reset", "save", "set", "values"},
                         Names{"allow-load", "allow-get-store", "allow-set", "allow-get", "allow-has", "allow-delete",
                               "allow-clear", "allow-reset", "allow-keys", "allow-values", "allow-entries",
                               "allow-length", "allow-reload", "allow-save"}));
  // The default set covers all four commands, but no grant in the access table names it, so the
  // main window cannot call them through this manifest.
  m.emplace("updater", shell::manifest_from_commands(
                           {"check", "download", "download_and_install", "install"},
                           Names{"allow-check", "allow-download", "allow-install", "allow-download-and-install"}));
}

}  // namespace

// Builds the full map from nothing on each call: five plugin manifests, core, nine core facilities
// and four shell plugins make 19. The caller resolves the grants against this map, so a manifest
// must be added here before a grant can name it.
shell::ManifestMap build_manifests() {
  shell::ManifestMap m;
  plugin_manifests(m);
  // The core manifest gets no commands of its own, only a default set that gathers the default
  // sets of the nine core facilities. Its members are plain names and nothing looks them up here,
  // so core can go into the map before the manifests it refers to.
  shell::Manifest core;
  // A new core facility must be added to this list to be part of the core default set; its own
  // manifest alone does not put it there. The access table names the facilities one by one instead
  // of this set, so a change here does not widen the main window's grants.
  core.default_set = shell::PermissionSet{
      "default",
      "",
      {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
       "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}};
  m.emplace("core", std::move(core));
  app_event_image_menu(m);
  path_to_webview(m);
  window(m);
  shell_plugins(m);
  return m;
}

}  // namespace app_lib::context
