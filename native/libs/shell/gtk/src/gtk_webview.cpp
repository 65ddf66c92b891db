// Web views: the program's scheme, the bridge's handlers and scripts,
// navigation, download and page-load callbacks.
#include <cmath>
#include <utility>

#include "gtk_state.hpp"
#include "logging/log.hpp"
#include "shell/patterns.hpp"
#include "shell/settings.hpp"
#include "untracked_allocations.hpp"

namespace shell {
namespace {
constexpr const char* kGtkWebviewTarget = "shell::gtk";

std::string own_url(std::string_view path) {
  std::string url = std::string(settings::kAppScheme) + "://" + std::string(settings::kAppHost);
  if (path.empty() || path.front() != '/') url += '/';
  return url + std::string(path);
}

bool is_own_url(std::string_view url) {
  auto parts = split_url(url);
  return parts && parts->scheme == settings::kAppScheme;
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* assets = static_cast<const AssetTable*>(data);
  std::string host;
  if (auto parts = split_url(webkit_uri_scheme_request_get_uri(request))) host = parts->host;
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = host == settings::kAppHost && assets ? serve_asset(*assets, path ? path : "/") : std::nullopt;
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* bytes = new std::vector<std::uint8_t>(std::move(served->bytes));
  GBytes* body = g_bytes_new_with_free_func(
      bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gssize(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  // Module scripts are fetched in CORS mode; the program's own origin may read them.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->mime_type.c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                              own_url("").substr(0, own_url("").size() - 1).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

std::string converted(JSCValue* value, GtkBackend::State& s) {
  char* text = jsc_value_to_string(value);
  std::string out = text ? text : "";
  g_free(text);
  s.post_bytes_converted += out.size();
  return out;
}

// WebKit has moved the posted value into the program; nothing of it is
// converted before its length and its head have been looked at.
void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data, World world) {
  auto* v = static_cast<GtkWebviewState*>(data);
  if (!v->backend->hooks.on_message) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  PagePost post;
  post.units = "UTF-16 code units";
  if (jsc_value_is_string(value)) {
    JSCValue* length = jsc_value_object_get_property(value, "length");
    if (length && jsc_value_is_number(length)) post.length = std::size_t(jsc_value_to_double(length));
    if (length) g_object_unref(length);
    GtkBackend::State* s = v->backend;
    post.head = [value, s](std::size_t units) {
      JSCValue* head =
          jsc_value_object_invoke_method(value, "substring", G_TYPE_INT, 0, G_TYPE_INT, gint(units), G_TYPE_NONE);
      std::string out = head && jsc_value_is_string(head) ? converted(head, *s) : std::string();
      if (head) g_object_unref(head);
      return out;
    };
    post.text = [value, s] { return converted(value, *s); };
  }
  // The view's URL is already the next page's while a load is under way;
  // the post is the shown document's (its token ended at the next commit).
  v->backend->hooks.on_message(v->label, world, v->committed_url, post);
}

void on_page_message(WebKitUserContentManager* m, WebKitJavascriptResult* r, gpointer data) {
  on_message(m, r, data, World::Page);
}
void on_isolated_message(WebKitUserContentManager* m, WebKitJavascriptResult* r, gpointer data) {
  on_message(m, r, data, World::Isolated);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* v = static_cast<GtkWebviewState*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (webkit_response_policy_decision_is_main_frame_main_resource(response))
      follow_page_world(*v, PageStep::MainFrameResponse, uri ? uri : "");
    if (webkit_response_policy_decision_is_mime_type_supported(response)) return FALSE;
    if (v->spec.on_download && !v->spec.on_download(uri ? uri : "")) webkit_policy_decision_ignore(decision);
    else webkit_policy_decision_download(decision);
    return TRUE;
  }
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string url = target ? target : "";
  const bool program_load = !v->asked_url.empty() && url == v->asked_url;
  if (program_load) v->asked_url.clear();
  // A remote page never opens the program's own pages; the program may.
  const std::string& shown = v->committed_url;
  if (is_own_url(url) && !program_load && !shown.empty() && !is_own_url(shown) && shown != "about:blank") {
    HV_WARN(kGtkWebviewTarget, "navigation to the program's scheme refused", {"webview", v->label}, {"url", url});
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  NavigationRequest request{url, bool(webkit_navigation_action_is_redirect(action)), true};
  if (v->spec.on_navigation && !v->spec.on_navigation(request)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  install_scripts(*v, url);  // the next document gets fresh tokens
  follow_page_world(*v, PageStep::NavigationAllowed, url, program_load);
  webkit_policy_decision_use(decision);
  return TRUE;
}

// The first scripts the main-frame load under way may have given its
// document: those made for the navigation it started with (the view's URL
// when it starts), else the newest.
std::uint64_t first_scripts_of_load(const GtkWebviewState& v, std::string_view started) {
  for (auto it = v.scripts_made.rbegin(); it != v.scripts_made.rend(); ++it)
    if (it->second == started) return it->first;
  return v.scripts_made.empty() ? 0 : v.scripts_made.back().first;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* v = static_cast<GtkWebviewState*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  if (event == WEBKIT_LOAD_STARTED) v->loading_document = first_scripts_of_load(*v, uri ? uri : "");
  if (event == WEBKIT_LOAD_COMMITTED) {
    v->committed = true;
    v->committed_url = uri ? uri : "";
    if (v->backend->hooks.document_shown) v->backend->hooks.document_shown(v->label, v->loading_document);
    follow_page_world(*v, PageStep::Committed, v->committed_url);
  }
  if (event == WEBKIT_LOAD_FINISHED) follow_page_world(*v, PageStep::LoadFinished, v->committed_url);
  if (!v->spec.on_page_load) return;
  if (event == WEBKIT_LOAD_STARTED) v->spec.on_page_load({PageLoadKind::Started, uri ? uri : ""});
  if (event == WEBKIT_LOAD_FINISHED) v->spec.on_page_load({PageLoadKind::Finished, uri ? uri : ""});
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* state = static_cast<GtkBackend::State*>(data);
  WebKitWebView* view = webkit_download_get_web_view(download);
  for (auto& [_, v] : state->views) {
    if (v->view != view || !v->spec.on_download) continue;
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    if (!v->spec.on_download(uri ? uri : "")) webkit_download_cancel(download);
  }
}

WebKitUserScript* user_script(const std::string& source, World world) {
  if (world == World::Isolated)
    return webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                            std::string(settings::kIsolatedWorld).c_str(), nullptr, nullptr);
  return webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
}

}  // namespace

WebKitWebView* new_web_view(WebKitWebContext* context) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitWebView* view = nullptr;
  {
    [[maybe_unused]] const UntrackedAllocations webkit_keeps;
    view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
  }
  g_object_unref(ucm);
  return WEBKIT_WEB_VIEW(g_object_ref_sink(view));
}

// A script in the view's first, empty document needs a web process, so it
// starts one; unlike a load, it leaves the view's history empty.
void start_spare_view(GtkBackend::State& s) {
  s.spare_view = new_web_view(s.context);
  webkit_web_view_evaluate_javascript(s.spare_view, "0", -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

WebKitWebContext* web_context_for(const AssetTable* assets) {
  static WebKitWebContext* context = nullptr;
  if (context) return context;
  context = webkit_web_context_new_ephemeral();
  std::string scheme(settings::kAppScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, const_cast<AssetTable*>(assets), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  return context;
}

void install_scripts(GtkWebviewState& v, const std::string& url) {
  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(v.view);
  webkit_user_content_manager_remove_all_scripts(ucm);
  if (!v.backend->hooks.new_document) return;
  BridgeScripts bridge = v.backend->hooks.new_document(v.label);
  v.scripts_made.emplace_back(bridge.document, url);
  if (v.scripts_made.size() > 8) v.scripts_made.erase(v.scripts_made.begin());
  std::vector<std::pair<std::string, World>> scripts = {{bridge.page, World::Page}, {bridge.isolated, World::Isolated}};
  for (const auto& s : v.spec.init_scripts) scripts.emplace_back(s.source, s.world);
  for (const auto& [source, world] : scripts) {
    WebKitUserScript* script = user_script(source, world);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
  }
}

namespace {
// Registers the page world's handler when a page at `url` may call, and
// removes it when it may not.
void judge_page_world(GtkWebviewState& v, const std::string& url) {
  bool open = !v.backend->hooks.page_world_open || v.backend->hooks.page_world_open(v.label, url);
  if (open == v.page_world_open) return;
  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(v.view);
  std::string name(settings::kPageHandler);
  if (open) webkit_user_content_manager_register_script_message_handler(ucm, name.c_str());
  else webkit_user_content_manager_unregister_script_message_handler(ucm, name.c_str());
  v.page_world_open = open;
  HV_DEBUG(kGtkWebviewTarget, open ? "page world opened" : "page world closed", {"webview", v.label}, {"url", url});
}
}  // namespace

// The handler is registered exactly while the page to come, or the page
// shown, may call, and it is judged before a document starts, so that a
// page that may call nothing never finds it at its first script:
// - at the decision of a load the program asked for (a reload among them),
//   and of the view's first load: the target's judgement. Other decisions
//   name no frame (a frame's navigation comes as one too) and change nothing;
// - at the main frame's response, the page's own loads, redirected or not,
//   and history moves included: the target's judgement;
// - at the commit, and at the end of a load (one that showed no document
//   leaves the page before it): the judgement of the page shown.
// The views keep no back-forward cache, so every page shown comes through a
// response; WebKitGTK gives a page restored from that cache none.
void follow_page_world(GtkWebviewState& v, PageStep step, const std::string& url, bool program_load) {
  switch (step) {
    case PageStep::NavigationAllowed:
      if (program_load || !v.committed) judge_page_world(v, url);
      return;
    case PageStep::MainFrameResponse: judge_page_world(v, url); return;
    case PageStep::Committed:
    case PageStep::LoadFinished:
      if (v.committed) judge_page_world(v, url);
      return;
  }
}

void connect_webview(GtkWebviewState& v) {
  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(v.view);
  std::string page = "script-message-received::" + std::string(settings::kPageHandler);
  std::string isolated = "script-message-received::" + std::string(settings::kIsolatedHandler);
  g_signal_connect(ucm, page.c_str(), G_CALLBACK(on_page_message), &v);
  g_signal_connect(ucm, isolated.c_str(), G_CALLBACK(on_isolated_message), &v);
  // The page world's handler waits for the first navigation's decision, so
  // a view whose first page may call nothing never has it.
  webkit_user_content_manager_register_script_message_handler_in_world(
      ucm, std::string(settings::kIsolatedHandler).c_str(), std::string(settings::kIsolatedWorld).c_str());
  g_signal_connect(v.view, "decide-policy", G_CALLBACK(on_decide_policy), &v);
  g_signal_connect(v.view, "load-changed", G_CALLBACK(on_load_changed), &v);
}

asio::awaitable<Result<void>> GtkBackend::add_webview(const std::string& window, WebviewSpec spec,
                                                      PhysicalPosition position, PhysicalSize size) {
  return state_->call([this, window, spec = std::move(spec), position, size]() mutable -> Result<void> {
    State& s = *state_;
    GtkWindowState* w = HV_TRY(s.window(window));
    if (s.views.contains(spec.label)) return fail(ShellError::Kind::Backend, "webview exists: " + spec.label);
    static bool downloads_connected = false;
    if (!downloads_connected) {
      g_signal_connect(s.context, "download-started", G_CALLBACK(on_download_started), &s);
      downloads_connected = true;
    }
    auto v = std::make_unique<GtkWebviewState>();
    v->backend = &s;
    v->label = spec.label;
    v->window = window;
    v->view = std::exchange(s.spare_view, nullptr);
    if (!v->view) v->view = new_web_view(s.context);
    WebKitSettings* settings = webkit_web_view_get_settings(v->view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // A page restored from the back-forward cache comes without a response,
    // so the page world's handler could not be judged before it shows.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    // HV_WEBKIT_CONSOLE=1 writes the pages' console to standard output (diagnosis).
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing sets the environment while the loop runs
    if (const char* console = std::getenv("HV_WEBKIT_CONSOLE"); console && std::string(console) == "1")
      webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    v->spec = std::move(spec);
    connect_webview(*v);
    std::string url = v->spec.external_url ? *v->spec.external_url : own_url(v->spec.app_path);
    install_scripts(*v, url);
    int scale = s.scale(window);
    gtk_layout_put(GTK_LAYOUT(w->layout), GTK_WIDGET(v->view), position.x / scale, position.y / scale);
    g_object_unref(v->view);  // the layout holds it now
    s.request_size(*v, int(size.width) / scale, int(size.height) / scale);
    gtk_widget_show(GTK_WIDGET(v->view));
    // The window's first web view has the keyboard, as when it is opened:
    // the window is shown before its web views are added, so GTK's own
    // first focus found nothing to give it to.
    if (!gtk_window_get_focus(GTK_WINDOW(w->window))) gtk_widget_grab_focus(GTK_WIDGET(v->view));
    s.remember_place(*v);
    auto* raw = v.get();
    s.views.emplace(raw->label, std::move(v));
    raw->asked_url = url;
    webkit_web_view_load_uri(raw->view, url.c_str());
    return {};
  });
}

asio::awaitable<Result<void>> GtkBackend::webview_set_position(const std::string& webview, PhysicalPosition p) {
  return state_->call([this, webview, p]() -> Result<void> {
    GtkWebviewState* v = HV_TRY(state_->webview(webview));
    int scale = state_->scale(v->window);
    gtk_layout_move(GTK_LAYOUT(state_->windows.at(v->window)->layout), GTK_WIDGET(v->view), p.x / scale, p.y / scale);
    state_->request_size(*v, v->width, v->height);
    state_->remember_place(*v);
    return {};
  });
}

asio::awaitable<Result<void>> GtkBackend::webview_set_size(const std::string& webview, PhysicalSize size) {
  return state_->call([this, webview, size]() -> Result<void> {
    GtkWebviewState* v = HV_TRY(state_->webview(webview));
    int scale = state_->scale(v->window);
    state_->request_size(*v, int(size.width) / scale, int(size.height) / scale);
    state_->remember_place(*v);
    return {};
  });
}

asio::awaitable<Result<void>> GtkBackend::webview_set_visible(const std::string& webview, bool visible) {
  return state_->call([this, webview, visible]() -> Result<void> {
    GtkWebviewState* v = HV_TRY(state_->webview(webview));
    gtk_widget_set_visible(GTK_WIDGET(v->view), visible);
    return {};
  });
}

asio::awaitable<Result<void>> GtkBackend::webview_close(const std::string& webview) {
  return state_->call([this, webview]() -> Result<void> {
    GtkWebviewState* v = HV_TRY(state_->webview(webview));
    g_signal_handlers_disconnect_by_data(v->view, v);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(v->view), v);
    gtk_widget_destroy(GTK_WIDGET(v->view));
    state_->views.erase(webview);
    return {};
  });
}

asio::awaitable<Result<void>> GtkBackend::webview_navigate(const std::string& webview, const std::string& url) {
  return state_->call([this, webview, url]() -> Result<void> {
    GtkWebviewState* v = HV_TRY(state_->webview(webview));
    v->asked_url = url;
    webkit_web_view_load_uri(v->view, url.c_str());
    return {};
  });
}

asio::awaitable<Result<void>> GtkBackend::load_html(const std::string& webview, const std::string& html,
                                                    const std::string& base_url) {
  return state_->call([this, webview, html, base_url]() -> Result<void> {
    GtkWebviewState* v = HV_TRY(state_->webview(webview));
    v->asked_url = base_url.empty() ? "about:blank" : base_url;
    webkit_web_view_load_html(v->view, html.c_str(), base_url.c_str());
    return {};
  });
}

asio::awaitable<Result<void>> GtkBackend::set_network_proxy(const std::string& url) {
  return state_->call([this, url]() -> Result<void> {
    WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(url.c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(state_->context),
                                                           WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
    return {};
  });
}

asio::awaitable<Result<void>> GtkBackend::trust_certificate(const std::string& pem, const std::string& host) {
  return state_->call([this, pem, host]() -> Result<void> {
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_pem(pem.c_str(), -1, &error);
    if (!certificate) {
      std::string text = error ? error->message : "unreadable certificate";
      if (error) g_error_free(error);
      return fail(ShellError::Kind::Backend, "invalid certificate: " + text);
    }
    webkit_web_context_allow_tls_certificate_for_host(state_->context, certificate, host.c_str());
    g_object_unref(certificate);
    return {};
  });
}

asio::awaitable<Result<void>> GtkBackend::webview_reload(const std::string& webview) {
  return state_->call([this, webview]() -> Result<void> {
    GtkWebviewState* v = HV_TRY(state_->webview(webview));
    const char* uri = webkit_web_view_get_uri(v->view);
    v->asked_url = uri ? uri : "";  // a load the program asked for
    webkit_web_view_reload(v->view);
    return {};
  });
}

asio::awaitable<Result<void>> GtkBackend::webview_set_zoom(const std::string& webview, double zoom) {
  return state_->call([this, webview, zoom]() -> Result<void> {
    GtkWebviewState* v = HV_TRY(state_->webview(webview));
    if (!(zoom > 0) || !std::isfinite(zoom)) return fail(ShellError::Kind::Backend, "invalid zoom factor");
    webkit_web_view_set_zoom_level(v->view, zoom);
    return {};
  });
}

asio::awaitable<Result<std::string>> GtkBackend::webview_url(const std::string& webview) {
  return state_->call([this, webview]() -> Result<std::string> {
    GtkWebviewState* v = HV_TRY(state_->webview(webview));
    const char* uri = webkit_web_view_get_uri(v->view);
    return std::string(uri ? uri : "");
  });
}

Result<void> GtkBackend::webview_eval(const std::string& webview, const std::string& script, World world) {
  State* s = state_.get();
  auto eval = [s, webview, script, world]() -> Result<void> {
    GtkWebviewState* v = HV_TRY(s->webview(webview));
    std::string world_name(settings::kIsolatedWorld);
    webkit_web_view_evaluate_javascript(v->view, script.c_str(), gssize(script.size()),
                                        world == World::Isolated ? world_name.c_str() : nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    return {};
  };
  if (s->on_main()) return eval();
  // Run behind the calls queued before it; once the loop has ended the
  // state may be gone, and the script with it.
  auto calls = s->calls;
  auto queued = [calls, eval = std::move(eval), webview] {
    if (calls->ended()) return;
    if (auto r = eval(); !r)
      HV_WARN(kGtkWebviewTarget, "script not evaluated", {"webview", webview}, {"err", r.error()});
  };
  if (!s->post(std::move(queued))) return fail(ShellError::Kind::EventLoopClosed);
  return {};
}

}  // namespace shell
