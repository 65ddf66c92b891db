// The event loop, windows and their settings.
#include <algorithm>
#include <cmath>

#include "gtk_state.hpp"
#include "logging/log.hpp"

namespace shell {
namespace {
constexpr const char* kGtkBackendTarget = "shell::gtk";

// Runs a posted task once. G_SOURCE_REMOVE takes the source out of the loop, and GLib then calls
// `free_task`.
gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
// The source's destroy function. It also frees a task whose source is destroyed before it could
// run.
void free_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// TRUE keeps the window, FALSE lets GTK go on and destroy it. A window whose flag was not set
// counts as closable; only an explicit false holds it open.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<GtkWindowState*>(data);
  auto closable = w->flags.find(WindowFlag::Closable);
  return closable != w->flags.end() && !closable->second ? TRUE : FALSE;
}

// Enforces the two flags after the fact: the window has already been maximized or iconified when
// the event arrives, and is put back. As with closing, a flag that was not set forbids nothing.
gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
  auto* w = static_cast<GtkWindowState*>(data);
  auto off = [&](WindowFlag f) {
    auto it = w->flags.find(f);
    return it != w->flags.end() && !it->second;
  };
  if ((event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) && off(WindowFlag::Maximizable))
    gtk_window_unmaximize(GTK_WINDOW(widget));
  if ((event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) && off(WindowFlag::Minimizable))
    gtk_window_deiconify(GTK_WINDOW(widget));
  return FALSE;
}

void on_layout_allocate(GtkWidget*, GdkRectangle* allocation, gpointer data) {
  auto* pair = static_cast<std::pair<GtkBackend::State*, GtkWindowState*>*>(data);
  auto* w = pair->second;
  // Allocations that leave the size unchanged stop here. Moving children causes further
  // allocations, so without this test each relayout could ask for the next.
  if (allocation->width == w->width && allocation->height == w->height) return;
  w->width = allocation->width;
  w->height = allocation->height;
  // Placing children inside an allocation would start another one: later.
  auto* state = pair->first;
  // The task takes the label and not the pointer: the window may be closed before the task runs,
  // and the lookup then finds nothing.
  std::string label = w->spec.label;
  state->post([state, label] {
    auto it = state->windows.find(label);
    if (it != state->windows.end()) state->relayout(*it->second);
  });
}

}  // namespace

// Returns false, and drops the task, once the loop has ended. Otherwise the task runs in a later
// turn of the loop, even when the caller is on the loop's own thread.
bool GtkBackend::State::post(std::function<void()> task) {
  if (closed) return false;
  // Always queued, also from the loop's own thread.
  GSource* source = g_idle_source_new();
  // An idle source would have a lower priority by default and could wait behind GTK's redrawing.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_task, new std::function<void()>(std::move(task)), free_task);
  // Attaches to the default main context, the one `gtk_main` runs. The context takes its own
  // reference, so ours is given up right after.
  g_source_attach(source, nullptr);
  g_source_unref(source);
  return true;
}

// The pointer is borrowed from the map and is good until the window is closed, so it should not be
// kept beyond the current task on the loop.
Result<GtkWindowState*> GtkBackend::State::window(const std::string& label) {
  auto it = windows.find(label);
  if (it == windows.end()) return fail(ShellError::Kind::WindowNotFound, label);
  return it->second.get();
}

Result<GtkWebviewState*> GtkBackend::State::webview(const std::string& label) {
  auto it = views.find(label);
  if (it == views.end()) return fail(ShellError::Kind::WebviewNotFound, label);
  return it->second.get();
}

// At least 1, also for an unknown label, so that it can be used as a factor without a check. A
// caller that must report a missing window has to look it up itself.
int GtkBackend::State::scale(const std::string& label) {
  auto it = windows.find(label);
  return it == windows.end() ? 1 : std::max(1, gtk_widget_get_scale_factor(it->second->window));
}

