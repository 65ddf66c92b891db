// The installer requests that the updater hands to the tool service, and the
// update and program records inside them and in its answers, with their JSON
// forms (camelCase keys for the records, snake_case for the variants'
// members).
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "strict_json/reader.hpp"

namespace lockdown_ipc {

struct UpdateMeta {
  std::string version;
  std::string url;
  std::string signature;
  std::string notes;
  std::string _pub_date;
  std::string format;
  bool operator==(const UpdateMeta&) const = default;
};

// An update with the token the tool service issued with it. The debug form
// never shows the token.
struct AuthenticatedUpdateMeta {
  UpdateMeta update_meta;
  std::string token;
  bool operator==(const AuthenticatedUpdateMeta&) const = default;
};

struct AppInfo {
  std::string name;
  std::string version;
  std::string guid;
  std::string install_location;
  bool operator==(const AppInfo&) const = default;
};

struct InstallerRequest {
  struct RunHalvarin {
    bool operator==(const RunHalvarin&) const = default;
  };
  struct GetAppInfo {
    bool operator==(const GetAppInfo&) const = default;
  };
  struct CheckVersion {
    std::string channel;
    std::string target;
    std::optional<std::string> current_version;
    bool operator==(const CheckVersion&) const = default;
  };
  struct Download {
    AuthenticatedUpdateMeta meta;
    bool operator==(const Download&) const = default;
  };
  struct Update {
    std::filesystem::path installer_path;
    AuthenticatedUpdateMeta update;
    bool operator==(const Update&) const = default;
  };
  struct AutoUpdate {
    bool operator==(const AutoUpdate&) const = default;
  };
  struct Uninstall {
    AppInfo app;
    bool operator==(const Uninstall&) const = default;
  };
  std::variant<RunHalvarin, GetAppInfo, CheckVersion, Download, Update, AutoUpdate, Uninstall> value;
  bool operator==(const InstallerRequest&) const = default;
};

// The variants' names, in declaration order (the index of `value`).
inline constexpr std::array<std::string_view, 7> kInstallerRequestNames = {
    "RunHalvarin", "GetAppInfo", "CheckVersion", "Download", "Update", "AutoUpdate", "Uninstall"};

// ---- writing (compact JSON appended to `out`) ----
void write_json(const UpdateMeta& v, std::string& out);
void write_json(const AuthenticatedUpdateMeta& v, std::string& out);
void write_json(const AppInfo& v, std::string& out);
// Fails only for an Update whose path is not valid Unicode:
// "path contains invalid UTF-8 characters".
std::expected<void, std::string> write_json(const InstallerRequest& v, std::string& out);

// ---- reading ----
// One request at the reader's position.
strict_json::Expected<InstallerRequest> read_installer_request(strict_json::Reader& in);
strict_json::Expected<AuthenticatedUpdateMeta> read_authenticated_update_meta(strict_json::Reader& in);
// The answer to CheckVersion: one value, blanks around it.
strict_json::Expected<AuthenticatedUpdateMeta> parse_authenticated_update_meta(std::string_view text);
// A command's argument, already parsed: the same rules, without positions.
std::expected<AuthenticatedUpdateMeta, std::string> authenticated_update_meta_from_json(const nlohmann::json& value);

// ---- debug forms ----
std::string debug_text(const UpdateMeta& v);
std::string debug_text(const AuthenticatedUpdateMeta& v);
std::string debug_text(const AppInfo& v);
std::string debug_text(const InstallerRequest& v);

}  // namespace lockdown_ipc
