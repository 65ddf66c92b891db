// The clipboard callbacks of a lockdown: a process-wide registry run on every
// clipboard change, the approved text (the one text the exam application
// itself copied), the callbacks that log and enforce it, and clearing.
//
// Clipboard texts never reach the logs: events carry their length.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/report.hpp"
#include "base/uuid.hpp"
#include "platform/clipboard.hpp"

namespace lockdown_shared::clipboard {

// The clipboard's text; none when it holds content that is not text.
using ClipboardText = std::optional<std::string>;
// Called with the open clipboard and its current text, from any thread.
using ClipboardCallbackFn = std::function<void(platform::ClipboardContext& clipboard, const ClipboardText& text)>;
using ClipboardCallback = std::shared_ptr<const ClipboardCallbackFn>;

// A random version-4 UUID.
struct CallbackId {
  base::UuidBytes bytes{};
  friend bool operator==(const CallbackId&, const CallbackId&) = default;
};
CallbackId new_callback_id();
// 8-4-4-4-12 lower-case hexadecimal.
std::string callback_id_text(const CallbackId& id);

// A plain message: "Callback already exists", "Callback not found".
struct CallbackError {
  std::string message;
};
inline std::string display(const CallbackError& error) { return error.message; }

// Registers a callback under a new identifier.
base::Result<CallbackId, CallbackError> add_callback(ClipboardCallback callback);
// Registers under a given identifier; one already present is replaced and
// the result is "Callback already exists".
base::Result<CallbackId, CallbackError> add_callback_with_id(CallbackId id, ClipboardCallback callback);
base::Result<void, CallbackError> remove_callback(const CallbackId& id);

// Reads the clipboard's text and runs every callback with it, under the
// registry's lock (so callbacks must not add or remove callbacks). Content
// that is not text (an image, files) runs them with no text; an empty
// clipboard, or one that cannot be read, runs nothing.
void run_clipboard_callbacks();

// The process-wide approved text.
struct ApprovedText {
  std::mutex mutex;
  std::optional<std::string> text;
};
ApprovedText& approved_clipboard_text();

// Stores the approved text, then writes it to the clipboard: the change this
// write causes finds the text stored and lets it pass.
void set_approved_text(const std::string& text);

// Empties the clipboard; a failure is logged.
void clear_clipboard_data();

// Logs each clipboard change (its length).
ClipboardCallback new_clipboard_callback();
// Keeps the clipboard to the approved text: any other content is replaced by
// it, and the clipboard is emptied when there is none or it cannot be read.
ClipboardCallback new_approved_text_callback();

void log_clipboard_text(platform::ClipboardContext& clipboard, const ClipboardText& text);
void check_clipboard_text(platform::ClipboardContext& clipboard, const ClipboardText& text);

// The number of characters (code points) of a UTF-8 text, as logged.
std::size_t character_count(const std::string& text);

}  // namespace lockdown_shared::clipboard
