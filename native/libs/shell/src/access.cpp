/*
 * Builds the record of which callers may run which commands, and answers questions from it.
 * resolve_capabilities follows each capability's permission references through the manifests,
 * where sets may name further sets, and files the capability's grant under the key of each command
 * reached. AccessAuthority then looks a command up by that same key and compares the stored grants
 * with the caller's origin and labels.
 */
#include "shell/access.hpp"

#include <algorithm>

namespace shell {

// The prefix "allow" and the command "set_zoom" give "allow-set-zoom". Commands that differ only
// in '_' and '-' therefore share one identifier.
std::string permission_identifier(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  id += '-';
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

Manifest manifest_from_commands(const std::vector<std::string_view>& commands,
                                std::optional<std::vector<std::string_view>> default_members) {
  Manifest m;
  for (auto command : commands) {
    Permission allow{permission_identifier("allow", command), {std::string(command)}, {}};
    m.permissions.emplace(allow.identifier, allow);
  }
  for (auto command : commands) {
    Permission deny{permission_identifier("deny", command), {}, {std::string(command)}};
    m.permissions.emplace(deny.identifier, deny);
  }
  // An empty list still makes a default set, which resolves without error and grants nothing; with
  // no list at all, a "default" reference has to be found elsewhere in the manifest or fails.
  if (default_members) {
    PermissionSet set{"default", "", {}};
    for (auto member : *default_members) set.permissions.emplace_back(member);
    m.default_set = std::move(set);
  }
  return m;
}

// A local grant never admits a remote page, nor a remote grant a local one. A remote grant without
// a URL pattern admits nobody.
bool Grant::admits_origin(const Caller& caller) const {
  if (origin.kind == GrantOrigin::Kind::Local) return caller.local;
  return !caller.local && origin.url && origin.url->matches(caller.url);
}

// One matching label is enough, so a window pattern also covers the child web views of that
// window. With both lists empty the grant applies to no one.
bool Grant::applies_to(const Caller& caller) const {
  if (!admits_origin(caller)) return false;
  auto matches = [](const std::vector<WildcardPattern>& patterns, const std::string& label) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const auto& p) { return p.matches(label); });
  };
  return matches(webviews, caller.webview_label) || matches(windows, caller.window_label);
}

Result<void> AccessAuthority::check(std::string_view command, const Caller& caller) const {
  bool plugin = command.substr(0, kPluginPrefix.size()) == kPluginPrefix;
  if (!plugin && !record_.app_command_check) return {};
  if (command == kChannelDataCommand) return {};
  std::string key(command);
  // Denials come before allowances and hold for every caller: the grants stored with them are not
  // compared.
  if (record_.denied_commands.contains(key)) return fail(ShellError::Kind::NotAllowed, key);
  auto it = record_.allowed_commands.find(key);
  if (it != record_.allowed_commands.end()) {
    for (const auto& grant : it->second)
      if (grant.applies_to(caller)) return {};
  }
  return fail(ShellError::Kind::NotAllowed, key);
}

// Labels are left out on purpose of the question: page_world_open asks with only the URL and
// locality filled in.
bool AccessAuthority::grants_origin(const Caller& caller) const {
  return std::any_of(record_.allowed_commands.begin(), record_.allowed_commands.end(), [&](const auto& entry) {
    return std::any_of(entry.second.begin(), entry.second.end(),
                       [&](const Grant& grant) { return grant.admits_origin(caller); });
  });
}

}  // namespace shell

namespace shell {
namespace {

struct Resolver {
  const ManifestMap& manifests;
  const Grant& grant;
  AccessRecord& record;

  // The split is at the last colon, since manifest names may hold one: "core:window:default" is
  // manifest "core:window", identifier "default".
  Result<void> resolve(std::string_view reference, int depth) {
    auto colon = reference.rfind(':');
    // The depth bound ends sets that name each other in a circle; depths 0 to 8 are followed, 9 is
    // an error.
    if (colon == std::string_view::npos || depth > 8)
      return fail(ShellError::Kind::InvalidArgs, std::string(reference), "capability", "not a permission reference");
    std::string manifest_name(reference.substr(0, colon));
    std::string identifier(reference.substr(colon + 1));
    auto m = manifests.find(manifest_name);
    if (m == manifests.end())
      return fail(ShellError::Kind::InvalidArgs, std::string(reference), "capability", "unknown manifest");
    const PermissionSet* set = nullptr;
    const auto& default_set = m->second.default_set;
    if (identifier == "default" && default_set) set = &*default_set;
    if (auto s = m->second.permission_sets.find(identifier); !set && s != m->second.permission_sets.end())
      set = &s->second;
    if (set) {
      for (const auto& member : set->permissions) {
        // A member without a colon belongs to the set's own manifest: "allow-close" in
        // "core:window" becomes "core:window:allow-close".
        std::string full = member.find(':') == std::string::npos ? (manifest_name + ":").append(member) : member;
        HV_TRY_VOID(resolve(full, depth + 1));
      }
      return {};
    }
    auto p = m->second.permissions.find(identifier);
    if (p == m->second.permissions.end())
      return fail(ShellError::Kind::InvalidArgs, std::string(reference), "capability", "unknown permission");
    for (const auto& c : p->second.commands_allowed)
      record.allowed_commands[command_key(manifest_name, c)].push_back(grant);
    for (const auto& c : p->second.commands_denied)
      record.denied_commands[command_key(manifest_name, c)].push_back(grant);
    return {};
  }
};

}  // namespace

// Must yield exactly the command text that check receives. Manifest "core:window" with command
// "close" gives the plugin prefix followed by "window|close".
std::string command_key(std::string_view manifest, std::string_view command) {
  if (manifest.starts_with("core:")) manifest.remove_prefix(5);
  return std::string(kPluginPrefix) + std::string(manifest) + "|" + std::string(command);
}

// The first bad reference fails the whole call, and the partly filled record is dropped.
Result<AccessRecord> resolve_capabilities(const ManifestMap& manifests, const std::vector<Capability>& capabilities) {
  AccessRecord record;
  for (const auto& capability : capabilities) {
    Resolver r{manifests, capability.grant, record};
    for (const auto& reference : capability.permissions) HV_TRY_VOID(r.resolve(reference, 0));
  }
  return record;
}

}  // namespace shell
