/*
 * Empties the clipboard and turns any failure into a ClipboardError, which is logged and returned.
 * The two text functions share one table, indexed by the error's kind, for the name and the
 * message.
 */
#include "lockdown_shared/clipboard/clipboard_blocker.hpp"

#include <fmt/format.h>

#include "logging/log.hpp"
#include "platform/backends.hpp"

namespace lockdown_shared::clipboard {

namespace {

constexpr const char* kClipboardBlockerTarget = "lockdown_shared::clipboard::clipboard_blocker";

struct Variant {
  const char* name;
  const char* text;
};
// Rows must stay in the order of ClipboardError::Kind, because the kind's number is used as the
// index.
constexpr Variant kVariants[] = {
    {"CreateClipboardContextFailed", "failed to create clipboard context: {}"},
    {"ClearClipboardFailed", "failed to clear clipboard: {}"},
    {"AddCallbackFailed", "failed to add callback: {}"},
};

}  // namespace

std::string display(const ClipboardError& error) {
  // The format comes from the table at run time, so fmt::runtime is needed and the compiler does
  // not check the placeholder.
  return fmt::format(fmt::runtime(kVariants[static_cast<int>(error.kind())].text), error.text());
}

std::string debug_text(const ClipboardError& error) {
  // {:?} quotes and escapes the text, giving for example ClearClipboardFailed("busy").
  return fmt::format("{}({:?})", kVariants[static_cast<int>(error.kind())].name, error.text());
}

base::Result<void, ClipboardError> try_clear_clipboard() {
  auto opened = platform::clipboard()->open();
  // A failed open becomes a failed clear, so both cases share the logging and return below.
  auto cleared = opened ? (*opened)->clear() : platform::OsResult<void>(std::unexpected(opened.error()));
  if (cleared) return {};
  auto text = platform::display(cleared.error());
  // The message is formatted only when the level is enabled; the error is returned either way.
  if (logging::enabled(logging::Level::Error, kClipboardBlockerTarget))
    logging::emit(logging::Level::Error, kClipboardBlockerTarget, fmt::format("Failed to clear clipboard: {}", text),
                  {}, __FILE__, __LINE__);
  return base::fail(ClipboardError::ClearClipboardFailed(text));
}

}  // namespace lockdown_shared::clipboard
