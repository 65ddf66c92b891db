// Notices to the Windows service: one UpdateFromClient request over a pipe
// connection of its own, its outcome logged, nothing repeated.
#pragma once

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "lockdown_ipc/messages.hpp"

namespace app_lib::service {

inline constexpr std::string_view kServicePipe = "lockdown_windows_service_ipc";

// What a notice logs besides the shared texts.
struct NoticeTexts {
  std::string_view target;
  // The error event when the pipe cannot be reached.
  std::string_view unreachable;
  // The info event of a success.
  std::string success;
  // The `err` field of an `Error` answer: its optional text in debug form
  // (None, Some("...")) rather than the text itself.
  bool error_text_as_debug = false;
};

// Connects to the service's pipe, sends the update once (send_request
// reconnects once after a lost connection) and logs the outcome.
asio::awaitable<void> send_client_update(lockdown_ipc::UpdateFromClient update, NoticeTexts texts);

}  // namespace app_lib::service
