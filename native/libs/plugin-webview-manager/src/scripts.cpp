// Scripts injected into the main frame of the web views.
#include "plugin_webview_manager/manager.hpp"

namespace plugin_webview_manager {

// Kept as a macro, not a constant, so that the preprocessor can paste the same handler into two
// scripts by joining adjacent string literals. Each script that uses it is then one complete
// literal that needs no work at run time.
#define HV_RELOAD_BLOCK                                                   \
  "document.addEventListener('keydown', function (event) {\n"             \
  "  if (event.key === 'F5' || (event.ctrlKey && event.key === 'r') ||\n" \
  "      (event.metaKey && event.key === 'r')) {\n"                       \
  "    event.preventDefault();\n"                                         \
  "  }\n"                                                                 \
  "});\n"

const char* const kReloadBlockScript = HV_RELOAD_BLOCK;

// The reload block comes first and the other guards are appended to it. The observer is set up on
// DOMContentLoaded because document.body does not exist earlier. It scans the whole document again
// after each added or removed node, since the player builds its buttons late. Setting disabled
// changes an attribute, and the observer watches child nodes, so the callback does not trigger
// itself.
const char* const kChildGuardScript = HV_RELOAD_BLOCK
    "document.addEventListener('contextmenu', function (event) { event.preventDefault(); });\n"
    "document.addEventListener('DOMContentLoaded', function () {\n"
    "  var selector = '.ytp-share-button, .ytp-copylink-button, .ytp-watch-later-button, '\n"
    "      + '.ytp-airplay-button, .ytp-miniplayer-button';\n"
    "  new MutationObserver(function () {\n"
    "    document.querySelectorAll('input').forEach(function (input) {\n"
    "      if (input.type === 'file') input.disabled = true;\n"
    "    });\n"
    "    document.querySelectorAll(selector).forEach(function (button) { button.disabled = true; });\n"
    "  }).observe(document.body, { childList: true, subtree: true });\n"
    "});\n"
    "window.showOpenFilePicker = function () { throw new Error('File picker operation is now allowed'); };\n"
    "window.showSaveFilePicker = function () { throw new Error('Save file picker operation is now allowed'); };\n"
    "window.showDirectoryPicker = function () {\n"
    "  throw new Error('Directory picker operation is now allowed');\n"
    "};\n"
    "window.confirm = function (message) { console.log(message); return true; };\n";

#undef HV_RELOAD_BLOCK

// The copy scripts run in the isolated world, whose bridge may call the
// clipboard guard and the info logger.
const char* const kCopyAllowedScript =
    "(function () {\n"
    "  function pass(event) {\n"
    "    event.preventDefault();\n"
    "    var text = window.getSelection().toString();\n"
    "    window.__HV_IPC__.invoke('plugin:lockdown-lite|set_clipboard_text', { text: text });\n"
    "  }\n"
    "  document.addEventListener('copy', pass);\n"
    "  document.addEventListener('cut', pass);\n"
    "})();\n";

// Counterpart of the script above for views that may not copy: the event is cancelled in the same
// way, but the selection is not read and a log message is sent instead.
const char* const kCopyBlockedScript =
    "(function () {\n"
    "  function block(event) {\n"
    "    event.preventDefault();\n"
    "    window.__HV_IPC__.invoke('send_info', { msg: 'Attempt to copy when allowExternalPaste = false' });\n"
    "  }\n"
    "  document.addEventListener('copy', block);\n"
    "  document.addEventListener('cut', block);\n"
    "})();\n";

// The null test matters because calling pause on a missing element would throw. querySelector
// returns the first match, so further videos on the page keep playing.
const char* const kPauseVideoScript =
    "if (document.querySelector(\"video\")) {\r\n"
    "\tdocument.querySelector(\"video\").pause();\r\n"
    "}\r\n";

}  // namespace plugin_webview_manager
