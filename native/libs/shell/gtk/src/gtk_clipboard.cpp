// The display's clipboard behind the platform's clipboard seam.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "gtk_state.hpp"
#include "platform/clipboard.hpp"
#include "platform/types.hpp"

namespace shell {
namespace {

using platform::OsError;
using platform::OsResult;

// What the clipboard, its contexts and watches share with the event loop.
struct ClipboardLink {
  std::thread::id main_thread;
  std::mutex mutex;
  std::condition_variable changed;  // an owner change, an answer, the loop's end
  std::uint64_t generation = 0;  // counts owner changes
  bool ended = false;            // the loop has ended
  gulong handler = 0;            // the owner-change connection (loop thread)

  bool on_main() const { return std::this_thread::get_id() == main_thread; }
  bool loop_ended() {
    std::lock_guard lock(mutex);
    return ended;
  }
  void owner_changed() {
    {
      std::lock_guard lock(mutex);
      ++generation;
    }
    changed.notify_all();
  }
  void end() {
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    changed.notify_all();
  }
};

GtkClipboard* display_clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

OsError loop_ended_error() {
  return OsError::from_win32(platform::kErrorNotReady, "the display's event loop has ended");
}

// Runs `start` on the loop's thread; it answers through the callback it is
// given, at once or later from the loop. On the loop's own thread the loop
// is spun until the answer is there. Another thread sleeps until the answer
// or the loop's end wakes it (a request still waiting then is never
// answered); runtime tasks make their clipboard calls on the blocking pool.
template <class T>
OsResult<T> on_loop(const std::shared_ptr<ClipboardLink>& link,
                    std::function<void(std::function<void(OsResult<T>)>)> start) {
  if (link->on_main()) {
    std::optional<OsResult<T>> answer;
    start([&answer](OsResult<T> r) { answer.emplace(std::move(r)); });
    while (!answer) g_main_context_iteration(nullptr, TRUE);
    return std::move(*answer);
  }
  auto answer = std::make_shared<std::optional<OsResult<T>>>();  // guarded by the link's mutex
  std::unique_lock lock(link->mutex);
  if (link->ended) return std::unexpected(loop_ended_error());
  auto* task = new std::function<void()>([link, answer, start = std::move(start)] {
    start([link, answer](OsResult<T> r) {
      {
        std::lock_guard answered(link->mutex);
        answer->emplace(std::move(r));
      }
      link->changed.notify_all();
    });
  });
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  link->changed.wait(lock, [&] { return answer->has_value() || link->ended; });
  auto& answered = *answer;
  if (!answered) return std::unexpected(loop_ended_error());
  return std::move(*answered);
}

// The text request's answer, handed to GTK's callback.
using TextAnswer = std::function<void(OsResult<std::string>)>;

void on_text(GtkClipboard*, const gchar* text, gpointer data) {
  std::unique_ptr<TextAnswer> answer(static_cast<TextAnswer*>(data));
  if (!text)
    return (*answer)(std::unexpected(OsError::from_win32(platform::kErrorNotFound, "the clipboard holds no text")));
  (*answer)(std::string(text));
}

using TargetsAnswer = std::function<void(OsResult<bool>)>;

// Content that is not text: targets beyond GTK's own, none of them text.
void on_targets(GtkClipboard*, GdkAtom* atoms, gint count, gpointer data) {
  std::unique_ptr<TargetsAnswer> answer(static_cast<TargetsAnswer*>(data));
  std::vector<GdkAtom> content;
  for (gint i = 0; atoms && i < count; ++i) {
    gchar* name = gdk_atom_name(atoms[i]);
    std::string_view n(name ? name : "");
    bool meta = n == "TARGETS" || n == "TIMESTAMP" || n == "MULTIPLE" || n == "SAVE_TARGETS";
    g_free(name);
    if (!meta) content.push_back(atoms[i]);
  }
  bool non_text = !content.empty() && !gtk_targets_include_text(content.data(), gint(content.size()));
  (*answer)(non_text);
}

class GtkClipboardContext final : public platform::ClipboardContext {
 public:
  explicit GtkClipboardContext(std::shared_ptr<ClipboardLink> link) : link_(std::move(link)) {}

  OsResult<std::string> get_text() override {
    return on_loop<std::string>(link_, [](TextAnswer answer) {
      gtk_clipboard_request_text(display_clipboard(), on_text, new TextAnswer(std::move(answer)));
    });
  }

