// Permission manifests, grants and the access authority that admits or
// refuses every "plugin:" command call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/caller.hpp"
#include "shell/error.hpp"
#include "shell/patterns.hpp"

namespace shell {

inline constexpr std::string_view kPluginPrefix = "plugin:";
// The shell's internal channel-data command, exempt from the check.
inline constexpr std::string_view kChannelDataCommand = "plugin:__shell__|fetch_channel_data";

struct Scopes {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
  bool operator==(const Scopes&) const = default;
};

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  std::optional<std::string> description;
  std::optional<Scopes> scope;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::uint64_t> version;
  bool operator==(const Permission&) const = default;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  // Identifiers of this manifest, or "manifest:identifier" of another.
  std::vector<std::string> permissions;
  bool operator==(const PermissionSet&) const = default;
};

struct Manifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;  // ascending byte order
  std::map<std::string, PermissionSet> permission_sets;
  std::optional<nlohmann::json> global_scope_schema;
};

using ManifestMap = std::map<std::string, Manifest>;

// "allow-" / "deny-" followed by the command with "_" written as "-".
std::string permission_identifier(std::string_view prefix, std::string_view command);
// One allow and one deny permission per command, allow ones first.
Manifest manifest_from_commands(const std::vector<std::string_view>& commands,
                                std::optional<std::vector<std::string_view>> default_members = std::nullopt);

struct GrantOrigin {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  std::optional<UrlPattern> url;  // remote only
};

struct Grant {
  GrantOrigin origin;
  std::vector<WildcardPattern> windows;
  std::vector<WildcardPattern> webviews;
  std::optional<std::uint64_t> scope_id;

  bool applies_to(const Caller& caller) const;
  // The origin test alone: the calling page's address, whatever its labels.
  bool admits_origin(const Caller& caller) const;
};

using CommandTable = std::map<std::string, std::vector<Grant>>;

struct AccessRecord {
  CommandTable allowed_commands;
  CommandTable denied_commands;
  std::map<std::uint64_t, Scopes> command_scope;
  std::map<std::string, Scopes> global_scope;
  bool app_command_check = false;
};

// Grants stated in permissions: every command that the named permissions
// and sets allow gets the grant, in the order given. A reference is
// "manifest:identifier" ("core:window:default", "io:allow-write").
struct Capability {
  Grant grant;
  std::vector<std::string> permissions;
};
// The command key of a manifest's command: "plugin:" + the manifest name
// without a leading "core:" + "|" + the command.
std::string command_key(std::string_view manifest, std::string_view command);
Result<AccessRecord> resolve_capabilities(const ManifestMap& manifests, const std::vector<Capability>& capabilities);

class AccessAuthority {
 public:
  AccessAuthority() = default;
  AccessAuthority(ManifestMap manifests, AccessRecord record)
      : manifests_(std::move(manifests)), record_(std::move(record)) {}

  // Admits a command call or refuses it with "Command {} not allowed by ACL".
  // Commands without the "plugin:" prefix are the program's own: the table
  // applies to them only when the app-command check flag is on.
  Result<void> check(std::string_view command, const Caller& caller) const;
  // True when some allowed command has a grant whose origin admits the
  // caller's page: a page no grant admits can run no "plugin:" command.
  bool grants_origin(const Caller& caller) const;

  const ManifestMap& manifests() const { return manifests_; }
  const AccessRecord& record() const { return record_; }

 private:
  ManifestMap manifests_;
  AccessRecord record_;
};

}  // namespace shell
