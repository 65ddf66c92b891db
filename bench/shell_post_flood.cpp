// bench-deps: shell-gtk halvarin-context OpenSSL::SSL
// bench-private-includes: native/libs/plugin-webview-manager/gtk-tests
// The event loop's longest stall while pages flood the bridge: three web
// views (the main view showing a remote HTTPS page, an HTTPS child and an
// HTTP child, all from local test sites) each post 3 x 30 MB and 3 x 100 MB
// as "plugin:lockdown-lite|set_clipboard_text" calls: the HTTPS pages' 30 MB
// calls are admitted and read whole, their 100 MB calls are over the bound,
// and the HTTP page may call nothing. Beside it, in the same run: the same
// program whose pages do not post, and a bare WebKitGTK program whose
// handler takes the same posts and does nothing with them (WebKit's own move
// of the value into the program). Each is a process of its own; run under
// openbox on a virtual display:
//   xvfb-run -a -s "-screen 0 1280x1024x24" bash scripts/with-window-manager.sh build/bench/bench-shell_post_flood
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "context/generated_context.hpp"
#include "shell/app.hpp"
#include "shell/gtk_backend.hpp"
#include "test_sites.cpp"  // NOLINT(bugprone-suspicious-include): the tests' local sites, built here
#include "test_sites.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const char* kExam = "https://exam.example.org/";
const char* kTool = "https://tool.example.org/";
const char* kPlain = "http://plain.example.org/";

// The page world posts through the bridge where it has one, else straight
// to the handler named in `window.__flood_handler` (the bare program), else
// it tries the bridge's handler, which a page that may call nothing lacks.
// The title says "done" when every post has been answered or refused.
std::string page(bool posts) {
  std::string script = R"JS(
    const sizes = [30e6, 30e6, 30e6, 100e6, 100e6, 100e6];
    let unanswered = 0;
    async function flood() {
      for (const size of sizes) {
        const text = 'x'.repeat(size);
        try {
          if (window.__HV_IPC__) {
            const call = window.__HV_IPC__.invoke('plugin:lockdown-lite|set_clipboard_text', {text: text})
              .then(() => true, () => true);
            const late = new Promise((resolve) => setTimeout(() => resolve(false), 10000));
            if (!(await Promise.race([call, late]))) unanswered++;
          } else {
            const handlers = window.webkit.messageHandlers;
            const handler = handlers[window.__flood_handler || 'hvBridge'];
            handler.postMessage(JSON.stringify({token: 'none', id: 1, cmd: 'c', args: {text: text}}));
            await new Promise((resolve) => setTimeout(resolve, 0));
          }
        } catch (e) {}
      }
    }
    (POSTS ? flood() : Promise.resolve()).then(() => { document.title = 'done ' + unanswered; });
  )JS";
  script.replace(script.find("POSTS"), 5, posts ? "true" : "false");
  return "<html><head><title>loading</title></head><body><script>" + script + "</script></body></html>";
}

