// The updater's state in AppState, the forms of the update metadata towards
// the web application, and the error of the update commands.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lockdown_ipc/installer.hpp"
#include "runtime/async_mutex.hpp"
#include "shell/invoke.hpp"
#include "strict_json/reader.hpp"

namespace shell {
class App;
}

namespace app_lib::updater {

// An update the last check found, with what installing it needs.
struct PendingUpdate {
  lockdown_ipc::AuthenticatedUpdateMeta meta;
};

class UpdaterService {
 public:
  // Locked apart from the slot that holds the service.
  runtime::AsyncLocked<std::optional<PendingUpdate>> pending_update;
};

class UpdaterError {
 public:
  enum class Kind { Updater, NoPendingUpdate, InvalidUrl, FetchFailed, InstallFailed, PlatformNotSupported };
  explicit UpdaterError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

 private:
  Kind kind_;
  std::string detail_;
};
// "There is no pending update", "Invalid URL: {}", the updater's own text...
std::string fmt_updater_error(const UpdaterError& e);
inline std::string display(const UpdaterError& e) { return fmt_updater_error(e); }

// The result text of check_update: "null", or the compact object
// {"updateMeta":{...},"token":"..."}.
std::string serialize_update_meta(const std::optional<lockdown_ipc::AuthenticatedUpdateMeta>& meta);

// The argument `update` of an invoke, or the invalid-argument text.
std::expected<lockdown_ipc::AuthenticatedUpdateMeta, std::string> deserialize_authenticated_update_meta(
    const shell::Invoke& invoke);

// The tool service's answer text: one object, blanks around it; a key given
// twice is refused.
strict_json::Expected<lockdown_ipc::AuthenticatedUpdateMeta> parse_authenticated_update_meta(std::string_view text);

// Puts a fresh service (no pending update) into AppState's slot.
asio::awaitable<void> updater_service_reset(shell::App* app);

}  // namespace app_lib::updater
