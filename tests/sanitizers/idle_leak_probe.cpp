// A GLib main loop that runs one idle callback, under the sanitized twins'
// settings. Given "leak", the callback loses a block of its own: the leak
// check must report it, whatever the suppressions let GLib keep.
#include <glib.h>

#include <cstring>
#include <new>

namespace {

// The last block lost, held only while the callback runs.
void* volatile lost_block = nullptr;

gboolean leak_in_idle(gpointer loop) {
  lost_block = ::operator new(48);
  lost_block = nullptr;
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

gboolean quit_in_idle(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  const bool leak = argc > 1 && std::strcmp(argv[1], "leak") == 0;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_idle_add(leak ? leak_in_idle : quit_in_idle, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}