// Stores a web view's place as shares of its container, from which `relayout` computes the pixels
// after a resize. In a container 800 wide, a view at x = 200 that asks for 700 gets fx = 0.25, and
// its width share of 0.875 is cut to 0.75, the room left to the right of it.
void GtkBackend::State::remember_place(GtkWebviewState& v) {
  auto it = windows.find(v.window);
  if (it == windows.end()) return;
  // Shares of the container's own allocation once it has one: the window's
  // size can lag behind it while the window is first configured.
  int ww = it->second->width, wh = it->second->height;
  // A size of 1 or less means that the container has not been laid out yet, so the window's own
  // size stands in for it.
  if (ww <= 1 || wh <= 1) gtk_window_get_size(GTK_WINDOW(it->second->window), &ww, &wh);
  if (ww <= 0 || wh <= 0) return;
  int x = 0, y = 0, w = 0, h = 0;
  gtk_container_child_get(GTK_CONTAINER(it->second->layout), GTK_WIDGET(v.view), "x", &x, "y", &y, nullptr);
  // This is the requested size, not the allocated one. GTK gives -1 where no request was made,
  // which the clamp below turns into 0.
  gtk_widget_get_size_request(GTK_WIDGET(v.view), &w, &h);
  // Shares stay inside the container: a web view is cut off at its edge.
  v.fx = std::clamp(double(x) / ww, 0.0, 1.0);
  v.fy = std::clamp(double(y) / wh, 0.0, 1.0);
  v.fw = std::clamp(double(w) / ww, 0.0, 1.0 - v.fx);
  v.fh = std::clamp(double(h) / wh, 0.0, 1.0 - v.fy);
}

// Remembers the size as asked for and gives the widget only the part that fits. In a container 800
// wide, a view at x = 600 that asks for 300 gets 200, and one at x = 900 gets 0. `v.width` keeps
// the 300 in both cases.
void GtkBackend::State::request_size(GtkWebviewState& v, int width, int height) {
  v.width = width;
  v.height = height;
  auto it = windows.find(v.window);
  if (it == windows.end()) return;
  const GtkWindowState& w = *it->second;
  int x = 0, y = 0;
  gtk_container_child_get(GTK_CONTAINER(w.layout), GTK_WIDGET(v.view), "x", &x, "y", &y, nullptr);
  // What lies past the window's edge is cut off, as with a child window;
  // the request never reaches the window (the container asks for nothing).
  if (w.width > 1) width = std::clamp(width, 0, std::max(0, w.width - x));
  // Before the first layout there is no usable container size, and the request goes through
  // untrimmed.
  if (w.height > 1) height = std::clamp(height, 0, std::max(0, w.height - y));
  gtk_widget_set_size_request(GTK_WIDGET(v.view), width, height);
}

// Places the window's auto-resizing views anew from their stored shares. With fx = 0.25 and fw =
// 0.75, a container that grows from 800 to 1000 gives x = 250 and a width of 750. The shares
// themselves stay as they are, so rounding does not add up over many resizes.
void GtkBackend::State::relayout(GtkWindowState& w) {
  for (auto& [_, v] : views) {
    if (v->window != w.spec.label || !v->spec.auto_resize) continue;
    gtk_layout_move(GTK_LAYOUT(w.layout), GTK_WIDGET(v->view), int(std::lround(v->fx * w.width)),
                    int(std::lround(v->fy * w.height)));
    gtk_widget_set_size_request(GTK_WIDGET(v->view), int(std::lround(v->fw * w.width)),
                                int(std::lround(v->fh * w.height)));
  }
}

