// hv-platform clipboard: what the machine's clipboard holds, and content put
// there as another program would.
#include "args.hpp"
#include "platform/sim/clipboard_admin.hpp"

namespace hv_platform {

// Prints the clipboard's content, or changes it from outside the program under test. Show returns
// by itself; the changing branches leave their result in done, which becomes the exit code. The
// number of words has to match too, so a text with spaces must be quoted to arrive as one word.
int clipboard_command(platform::sim::Machine& machine, const Args& args) {
  namespace admin = platform::sim::admin;
  const auto& w = args.words;
  platform::OsResult<void> done;
  if (w.size() == 1 && w[0] == "show") {
    auto c = admin::clipboard_content(machine);
    if (!c) return fail_with(c.error());
    using Kind = admin::ClipboardContent::Kind;
    if (c->kind == Kind::Text) fmt::print("text: {}\n", c->text);
    else if (c->kind == Kind::Other) fmt::print("other content: {}\n", c->text);
    else fmt::print("empty\n");
    return kExitOk;
  } else if (w.size() == 2 && w[0] == "set") {
    done = admin::set_clipboard_text(machine, w[1]);
  } else if (w.size() == 2 && w[0] == "other") {
    done = admin::set_clipboard_other(machine, w[1]);
  } else if (w.size() == 1 && w[0] == "empty") {
    done = admin::empty_clipboard(machine);
  } else if (w.size() == 2 && w[0] == "hold" && (w[1] == "on" || w[1] == "off")) {
    // While held, the clipboard refuses to open for other programs, and it stays held after this
    // command has exited, until "hold off".
    done = admin::hold_clipboard(machine, w[1] == "on");
  } else {
    return usage_error("clipboard show|set TEXT|other FORMAT|empty|hold on|off");
  }
  return done ? kExitOk : fail_with(done.error());
}

}  // namespace hv_platform