// Longest gap between the beats of a high-priority 5 ms timer on the loop.
struct StallMeter {
  Clock::time_point last = Clock::now();
  double longest_ms = 0;
  void start() {
    g_timeout_add_full(
        G_PRIORITY_HIGH, 5,
        [](gpointer p) -> gboolean {
          auto* m = static_cast<StallMeter*>(p);
          auto now = Clock::now();
          m->longest_ms = std::max(m->longest_ms, std::chrono::duration<double, std::milli>(now - m->last).count());
          m->last = now;
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
  }
};

// The isolated world tells the program when the page's title says "done".
const char* kDoneWatch = R"JS(
  (function watch() {
    if (document.title.startsWith('done') && location.protocol !== 'about:') DONE;
    else setTimeout(watch, 20);
  })();
)JS";

std::string done_watch(const std::string& report) {
  std::string s = kDoneWatch;
  s.replace(s.find("DONE"), 4, report);
  return s;
}

webview_gtk_test::TestSites sites(bool posts) {
  return webview_gtk_test::TestSites(
      {{"exam.example.org/", page(posts)}, {"tool.example.org/", page(posts)}, {"plain.example.org/", page(posts)}},
      {"exam.example.org", "tool.example.org"});
}

int run_shell(bool posts) {
  auto local = sites(posts);
  if (auto why = local.start(); !why.empty()) return std::fprintf(stderr, "%s\n", why.c_str()), 1;
  auto context = app_lib::context::generated_context();
  static shell::AssetTable assets = context.assets;
  auto backend = shell::GtkBackend::create(&assets);
  if (!backend) return 1;
  shell::GtkBackend* gtk = backend->get();
  static StallMeter meter;
  static int done = 0;
  shell::Builder b;
  b.plugin({"lockdown-lite",
            [](const shell::Invoke& invoke) {
              invoke.resolve();
              return true;
            },
            nullptr});
  b.invoke_handler([](const shell::Invoke& invoke) {
    if (invoke.command() != "send_info") return false;
    invoke.resolve();
    std::fprintf(stderr, "%s: %s\n", invoke.caller().webview_label.c_str(),
                 invoke.args().value("msg", std::string()).c_str());
    if (++done == 3) invoke.app().exit(0);
    return true;
  });
  b.setup([gtk, &local](shell::App& app) -> shell::Result<void> {
    HV_TRY_VOID(shell::run_here(gtk->set_network_proxy(local.proxy_url())));
    for (const auto& host : local.hosts())
      HV_TRY_VOID(shell::run_here(gtk->trust_certificate(local.certificate_pem(), host)));
    auto window = HV_TRY(shell::run_here(app.create_window({"main", "Halvarin", 1200, 800})));
    auto add = [&](const std::string& label, const char* url, shell::PhysicalPosition at,
                   shell::PhysicalSize size) -> shell::Result<void> {
      shell::WebviewSpec spec;
      spec.label = label;
      spec.external_url = url;
      spec.init_scripts.push_back(
          {done_watch("window.__HV_IPC__.invoke('send_info', {msg: document.title})"), shell::World::Isolated});
      return shell::run_here(window.add_child(std::move(spec), at, size));
    };
    HV_TRY_VOID(add("main", kExam, {0, 0}, {1200, 400}));
    HV_TRY_VOID(add("tool", kTool, {0, 400}, {600, 400}));
    HV_TRY_VOID(add("plain", kPlain, {600, 400}, {600, 400}));
    meter.start();
    return {};
  });
  auto data = std::filesystem::temp_directory_path() / ("bench-flood-" + std::to_string(getpid()));
  shell::AppOptions options;
  options.paths.app_data = data;
  options.paths.runtime = data;
  auto code = b.run(std::move(context), std::move(*backend), options);
  std::filesystem::remove_all(data);
  std::printf("%.1f\n", meter.longest_ms);
  return code && *code == 0 ? 0 : 1;
}

// WebKit alone: the HTTPS pages post to a handler that drops the value.
int run_bare() {
  auto local = sites(true);
  if (auto why = local.start(); !why.empty()) return std::fprintf(stderr, "%s\n", why.c_str()), 1;
  gtk_init(nullptr, nullptr);
  static StallMeter meter;
  static int done = 0;
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(local.proxy_url().c_str(), nullptr);
  webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(context),
                                                         WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
  webkit_network_proxy_settings_free(proxy);
  GTlsCertificate* certificate = g_tls_certificate_new_from_pem(local.certificate_pem().c_str(), -1, nullptr);
  for (const auto& host : local.hosts())
    webkit_web_context_allow_tls_certificate_for_host(context, certificate, host.c_str());
  g_object_unref(certificate);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  GtkWidget* layout = gtk_layout_new(nullptr, nullptr);
  gtk_container_add(GTK_CONTAINER(window), layout);
  struct View {
    const char* url;
    int x, y, w, h;
    bool handler;
  };
  for (const View& v : {View{kExam, 0, 0, 1200, 400, true}, View{kTool, 0, 400, 600, 400, true},
                        View{kPlain, 600, 400, 600, 400, false}}) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, "script-message-received::flood",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {}), nullptr);
    g_signal_connect(ucm, "script-message-received::done",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
                       if (++done == 3) gtk_main_quit();
                     }),
                     nullptr);
    if (v.handler) webkit_user_content_manager_register_script_message_handler(ucm, "flood");
    webkit_user_content_manager_register_script_message_handler(ucm, "done");
    std::string setup = std::string("window.__flood_handler = 'flood';") +
                        done_watch("window.webkit.messageHandlers.done.postMessage('done')");
    WebKitUserScript* script = webkit_user_script_new(setup.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    gtk_widget_set_size_request(GTK_WIDGET(view), v.w, v.h);
    gtk_layout_put(GTK_LAYOUT(layout), GTK_WIDGET(view), v.x, v.y);
    webkit_web_view_load_uri(view, v.url);
  }
  gtk_widget_show_all(window);
  meter.start();
  gtk_main();
  std::printf("%.1f\n", meter.longest_ms);
  return 0;
}

// Runs this program with `mode` and reads the figure it prints.
double child(const char* self, const char* mode) {
  int out[2];
  if (pipe(out) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execl(self, self, mode, nullptr);
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  auto line = text.rfind('\n', text.size() >= 2 ? text.size() - 2 : 0);
  return std::atof(text.c_str() + (line == std::string::npos ? 0 : line + 1));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--quiet") == 0) return run_shell(false);
  if (argc == 2 && std::strcmp(argv[1], "--flood") == 0) return run_shell(true);
  if (argc == 2 && std::strcmp(argv[1], "--bare") == 0) return run_bare();
  int rounds = argc == 2 ? std::max(1, std::atoi(argv[1])) : 3;
  std::map<std::string, std::vector<double>> seen;
  for (int i = 0; i < rounds; ++i)
    for (const char* mode : {"--quiet", "--flood", "--bare"}) {
      double ms = child(argv[0], mode);
      if (ms < 0) return std::fprintf(stderr, "the run %s failed\n", mode), 1;
      seen[mode].push_back(ms);
    }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double quiet = median(seen["--quiet"]), flood = median(seen["--flood"]), bare = median(seen["--bare"]);
  std::printf("longest stall of the event loop, median of %d runs of each\n", rounds);
  std::printf("  program, no posts                              %9.1f ms\n", quiet);
  std::printf("  program, 3 views x (3 x 30 MB + 3 x 100 MB)     %9.1f ms  %.2f x, %+.1f ms (goal: within 1000 ms)\n",
              flood, flood / quiet, flood - quiet);
  std::printf("  bare WebKitGTK, the same posts, dropped unread  %9.1f ms  (WebKit's own move of the values)\n", bare);
  std::printf("  program with posts beside bare WebKit           %+9.1f ms\n", flood - bare);
  return flood - quiet <= 1000 ? 0 : 1;
}