GtkBackend::GtkBackend(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Runs at the end of `run` and again from the destructor, which also covers a backend whose loop
// was never run.
void GtkBackend::State::end_loop() {
  // Set first, so that whatever the steps below set off can no longer post to the loop.
  closed = true;
  calls->end();
  // The list is emptied before its functions are called, so a second pass finds none of them and
  // each runs once.
  for (auto& f : std::exchange(on_loop_end, {})) f();
}

GtkBackend::~GtkBackend() {
  state_->end_loop();
  // The handlers were given the view's state as their data, so they are disconnected before
  // destroying the windows can emit anything more. The web views go with the windows that contain
  // them.
  for (auto& [_, v] : state_->views) g_signal_handlers_disconnect_by_data(v->view, v.get());
  for (auto& [_, w] : state_->windows) gtk_widget_destroy(w->window);
  // The spare view sits in no window, so it is destroyed here by itself, and the reference held by
  // the state is given back.
  if (state_->spare_view) {
    gtk_widget_destroy(GTK_WIDGET(state_->spare_view));
    g_object_unref(state_->spare_view);
  }
}

Result<void> GtkBackend::open_display() {
  // Unlike `gtk_init`, this check returns on failure instead of ending the program.
  if (!gtk_init_check(nullptr, nullptr)) return fail(ShellError::Kind::Backend, "cannot open the display");
  return {};
}

Result<std::unique_ptr<GtkBackend>> GtkBackend::create(const AssetTable* assets) {
  HV_TRY_VOID(open_display());
  auto state = std::make_unique<State>();
  state->assets = assets;
  // The calling thread becomes the loop's thread; `run` refuses any other.
  state->main_thread = std::this_thread::get_id();
  state->context = web_context_for(assets);
  start_spare_view(*state);
  // The constructor is private, so `make_unique` cannot reach it.
  return std::unique_ptr<GtkBackend>(new GtkBackend(std::move(state)));
}

Result<int> GtkBackend::run(std::function<void()> ready) {
  if (!state_->on_main()) return fail(ShellError::Kind::Backend, "the event loop runs on the thread that made it");
  state_->running = true;
  // Queued before the loop starts, so `ready` runs once the loop is turning and may use it.
  state_->post(std::move(ready));
  gtk_main();
  state_->running = false;
  // From here on posts are refused, while the backend itself still exists.
  state_->end_loop();
  return state_->exit_code;
}

// May be called from any thread while the loop runs: on the loop's thread it acts at once,
// elsewhere it goes through the queue, as GTK has to be called on its own thread.
void GtkBackend::quit(int code) {
  State* s = state_.get();
  auto stop = [s, code] {
    s->exit_code = code;
    // GTK must not be told to quit when no loop is running; the exit code is stored in either
    // case.
    if (gtk_main_level() > 0) gtk_main_quit();
  };
  if (s->on_main()) stop();
  else s->post(stop);
}

bool GtkBackend::post(std::function<void()> task) { return state_->post(std::move(task)); }

std::size_t GtkBackend::window_calls_waiting() const { return state_->calls->waiting(); }

void GtkBackend::set_bridge(BridgeHooks hooks) { state_->hooks = std::move(hooks); }

void GtkBackend::read_apart(std::function<std::function<void()>()> read) { state_->reader.add(std::move(read)); }

std::uint64_t GtkBackend::post_bytes_converted() const { return state_->post_bytes_converted; }

// Drops the reads that have not started and waits for the one in progress, so the destructor can
// take as long as that read does.
ApartReader::~ApartReader() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    reads_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Queues a read for the reader's thread, which is started with the first one. Reads added once the
// reader is stopping are dropped.
void ApartReader::add(std::function<std::function<void()>()> read) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    reads_.push_back(std::move(read));
    // Started under the lock, so two callers at once cannot both start a thread.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  wake_.notify_one();
}

// Takes the reads one at a time in the order they were added. Each returns a function, which is
// handed to `to_loop_` so that the result is dealt with there and not on this thread.
void ApartReader::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !reads_.empty(); });
    // Stopping comes before any reads still queued.
    if (stopping_) return;
    auto read = std::move(reads_.front());
    reads_.pop_front();
    // The read runs without the lock, so that `add` and the destructor's stop request do not have
    // to wait for a slow one.
    lock.unlock();
    to_loop_(read());
    lock.lock();
  }
}

// The work runs through `call`, and the lambda copies `spec` because the caller's reference need
// not last until then.
asio::awaitable<Result<void>> GtkBackend::create_window(const WindowSpec& spec) {
  return state_->call([this, spec]() -> Result<void> {
    State& s = *state_;
    if (s.windows.contains(spec.label)) return fail(ShellError::Kind::Backend, "window exists: " + spec.label);
    // Held by pointer, so the address given to the signal handlers below stays the same when the
    // state moves into the map.
    auto w = std::make_unique<GtkWindowState>();
    w->spec = spec;
    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w->window), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w->window), int(spec.width), int(spec.height));
    // One minimum may be given without the other; the missing one becomes 0, which sets no limit.
    if (spec.min_width || spec.min_height) {
      GdkGeometry hints{};
      hints.min_width = int(spec.min_width.value_or(0));
      hints.min_height = int(spec.min_height.value_or(0));
      gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    // A GtkLayout puts its children at given pixel positions, which placing and `relayout` rely
    // on.
    w->layout = gtk_layout_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(w->window), w->layout);
    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
    g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), w.get());
    // The connection owns this pair: GLib calls the lambda below to delete it when the handler
    // goes away.
    auto* pair = new std::pair<State*, GtkWindowState*>(&s, w.get());
    g_signal_connect_data(
        w->layout, "size-allocate", G_CALLBACK(on_layout_allocate), pair,
        [](gpointer p, GClosure*) { delete static_cast<std::pair<State*, GtkWindowState*>*>(p); }, GConnectFlags(0));
    if (spec.visible) gtk_widget_show_all(w->window);
    s.windows.emplace(spec.label, std::move(w));
    return {};
  });
}

