// The plugin "lockdown-lite": its registration with the shell, its managed
// state and setup, and the commands by which the exam web application starts
// and stops a lockdown, locks the main window and guards the clipboard.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/must_use.hpp"
#include "lockdown_ipc/messages.hpp"
#include "lockdown_shared/clipboard/clipboard_callbacks.hpp"
#include "plugin_lockdown_lite/error.hpp"
#include "runtime/async_mutex.hpp"
#include "shell/app.hpp"

namespace plugin_lockdown_lite {

inline constexpr std::string_view kPluginName = "lockdown-lite";
inline constexpr const char* kNotifyPipe = "lockdown_notify_ipc";
inline constexpr const char* kWindowsServiceName = "HalvarinWindowsService";

template <class T>
using LiteResult = base::Expected<T, LockdownLiteError>;

// A Windows component made by the setup; it lives as long as the plugin state.
class SetupComponent {
 public:
  virtual ~SetupComponent() = default;
  virtual void teardown(std::source_location at = std::source_location::current()) = 0;
};

// A value behind an asynchronous mutex, so that a command can hold it across waits.
template <class T>
struct SharedCell {
  runtime::AsyncMutex mutex;
  T value{};
};

using OperationList = std::vector<lockdown_ipc::ApplicableOperation>;

// The plugin's managed state, one per application.
struct LockdownLiteState {
  explicit LockdownLiteState(std::vector<std::unique_ptr<SetupComponent>> components);

  // What run_all handed to the lockdown core and stop_all has not stopped yet.
  std::shared_ptr<SharedCell<std::optional<OperationList>>> operations;
  std::shared_ptr<SharedCell<std::vector<std::unique_ptr<SetupComponent>>>> setup_components;
  std::shared_ptr<SharedCell<std::vector<lockdown_shared::clipboard::CallbackId>>> clipboard_callback_ids;
  // Counts the lockdown stops that have ended; written under `operations`' mutex.
  std::atomic<std::uint64_t> stops_ended{0};
};

// Starts the desktop lockdown core; resolves once its server on
// `lockdown_lite_ipc` exists (or the core cannot start).
using CoreStarter = std::function<asio::awaitable<LiteResult<void>>(shell::App&)>;
// Creates the clipboard monitor; the error is the text the setup fails with.
using MonitorFactory = std::function<std::expected<std::unique_ptr<SetupComponent>, std::string>(shell::App&)>;
// The operations of a lockdown start for a session.
using OperationSource = std::function<OperationList(const lockdown_ipc::SessionInfo&)>;

struct PluginParts {
  CoreStarter start_core;
  MonitorFactory create_monitor;
  OperationSource operations;
};

// The program's parts: the desktop lockdown core with its recovery log in the
// application's local data folder, the clipboard monitor window fed by the
// clipboard's change watch, the built-in configuration's enabled operations.
PluginParts program_parts();

// The plugin for the application builder.
shell::Plugin lockdown_lite_plugin(PluginParts parts = program_parts());

// The enabled operations of the built-in configuration, in its map's order.
OperationList builtin_operations(const lockdown_ipc::SessionInfo& session);

}  // namespace plugin_lockdown_lite