  OsResult<void> set_text(std::string_view text) override {
    if (!g_utf8_validate(text.data(), gssize(text.size()), nullptr))
      return std::unexpected(OsError::from_win32(platform::kErrorNoUnicodeTranslation, "the text is not UTF-8"));
    std::string copy(text);
    return on_loop<void>(link_, [copy](std::function<void(OsResult<void>)> answer) {
      gtk_clipboard_set_text(display_clipboard(), copy.data(), gint(copy.size()));
      answer({});
    });
  }

  // Taking the selection with no content and letting it go leaves the
  // display's clipboard without an owner, whoever held it before.
  OsResult<void> clear() override {
    return on_loop<void>(link_, [](std::function<void(OsResult<void>)> answer) {
      static const GtkTargetEntry kNoTargets[1] = {};
      GtkClipboard* clipboard = display_clipboard();
      if (!gtk_clipboard_set_with_data(
              clipboard, kNoTargets, 0, [](GtkClipboard*, GtkSelectionData*, guint, gpointer) {}, nullptr, nullptr))
        return answer(
            std::unexpected(OsError::from_win32(platform::kErrorAccessDenied, "the clipboard cannot be taken")));
      gtk_clipboard_clear(clipboard);
      answer({});
    });
  }

 private:
  std::shared_ptr<ClipboardLink> link_;
};

class GtkClipboardWatch final : public platform::ClipboardWatch {
 public:
  explicit GtkClipboardWatch(std::shared_ptr<ClipboardLink> link) : link_(std::move(link)) {
    std::lock_guard lock(link_->mutex);
    seen_ = link_->generation;
  }

  Wait wait_for_change(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(link_->mutex);
    bool woke =
        link_->changed.wait_for(lock, timeout, [&] { return closed_ || link_->ended || link_->generation != seen_; });
    if (closed_ || link_->ended) return Wait::Closed;
    if (!woke) return Wait::TimedOut;
    seen_ = link_->generation;
    return Wait::Changed;
  }

  void close() override {
    {
      std::lock_guard lock(link_->mutex);
      closed_ = true;
    }
    link_->changed.notify_all();
  }

 private:
  std::shared_ptr<ClipboardLink> link_;
  std::uint64_t seen_ = 0;  // guarded by the link's mutex
  bool closed_ = false;     // guarded by the link's mutex
};

class DisplayClipboard final : public platform::Clipboard {
 public:
  explicit DisplayClipboard(std::shared_ptr<ClipboardLink> link) : link_(std::move(link)) {}

  OsResult<std::unique_ptr<platform::ClipboardContext>> open() override {
    if (!link_->on_main() && link_->loop_ended()) return std::unexpected(loop_ended_error());
    return std::make_unique<GtkClipboardContext>(link_);
  }

  OsResult<bool> holds_non_text() override {
    return on_loop<bool>(link_, [](TargetsAnswer answer) {
      gtk_clipboard_request_targets(display_clipboard(), on_targets, new TargetsAnswer(std::move(answer)));
    });
  }

  OsResult<std::unique_ptr<platform::ClipboardWatch>> watch() override {
    if (!link_->on_main() && link_->loop_ended()) return std::unexpected(loop_ended_error());
    return std::make_unique<GtkClipboardWatch>(link_);
  }

 private:
  std::shared_ptr<ClipboardLink> link_;
};

void on_owner_change(GtkClipboard*, GdkEvent*, gpointer data) {
  (*static_cast<std::shared_ptr<ClipboardLink>*>(data))->owner_changed();
}
void release_link(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<ClipboardLink>*>(data); }

}  // namespace

std::shared_ptr<platform::Clipboard> GtkBackend::clipboard() {
  auto link = std::make_shared<ClipboardLink>();
  link->main_thread = state_->main_thread;
  auto connected = run_here(state_->call([this, link]() -> Result<void> {
    // The signal holds the link until it is disconnected when the loop ends.
    link->handler = g_signal_connect_data(display_clipboard(), "owner-change", G_CALLBACK(on_owner_change),
                                          new std::shared_ptr<ClipboardLink>(link), release_link, GConnectFlags(0));
    state_->on_loop_end.push_back([link] {
      if (link->handler) g_signal_handler_disconnect(display_clipboard(), std::exchange(link->handler, 0));
      link->end();
    });
    return {};
  }));
  if (!connected) link->end();
  return std::make_shared<DisplayClipboard>(std::move(link));
}

}  // namespace shell
