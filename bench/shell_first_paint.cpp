// bench-deps: shell-gtk halvarin-context
// Cold start to the first paint of the embedded front end: the shell (asset
// table, bridge, access check, the program's context) beside a bare WebKitGTK
// window that serves the same page from the same table. Each start is a new
// process; run under a display (xvfb-run -a bench-shell_first_paint).
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bare_webkit_window.hpp"
#include "context/generated_context.hpp"
#include "shell/app.hpp"
#include "shell/gtk_backend.hpp"

namespace {

using Clock = std::chrono::steady_clock;
Clock::time_point g_start;

const char* kPaintedPage = "requestAnimationFrame(() => requestAnimationFrame(() => %s));";

void report_and_quit() {
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - g_start).count();
  std::printf("%.3f\n", ms);
  std::fflush(stdout);
  gtk_main_quit();
}

int run_shell() {
  auto context = app_lib::context::generated_context();
  static shell::AssetTable assets = context.assets;
  auto backend = shell::GtkBackend::create(&assets);
  if (!backend) return 1;
  shell::Builder b;
  b.invoke_handler([](const shell::Invoke& invoke) {
    if (invoke.command() != "painted") return false;
    invoke.resolve();
    report_and_quit();
    return true;
  });
  b.setup([](shell::App& app) -> shell::Result<void> {
    auto window = HV_TRY(shell::run_here(app.create_window({"main", "Halvarin", 1200, 800})));
    shell::WebviewSpec spec;
    spec.label = "main";
    char script[256];
    std::snprintf(script, sizeof(script), kPaintedPage, "window.__HV_IPC__.invoke('painted')");
    spec.init_scripts.push_back({script, shell::World::Page});
    auto size = HV_TRY(shell::run_here(window.inner_size()));
    return shell::run_here(window.add_child(std::move(spec), {0, 0}, size));
  });
  auto code = b.run(std::move(context), std::move(*backend), {});
  return code && *code == 0 ? 0 : 1;
}

// One cold start in a new process; its time to first paint in ms.
double measure(const char* self, const char* mode) {
  std::string command = std::string(self) + " " + mode;
  FILE* child = popen(command.c_str(), "r");
  double ms = -1;
  if (child && std::fscanf(child, "%lf", &ms) != 1) ms = -1;
  if (child) pclose(child);
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  g_start = Clock::now();
  if (argc > 1 && std::strcmp(argv[1], "shell") == 0) return run_shell();
  if (argc > 1 && std::strcmp(argv[1], "bare") == 0) return bench_support::run_bare_window(report_and_quit);
  constexpr int kRounds = 7;
  std::vector<double> shell_ms, bare_ms;
  for (int i = 0; i < kRounds; ++i) {  // alternated, so both see the same machine
    double s = measure(argv[0], "shell"), b = measure(argv[0], "bare");
    if (s < 0 || b < 0) {
      std::fprintf(stderr, "a start did not paint (is there a display?)\n");
      return 1;
    }
    shell_ms.push_back(s);
    bare_ms.push_back(b);
  }
  double s = median(shell_ms), b = median(bare_ms);
  std::printf(
      "cold start to first paint (median of %d): shell %.1f ms, bare WebKitGTK window %.1f ms, "
      "ratio %.2f (goal: at most 1.30)\n",
      kRounds, s, b, s / b);
  return 0;
}