// The order matters: first the window's views lose their handlers and their states, then GTK
// destroys the widgets, and last the window's state goes, because its own handlers still point to
// it during the destruction.
asio::awaitable<Result<void>> GtkBackend::close_window(const std::string& window) {
  return state_->call([this, window]() -> Result<void> {
    GtkWindowState* w = HV_TRY(state_->window(window));
    std::erase_if(state_->views, [&](auto& entry) {
      if (entry.second->window != window) return false;
      g_signal_handlers_disconnect_by_data(entry.second->view, entry.second.get());
      return true;
    });
    gtk_widget_destroy(w->window);
    state_->windows.erase(window);
    return {};
  });
}

asio::awaitable<Result<void>> GtkBackend::set_window_flag(const std::string& window, WindowFlag flag, bool on) {
  return state_->call([this, window, flag, on]() -> Result<void> {
    GtkWindowState* w = HV_TRY(state_->window(window));
    GtkWindow* gw = GTK_WINDOW(w->window);
    // Stored before anything else, as `on_delete` and `on_window_state` decide by this map and not
    // by GTK's settings.
    w->flags[flag] = on;
    switch (flag) {
      case WindowFlag::Closable: gtk_window_set_deletable(gw, on); break;
      case WindowFlag::Maximizable:
        // A window that is already maximized would cause no new state event, so it is restored
        // here.
        if (!on && gtk_window_is_maximized(gw)) gtk_window_unmaximize(gw);
        break;
      case WindowFlag::Minimizable: break;  // enforced on the next state change
      case WindowFlag::Fullscreen: on ? gtk_window_fullscreen(gw) : gtk_window_unfullscreen(gw); break;
      case WindowFlag::AlwaysOnTop: gtk_window_set_keep_above(gw, on); break;
      case WindowFlag::Resizable: gtk_window_set_resizable(gw, on); break;
      case WindowFlag::Decorations: gtk_window_set_decorated(gw, on); break;
    }
    return {};
  });
}

asio::awaitable<Result<void>> GtkBackend::set_window_title(const std::string& window, const std::string& title) {
  return state_->call([this, window, title]() -> Result<void> {
    GtkWindowState* w = HV_TRY(state_->window(window));
    gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
    return {};
  });
}

asio::awaitable<Result<void>> GtkBackend::set_window_size(const std::string& window, double width, double height) {
  return state_->call([this, window, width, height]() -> Result<void> {
    GtkWindowState* w = HV_TRY(state_->window(window));
    // GTK accepts only positive sizes; fractions are cut off, and anything below 1 becomes 1.
    gtk_window_resize(GTK_WINDOW(w->window), std::max(1, int(width)), std::max(1, int(height)));
    return {};
  });
}

asio::awaitable<Result<PhysicalSize>> GtkBackend::inner_size(const std::string& window) {
  return state_->call([this, window]() -> Result<PhysicalSize> {
    GtkWindowState* w = HV_TRY(state_->window(window));
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
    int scale = state_->scale(window);
    // GTK counts in logical pixels: a window of 800 by 600 at scale 2 is reported as 1600 by 1200.
    return PhysicalSize{std::uint32_t(std::max(0, width * scale)), std::uint32_t(std::max(0, height * scale))};
  });
}

asio::awaitable<Result<double>> GtkBackend::scale_factor(const std::string& window) {
  return state_->call([this, window]() -> Result<double> {
    // `scale` answers 1 for an unknown label, so the lookup is needed to report a missing window.
    HV_TRY_VOID(state_->window(window));
    return double(state_->scale(window));
  });
}

asio::awaitable<Result<void>> GtkBackend::window_screenshot(const std::string& window,
                                                            const std::filesystem::path& png) {
  return state_->call([this, window, png]() -> Result<void> {
    GtkWindowState* w = HV_TRY(state_->window(window));
    // There is no GDK window until the widget has been realized, which for a hidden window may not
    // have happened.
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    if (!gdk) return fail(ShellError::Kind::Backend, "the window is not shown");
    int width = gdk_window_get_width(gdk), height = gdk_window_get_height(gdk);
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk, 0, 0, width, height);
    if (!pixbuf) return fail(ShellError::Kind::Backend, "cannot read the window's pixels");
    GError* error = nullptr;
    bool saved = gdk_pixbuf_save(pixbuf, png.c_str(), "png", &error, nullptr);
    // Released before the result is looked at, so both ways out are covered.
    g_object_unref(pixbuf);
    if (!saved) {
      // The message is copied, since `g_error_free` below frees the original.
      std::string text = error ? error->message : "cannot write the screenshot";
      if (error) g_error_free(error);
      return fail(ShellError::Kind::Io, text);
    }
    HV_DEBUG(kGtkBackendTarget, "window screenshot written", {"path", png.string()});
    return {};
  });
}

}  // namespace shell
