// The bodies of the plugin's commands and the operations they share.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lockdown_ipc/client.hpp"
#include "lockdown_shared/clipboard/clipboard_blocker.hpp"
#include "lockdown_windows/service.hpp"
#include "platform/window_messages.hpp"
#include "plugin_lockdown_lite/notify_handler.hpp"
#include "plugin_lockdown_lite/plugin.hpp"

namespace plugin_lockdown_lite {

inline constexpr const char* kCommandsTarget = "plugin_lockdown_lite::commands";
inline constexpr const char* kClipboardTarget = "lockdown_shared::clipboard";

struct RunAllArgs {
  std::int64_t org_id = 0;
  std::int64_t student_id = 0;
  std::int64_t exam_id = 0;
  bool lockdown = false;
  bool clipboard = false;
  bool is_proctored = false;
};

asio::awaitable<LiteResult<void>> run_all(shell::App& app, std::shared_ptr<LockdownLiteState> state, RunAllArgs args,
                                          OperationSource operations);
asio::awaitable<LiteResult<void>> stop_all(shell::App& app, std::shared_ptr<LockdownLiteState> state, bool lockdown,
                                           bool clipboard);
asio::awaitable<LiteResult<void>> rollback();

using lockdown_windows::service::ServiceState;
LiteResult<ServiceState> query_windows_service_status();
asio::awaitable<LiteResult<void>> wait_for_windows_service();

// Locks (or unlocks) the window "main": closable, maximizable, minimizable,
// fullscreen, always on top, in this order, up to the first that fails.
asio::awaitable<LiteResult<void>> configure_window(shell::App& app, bool locked);
// One payload-free event to the whole web application.
LiteResult<void> emit_lite_event(shell::App& app, const std::string& event);

// A request whose Error answer becomes `refused` with the answer's text.
asio::awaitable<LiteResult<void>> send_checked(lockdown_ipc::IpcClient& client, const lockdown_ipc::IpcRequest& request,
                                               LockdownLiteError (*refused)(std::optional<std::string>));

// An ERROR event of the clipboard blocker's module.
void log_clipboard_error(const std::string& message);

// The clipboard calls of the commands. They run on the blocking pool: the
// display's clipboard answers from its event loop, and a runtime thread
// must not wait for it.
asio::awaitable<void> set_clipboard_text(std::string text);
asio::awaitable<void> clear_clipboard();
asio::awaitable<base::Result<void, lockdown_shared::clipboard::ClipboardError>> try_clear_clipboard();

// Runs a task on the thread that owns the monitor window.
using OwnerThreadPost = std::function<bool(std::function<void()>)>;
// The zero-sized clipboard monitor window; the clipboard's change watch
// hands each change to it on the owner thread as WM_CLIPBOARDUPDATE.
std::expected<std::unique_ptr<SetupComponent>, std::string> create_clipboard_monitor_window(OwnerThreadPost post);
// The monitor's window procedure.
std::intptr_t clipboard_monitor_wnd_proc(platform::Handle window, platform::Dword message, std::uintptr_t w_param,
                                         std::intptr_t l_param);

}  // namespace plugin_lockdown_lite
