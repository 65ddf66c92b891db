/*
 * Judges what is on the clipboard by running registered callbacks over one reading of it, and
 * keeps the approved text that one of them enforces. run_clipboard_callbacks opens the clipboard,
 * reads its text once and hands the open context and that text to each callback, so a callback can
 * rewrite or empty the clipboard in place. The registry and the approved text are process-wide,
 * each behind its own mutex. The registry's mutex is held for the whole run, so a callback must
 * not add, remove or run callbacks itself.
 */
#include "lockdown_shared/clipboard/clipboard_callbacks.hpp"

#include <unordered_map>

#include <fmt/format.h>

#include "base/uuid.hpp"
#include "logging/log.hpp"
#include "platform/backends.hpp"
#include "platform/random.hpp"

namespace lockdown_shared::clipboard {

namespace {

constexpr const char* kClipboardCallbacksTarget = "lockdown_shared::clipboard::clipboard_callbacks";

// Events whose message carries a value.
void log_event(logging::Level level, const std::string& message) {
  if (logging::enabled(level, kClipboardCallbacksTarget))
    logging::emit(level, kClipboardCallbacksTarget, message, {}, __FILE__, __LINE__);
}

// A clipboard text as the logs show it.
std::string length_of(const std::string& text) { return fmt::format("{} characters", character_count(text)); }
std::string length_of(const ClipboardText& text) { return text ? length_of(*text) : "content without text"; }

struct CallbackIdHash {
  std::size_t operator()(const CallbackId& id) const {
    std::size_t h = 0;
    // Byte order counts: starting from h = 0, bytes 1 then 2 give 1 * 131 + 2 = 133, while 2 then
    // 1 give 263. Overflow just wraps, since the type is unsigned.
    for (auto b : id.bytes) h = h * 131 + b;
    return h;
  }
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<CallbackId, ClipboardCallback, CallbackIdHash> callbacks;
};
Registry& clipboard_callback_registry() {
  static Registry registry;
  return registry;
}

// Empties the clipboard from inside a callback; a failure is logged.
void clear_in_callback(platform::ClipboardContext& clipboard) {
  // Works through the context the run already has open, where clear_clipboard_data opens one of
  // its own.
  if (auto cleared = clipboard.clear(); !cleared)
    log_event(logging::Level::Error, fmt::format("Failed to clear clipboard: {}", platform::display(cleared.error())));
}

}  // namespace

CallbackId new_callback_id() {
  CallbackId id;
  // Identifiers are map keys, so without random bytes two callbacks could share one and displace
  // each other; the process ends instead.
  if (!platform::gen_random(id.bytes)) std::terminate();
  id.bytes = base::uuid_v4(id.bytes);
  return id;
}

std::string callback_id_text(const CallbackId& id) { return base::uuid_text(id.bytes); }

base::Result<CallbackId, CallbackError> add_callback(ClipboardCallback callback) {
  return add_callback_with_id(new_callback_id(), std::move(callback));
}

base::Result<CallbackId, CallbackError> add_callback_with_id(CallbackId id, ClipboardCallback callback) {
  auto& registry = clipboard_callback_registry();
  std::lock_guard lock(registry.mutex);
  // A known identifier gets the new callback in place of the old one, and the caller still
  // receives the error below: a failure here does not mean the registry is unchanged.
  auto [it, inserted] = registry.callbacks.insert_or_assign(id, std::move(callback));
  if (!inserted) return base::fail(CallbackError{"Callback already exists"});
  return id;
}

base::Result<void, CallbackError> remove_callback(const CallbackId& id) {
  auto& registry = clipboard_callback_registry();
  std::lock_guard lock(registry.mutex);
  if (registry.callbacks.erase(id) == 0) return base::fail(CallbackError{"Callback not found"});
  return {};
}

void run_clipboard_callbacks() {
  auto& registry = clipboard_callback_registry();
  std::lock_guard lock(registry.mutex);
  auto clipboard = platform::clipboard()->open();
  if (!clipboard) return;
  ClipboardText text;
  if (auto read = (*clipboard)->get_text()) {
    text = std::move(*read);
  } else {
    // Only content of another format is judged; our own clear must not loop.
    if (registry.callbacks.empty()) return;
    // A failed read alone does not tell an empty clipboard from an image. Only a definite yes goes
    // on, with text left unset; a no or a failed query ends the run silently.
    auto other = platform::clipboard()->holds_non_text();
    if (!other || !*other) return;
  }
  for (const auto& [id, callback] : registry.callbacks) (*callback)(**clipboard, text);
}

ApprovedText& approved_clipboard_text() {
  static ApprovedText approved;
  return approved;
}

void set_approved_text(const std::string& text) {
  {
    // Stored and unlocked before the clipboard is written. The write can start a run on the
    // monitor's thread, and check_clipboard_text there empties the clipboard if it finds this
    // mutex taken or no text stored.
    auto& approved = approved_clipboard_text();
    std::lock_guard lock(approved.mutex);
    approved.text = text;
  }
  log_event(logging::Level::Info, fmt::format("Set approved text: {}", length_of(text)));
  auto clipboard = platform::clipboard()->open();
  // A failed open is turned into the same result type as a failed write, so one branch logs both.
  // Either way the approved text stays stored.
  auto written =
      clipboard ? (*clipboard)->set_text(text) : platform::OsResult<void>(std::unexpected(clipboard.error()));
  if (!written)
    log_event(logging::Level::Error,
              fmt::format("Failed to set clipboard data: {}", platform::display(written.error())));
}

void clear_clipboard_data() {
  auto clipboard = platform::clipboard()->open();
  auto cleared = clipboard ? (*clipboard)->clear() : platform::OsResult<void>(std::unexpected(clipboard.error()));
  if (!cleared)
    log_event(logging::Level::Error,
              fmt::format("Failed to clear clipboard data: {}", platform::display(cleared.error())));
}

void log_clipboard_text(platform::ClipboardContext&, const ClipboardText& text) {
  log_event(logging::Level::Info, fmt::format("Clipboard data: {}", length_of(text)));
}

void check_clipboard_text(platform::ClipboardContext& clipboard, const ClipboardText& text) {
  auto& approved = approved_clipboard_text();
  // Does not wait for the lock: when it is taken the text cannot be compared, so it counts as
  // unapproved and the clipboard is emptied.
  std::unique_lock lock(approved.mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    log_event(logging::Level::Error, "Failed to lock approved text: the approved text is in use by another thread");
    clear_in_callback(clipboard);
    return;
  }
  if (!approved.text) {
    log_event(logging::Level::Error, "Failed to get approved text");
    clear_in_callback(clipboard);
    return;
  }
  // Unset text never matches, so an image goes on to be replaced like a foreign text.
  if (text && *approved.text == *text) return;
  log_event(logging::Level::Warn, fmt::format("Clipboard data is not approved: {}", length_of(text)));
  // This write is a clipboard change too. The run it causes finds the approved text and returns at
  // the comparison above, which ends the cycle.
  if (auto written = clipboard.set_text(*approved.text); !written)
    log_event(logging::Level::Error,
              fmt::format("Failed to set clipboard data: {}", platform::display(written.error())));
}

ClipboardCallback new_clipboard_callback() { return std::make_shared<const ClipboardCallbackFn>(log_clipboard_text); }

ClipboardCallback new_approved_text_callback() {
  return std::make_shared<const ClipboardCallbackFn>(check_clipboard_text);
}

std::size_t character_count(const std::string& text) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped. For "ü", bytes C3 BC, C3
  // masks to C0 and counts, BC masks to 80 and does not, giving 1.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace lockdown_shared::clipboard
