// A bare WebKitGTK window that shows the program's embedded front end from
// its asset table, for benchmarks that weigh the program against it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <vector>

#include "context/generated_context.hpp"
#include "shell/assets.hpp"

namespace bench_support {

// Serves the embedded front end to a WebKitGTK view from memory and blocks until the page has
// painted. run_bare_window registers the "bare" scheme with bare_serve and the asset table before
// it loads the page, so requests under that scheme come back to bare_serve, which answers from the
// table or with a not-found error. A script injected into the page posts a "painted" message,
// whose signal handler calls the callback that ends the loop. Table and callback are static, so
// the handlers can still reach them whenever they run.
inline void bare_serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* table = static_cast<shell::AssetTable*>(data);
  auto served = shell::serve_asset(*table, webkit_uri_scheme_request_get_path(request));
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The stream is read after this function returns, so the bytes move to a heap vector that the
  // GBytes free function deletes with the last reference.
  auto* bytes = new std::vector<std::uint8_t>(std::move(served->bytes));
  GBytes* body = g_bytes_new_with_free_func(
      bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gssize(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->mime_type.c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "bare://localhost");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

// Shows the entry page in a 1200 x 800 window and runs the GTK loop until
// `on_painted` (called at the page's first paint) quits it.
inline int run_bare_window(void (*on_painted)()) {
  static shell::AssetTable table = app_lib::context::embedded_assets();
  // The lambda below captures nothing, as a plain C callback must, and reaches the callback
  // through this static, which is set on the first call only.
  static void (*painted)() = on_painted;
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "bare", bare_serve, &table, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // Connected before the handler is registered, so no message can arrive unheard.
  g_signal_connect(ucm, "script-message-received::painted",
                   G_CALLBACK(+[](WebKitUserContentManager*, gpointer, gpointer) { painted(); }), nullptr);
  webkit_user_content_manager_register_script_message_handler(ucm, "painted");
  // The outer frame callback runs before its frame is painted; the nested one waits for the next
  // frame, so the message follows the first paint.
  WebKitUserScript* user = webkit_user_script_new(
      "requestAnimationFrame(() => requestAnimationFrame(() => window.webkit.messageHandlers.painted.postMessage(1)));",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, user);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

}  // namespace bench_support
