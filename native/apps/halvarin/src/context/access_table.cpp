// The program's grants: every listed command to the program's own pages of
// the window "main", and the two clipboard commands also to every web view,
// local or on any HTTPS page.
#include <stdexcept>

#include "context/generated_context.hpp"

namespace app_lib::context {
namespace {

// The text must be a valid pattern, because the result is dereferenced with no check. Both callers
// pass fixed literals.
shell::WildcardPattern pattern(std::string_view text) { return *shell::WildcardPattern::compile(text); }

shell::Grant standard_grant() {
  shell::Grant g;
  // Only the window label is narrowed here; the origin keeps the default of a new Grant, which
  // any_webview_grant replaces for remote pages.
  g.windows.push_back(pattern("main"));
  return g;
}

// Any web view, by the page's origin.
shell::Grant any_webview_grant(std::optional<shell::UrlPattern> remote) {
  shell::Grant g;
  // Without a URL pattern the origin keeps its default, so one function gives both the local grant
  // and the remote one.
  if (remote) {
    g.origin.kind = shell::GrantOrigin::Kind::Remote;
    g.origin.url = std::move(remote);
  }
  g.webviews.push_back(pattern("*"));
  return g;
}

// Adds the allow half of a manifest and skips the deny half: in "battery", allow-has-battery
// becomes battery:allow-has-battery. A command added to such a manifest is thus granted with no
// edit here. The name must be a key of the map, since at() throws for a missing one.
void every_allow(std::vector<std::string>& out, const shell::ManifestMap& manifests, const std::string& name) {
  for (const auto& [id, permission] : manifests.at(name).permissions)
    if (id.starts_with("allow-")) out.push_back((name + ":").append(id));
}

std::vector<std::string> main_window_permissions(const shell::ManifestMap& manifests) {
  std::vector<std::string> p = {"core:app:default"};
  every_allow(p, manifests, "battery");
  p.push_back("deep-link:default");
  p.push_back("core:event:default");
  every_allow(p, manifests, "io");
  every_allow(p, manifests, "keyboard-layout");
  every_allow(p, manifests, "lockdown-lite");
  for (const char* set : {"core:menu:default", "core:path:default", "core:resources:default", "store:default"})
    p.push_back(set);
  // These six are members of store:default too, so removing one here alone takes nothing away from
  // the window.
  for (const char* c : {"clear", "delete", "get", "load", "save", "set"}) p.push_back(std::string("store:allow-") + c);
  p.push_back("core:tray:default");
  every_allow(p, manifests, "webview-manager");
  // The default set of core:webview is not granted, and print is not in it, so this is the one
  // core:webview command the main window gets.
  p.push_back("core:webview:allow-print");
  p.push_back("core:window:default");
  // None of these 32 is in core:window:default, which mostly reads window state. They are written
  // as command names, and permission_identifier turns each into the spelling the manifest uses.
  for (const char* c : {"center",
                        "close",
                        "create",
                        "hide",
                        "maximize",
                        "minimize",
                        "request_user_attention",
                        "set_always_on_top",
                        "set_closable",
                        "set_content_protected",
                        "set_cursor_grab",
                        "set_cursor_icon",
                        "set_cursor_position",
                        "set_cursor_visible",
                        "set_decorations",
                        "set_focus",
                        "set_fullscreen",
                        "set_icon",
                        "set_ignore_cursor_events",
                        "set_max_size",
                        "set_maximizable",
                        "set_min_size",
                        "set_minimizable",
                        "set_position",
                        "set_resizable",
                        "set_size",
                        "set_skip_taskbar",
                        "set_title",
                        "show",
                        "start_dragging",
                        "unmaximize",
                        "unminimize"})
    p.push_back("core:window:" + shell::permission_identifier("allow", c));
  return p;
}

}  // namespace

// Throws when the HTTPS pattern does not compile or the grants do not resolve; context_thread
// catches this and ends the process.
shell::AccessRecord build_access_record(const shell::ManifestMap& manifests) {
  auto https = shell::UrlPattern::compile("https://*");
  if (!https) throw std::runtime_error(https.error().text());
  std::vector<std::string> clipboard = {"lockdown-lite:allow-clear-clipboard",
                                        "lockdown-lite:allow-set-clipboard-text"};
  std::vector<shell::Capability> capabilities;
  // The clipboard list is copied into both web view capabilities, so the local and the remote
  // grant hold the same two commands.
  capabilities.push_back({any_webview_grant(std::nullopt), clipboard});
  capabilities.push_back({any_webview_grant(std::move(*https)), clipboard});
  capabilities.push_back({standard_grant(), main_window_permissions(manifests)});
  auto record = shell::resolve_capabilities(manifests, capabilities);
  if (!record) throw std::runtime_error(record.error().text());
  return std::move(*record);
}

}  // namespace app_lib::context
