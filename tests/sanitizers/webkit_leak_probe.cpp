// A WebKitGTK web view, made as the shell's GTK backend makes it, that loads
// a page and ends when the load has finished, under the sanitized twins'
// settings. Given "leak", its load-changed handler loses a block of its own:
// the leak check must report it, though WebKit runs the handler and keeps
// memory of its own until exit.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <new>

#include "untracked_allocations.hpp"

namespace {

// The last block lost, held only while the handler runs.
void* volatile lost_block = nullptr;

void leak_at_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  lost_block = ::operator new(48);
  lost_block = nullptr;
  gtk_main_quit();
}

void quit_at_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  const bool leak = argc > 1 && std::strcmp(argv[1], "leak") == 0;
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  WebKitWebView* view = nullptr;
  {
    [[maybe_unused]] const shell::UntrackedAllocations webkit_keeps;
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, nullptr));
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(leak ? leak_at_load : quit_at_load), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(view, "<p>probe</p>", "https://probe.example.org/");
  gtk_main();
  gtk_widget_destroy(window);
  return 0;
}
