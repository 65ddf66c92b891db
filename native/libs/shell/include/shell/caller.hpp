// Who sent a command: taken by the shell from the web view that posted the
// message and the address of the document it shows, never from the message
// itself.
#pragma once

#include <string>

namespace shell {

// The script world a message came from: the page's own world, or the
// isolated world of the program's injected scripts.
enum class World { Page, Isolated };

struct Caller {
  std::string window_label;
  std::string webview_label;
  std::string url;     // the document shown, as noted when its load committed
  bool local = false;  // the page is served by the shell from the embedded assets
  World world = World::Page;
};

}  // namespace shell
