// Window classes, windows and message queues of the simulated machine.
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "platform/backends.hpp"
#include "platform/utf16.hpp"
#include "platform/window_message_data.hpp"
#include "platform/window_styles.hpp"
#include "sim/facilities.hpp"
#include "sim/message_queues.hpp"

namespace platform::sim {

namespace {

constexpr std::string_view kWindowMessagesFacility = "windows";
// The byte size of WNDCLASSEXW on 64-bit Windows; register_class_ex refuses a structure that
// states another size.
constexpr Dword kWindowClassExSize = 80;

// Folds only a to z, so "Main" and "MAIN" share the key "MAIN" while accented letters stay
// distinct. Class lookups and the key kept in each window must both come from here, or
// unregister_class would miss windows of the class.
std::u16string class_key(std::u16string_view name) {
  std::u16string key(name);
  for (auto& c : key)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return key;
}

// A null pointer becomes an empty view, which register_class_ex then refuses as a missing name.
// The view does not own the text, so it must not outlive the caller's string.
std::u16string_view nul_terminated(const char16_t* text) {
  return text ? std::u16string_view(text) : std::u16string_view();
}

// The message data of the last retrieval on this thread; an l_param that
// points to it stays valid until the thread's next retrieval.
thread_local std::unique_ptr<std::uint8_t[]> retrieved_data;
// Changes only together with retrieved_data, when take removes a message that carries data. A
// message without data leaves both as they were.
thread_local std::size_t retrieved_size = 0;

// What the body of take's call hands out. A found of false means the row had gone by then, which
// is an empty queue and not an error.
struct Retrieved {
  bool found = false;
  Message message;
  std::optional<std::vector<std::byte>> data;
};

// Window procedures and owning threads live in the process's MessageQueues, while windows and
// queued messages are database rows; the window handle joins the two. The queue mutex is taken
// inside call bodies or for a short lookup and is never held when call or admin is entered. Keep
// that order, or two threads could each wait for the other.
class SimWindowMessages final : public WindowMessages, public WindowStyles {
 public:
  explicit SimWindowMessages(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}

  OsResult<std::uint16_t> register_class_ex(const WindowClassEx& wc) override {
    auto& m = machine_->impl();
    auto& queues = message_queues(m);
    auto name = nul_terminated(wc.class_name);
    return m.call<std::uint16_t>(
        kWindowMessagesFacility, "RegisterClassExW", from_utf16_lossy(name), "", [&](Db&) -> OsResult<std::uint16_t> {
          // The arguments are checked before the lock and before the class map is touched, so a
          // refused registration uses up no atom.
          if (wc.size != kWindowClassExSize || name.empty() || !wc.window_procedure)
            return os_fail(kErrorInvalidParameter);
          std::lock_guard lock(queues.mutex);
          // One step both tests for a duplicate and reserves the entry. A class already present
          // keeps its procedure and atom; a new entry is filled below under the same lock, so no
          // other thread sees it empty.
          auto [it, inserted] = queues.classes.try_emplace(class_key(name));
          if (!inserted) return os_fail(kErrorClassAlreadyExists);
          it->second = MessageQueues::Class{wc.window_procedure, std::u16string(name), queues.next_atom++};
          return it->second.atom;
        });
  }

  OsResult<void> unregister_class(std::u16string_view class_name, Handle) override {
    auto& m = machine_->impl();
    auto& queues = message_queues(m);
    return m.call<void>(kWindowMessagesFacility, "UnregisterClassW", from_utf16_lossy(class_name), "",
                        [&](Db&) -> OsResult<void> {
                          std::lock_guard lock(queues.mutex);
                          auto key = class_key(class_name);
                          // An unknown class is told apart from one in use. Windows of the class
                          // must be destroyed first, since they are matched by their stored key
                          // and one match is enough to refuse.
                          if (!queues.classes.contains(key)) return os_fail(kErrorClassDoesNotExist);
                          for (const auto& [handle, window] : queues.windows)
                            if (window.class_key == key) return os_fail(kErrorClassHasWindows);
                          queues.classes.erase(key);
                          return {};
                        });
  }

  // Only the class name and the parent have an effect; styles, title, position, menu and the
  // creation parameter are ignored. The window procedure is not called during creation, and the
  // parent is recorded without checking that it exists.
  OsResult<Handle> create_window_ex(Dword, std::u16string_view class_name, std::u16string_view, Dword, std::int32_t,
                                    std::int32_t, std::int32_t, std::int32_t, Handle parent, Handle, Handle,
                                    void*) override {
    auto& m = machine_->impl();
    auto& queues = message_queues(m);
    auto detail = parent == kHwndMessage ? std::string("message-only") : fmt::format("parent {}", parent.value);
    return m.call<Handle>(
        kWindowMessagesFacility, "CreateWindowExW", from_utf16_lossy(class_name), detail,
        [&](Db& db) -> OsResult<Handle> {
          auto key = class_key(class_name);
          std::lock_guard lock(queues.mutex);
          auto it = queues.classes.find(key);
          if (it == queues.classes.end()) return os_fail(kErrorCannotFindWndClass);
          // The row gets the class name as it was registered, not as the caller spelled it here.
          // It must be inserted before the map entry, because its row id becomes the window
          // handle.
          db.query("INSERT INTO windows(pid, tid, class_name, parent) VALUES (?1, ?2, ?3, ?4)")
              .args(m.pid, current_thread_id(), to_wtf8(it->second.name), static_cast<std::int64_t>(parent.value))
              .run();
          auto hwnd = static_cast<std::uint64_t>(db.last_insert_rowid());
          queues.windows[hwnd] = MessageQueues::Window{it->second.procedure, current_thread_id(), key};
          return Handle{hwnd};
        });
  }

  OsResult<void> destroy_window(Handle window) override {
    auto& m = machine_->impl();
    auto& queues = message_queues(m);
    return m.call<void>(kWindowMessagesFacility, "DestroyWindow", fmt::format("window {}", window.value), "",
                        [&](Db& db) -> OsResult<void> {
                          std::lock_guard lock(queues.mutex);
                          auto it = queues.windows.find(window.value);
                          if (it == queues.windows.end()) return os_fail(kErrorInvalidWindowHandle);
                          // Only the creating thread may destroy a window; another thread gets
                          // access denied, whereas an unknown handle is reported as invalid.
                          if (it->second.thread_id != current_thread_id()) return os_fail(kErrorAccessDenied);
                          queues.windows.erase(it);
                          auto hwnd = static_cast<std::int64_t>(window.value);
                          db.query("DELETE FROM windows WHERE hwnd = ?1").args(hwnd).run();
                          // Messages still queued for the window go with it, so a later retrieval
                          // on this thread cannot return one for a handle that no longer exists.
                          db.query("DELETE FROM window_messages WHERE hwnd = ?1").args(hwnd).run();
                          return {};
                        });
  }

  OsResult<bool> get_message(Message& message, Handle window, Dword min, Dword max) override {
    auto& m = machine_->impl();
    auto& queues = message_queues(m);
    for (;;) {
      // Read before the queue is searched. If a message is posted after take found nothing but
      // before the wait begins, the generation has moved past seen and the wait can notice it;
      // read after the search, that post could be slept through.
      auto seen = queues.posted_generation();
      // Hooks run on every round, before the search, so a wake-up that brings no matching message
      // still gives them their turn.
      queues.run_thread_hooks(m);
      auto taken = take(window, min, max, "GetMessageW");
      if (!taken) return std::unexpected(taken.error());
      if (const auto& found = *taken) {
        message = *found;
        // False tells the message loop to stop, and the quit message is still copied out first.
        // Failures travel as errors, so false does not stand for them.
        return message.message != kWmQuit;
      }
      queues.wait_posted(seen);
    }
  }

  bool peek_message(Message& message, Handle window, Dword min, Dword max, Dword remove) override {
    auto& m = machine_->impl();
    message_queues(m).run_thread_hooks(m);
    // Without the remove flag the message stays queued and retrieved_data is untouched, so l_param
    // is the value stored in the row even when the message carries data.
    auto taken = (remove & kPmRemove) ? take(window, min, max, "PeekMessageW") : look(window, min, max);
    // An invalid window or a fault looks the same to the caller as an empty queue, because the
    // result is a plain bool.
    if (!taken) return false;
    const auto& found = *taken;
    if (!found) return false;
    message = *found;
    return true;
  }

  OsResult<void> post_message(Handle window, Dword message, std::uintptr_t w_param, std::intptr_t l_param) override {
    auto& m = machine_->impl();
    auto receiver =
        m.call<Dword>(kWindowMessagesFacility, "PostMessageW", fmt::format("window {}", window.value),
                      fmt::format("message 0x{:04x}", message), [&](Db& db) -> OsResult<Dword> {
                        return insert_posted_message(db, m, window.value, message, w_param, l_param, std::nullopt);
                      });
    // The insert returns the process that owns the window. Waking waiters comes after the call, so
    // the row is there when a thread of this process searches again; for another process this
    // method leaves just the row.
    if (!receiver) return std::unexpected(receiver.error());
    if (*receiver == m.pid) message_queues(m).notify_posted();
    return {};
  }

  bool translate_message(const Message&) override { return false; }

  // The procedure is copied under the lock and called after it is released, because a procedure
  // may call back into methods that take the same mutex, such as destroy_window. A message for
  // window 0 or for an unknown window calls nothing and returns 0.
  std::intptr_t dispatch_message(const Message& message) override {
    WindowProcedure procedure = nullptr;
    {
      auto& queues = message_queues(machine_->impl());
      std::lock_guard lock(queues.mutex);
      auto it = queues.windows.find(message.window.value);
      if (it != queues.windows.end()) procedure = it->second.procedure;
    }
    if (!procedure) return 0;
    return procedure(message.window, message.message, message.w_param, message.l_param);
  }

  std::intptr_t def_window_proc(Handle window, Dword message, std::uintptr_t, std::intptr_t) override {
    // As on Windows, WM_CLOSE destroys the window.
    if (message == kWmClose) (void)destroy_window(window);
    // For a power broadcast 1 is TRUE, the usual answer of a program that handled it.
    return message == kWmPowerBroadcast ? 1 : 0;
  }

  OsResult<std::intptr_t> set_window_long_ptr(Handle window, std::int32_t index, std::intptr_t value) override {
    auto& m = machine_->impl();
    return m.call<std::intptr_t>(kWindowMessagesFacility, "SetWindowLongPtrW", fmt::format("window {}", window.value),
                                 fmt::format("index {}", index), [&](Db&) -> OsResult<std::intptr_t> {
                                   // The window is checked before the index, so a bad handle with
                                   // a bad index reports the handle. The lookup releases the queue
                                   // mutex before extras_mutex_ is taken, so the two are never
                                   // held together.
                                   if (!exists(window)) return os_fail(kErrorInvalidWindowHandle);
                                   if (index != kGwlStyle) return os_fail(kErrorInvalidParameter);
                                   std::lock_guard lock(extras_mutex_);
                                   // Returns the value it replaces. A window without a slot starts
                                   // at 0: setting 0x10 returns 0, and setting 0x20 next returns
                                   // 0x10. The style given at creation is not stored here.
                                   return std::exchange(styles_[window.value], value);
                                 });
  }

  OsResult<void> add_clipboard_format_listener(Handle window) override {
    auto& m = machine_->impl();
    return m.call<void>(kWindowMessagesFacility, "AddClipboardFormatListener", fmt::format("window {}", window.value),
                        "", [&](Db&) -> OsResult<void> {
                          if (!exists(window)) return os_fail(kErrorInvalidWindowHandle);
                          std::lock_guard lock(extras_mutex_);
                          // Adding a window a second time leaves one entry and still succeeds.
                          listeners_.insert(window.value);
                          return {};
                        });
  }

 private:
  // The first matching message of the calling thread, without removing it.
  OsResult<std::optional<Message>> look(Handle window, Dword min, Dword max) {
    auto& m = machine_->impl();
    if (auto invalid = check_window(window)) return std::unexpected(*invalid);
    // Uses admin, as the probe in take does, because looking does not count as a retrieval.
    return m.admin<std::optional<Message>>([&](Db& db) -> OsResult<std::optional<Message>> {
      auto found = first_message(db, window, min, max);
      if (!found) return std::nullopt;
      return found->message;
    });
  }

  // Retrieves (removes) the first matching message; the retrieval is one
  // journaled call, so a fault makes it fail and leaves the message queued.
  OsResult<std::optional<Message>> take(Handle window, Dword min, Dword max, std::string_view operation) {
    auto& m = machine_->impl();
    if (auto invalid = check_window(window)) return std::unexpected(*invalid);
    // Probing first keeps an empty queue from making a call, so get_message can go round its loop
    // without recording a retrieval each time.
    auto waiting =
        m.admin<bool>([&](Db& db) -> OsResult<bool> { return first_message(db, window, min, max).has_value(); });
    if (!waiting) return std::unexpected(waiting.error());
    if (!*waiting) return std::nullopt;
    auto taken = m.call<Retrieved>(kWindowMessagesFacility, operation, fmt::format("window {}", window.value), "",
                                   [&](Db& db) -> OsResult<Retrieved> {
                                     // The search is repeated because the probe was a separate
                                     // access and the row may have gone since. The delete then
                                     // names the row id, so exactly the message returned is
                                     // removed.
                                     auto found = first_message(db, window, min, max);
                                     if (!found) return Retrieved{};
                                     db.query("DELETE FROM window_messages WHERE id = ?1").args(found->id).run();
                                     return Retrieved{true, found->message, std::move(found->data)};
                                   });
    if (!taken) return std::unexpected(taken.error());
    if (!taken->found) return std::nullopt;
    if (const auto& data = taken->data) {
      // Replacing the buffer frees the earlier one, so an older l_param no longer matches in
      // message_data. The new address overrides the stored l_param, since it has a meaning only on
      // the retrieving thread.
      retrieved_data = std::make_unique<std::uint8_t[]>(data->size());
      std::memcpy(retrieved_data.get(), data->data(), data->size());
      retrieved_size = data->size();
      taken->message.l_param = reinterpret_cast<std::intptr_t>(retrieved_data.get());
    }
    return taken->message;
  }

  // GetMessageW for a window that is not the calling thread's fails.
  std::optional<OsError> check_window(Handle window) {
    // Window 0 stands for any message of the calling thread, so there is nothing to look up.
    if (window.value == 0) return std::nullopt;
    auto& queues = message_queues(machine_->impl());
    std::lock_guard lock(queues.mutex);
    auto it = queues.windows.find(window.value);
    // A window of another thread gives the same error as an unknown one, unlike in destroy_window.
    if (it == queues.windows.end() || it->second.thread_id != current_thread_id())
      return OsError::from_win32(kErrorInvalidWindowHandle);
    return std::nullopt;
  }

  // One queued message with its row id, which is both its place in the queue and the key take
  // deletes by.
  struct Row {
    std::int64_t id;
    Message message;
    std::optional<std::vector<std::byte>> data;
  };

  // The thread id is read here, so the body that calls this must run on the thread whose queue is
  // meant. The lowest id wins, which gives messages in the order they were posted.
  std::optional<Row> first_message(Db& db, Handle window, Dword min, Dword max) {
    auto& m = machine_->impl();
    // Both bounds 0 means no filter. With min 0x100 and max 0x109 the query keeps just that range,
    // ends included; a min above max matches nothing.
    bool filtered = min != 0 || max != 0;
    auto q = db.query(R"sql(
      SELECT id, hwnd, message, w_param, l_param, data FROM window_messages
      WHERE pid = ?1 AND tid = ?2 AND (?3 = 0 OR hwnd = ?3)
        AND (?4 = 0 OR message BETWEEN ?5 AND ?6)
      ORDER BY id LIMIT 1)sql");
    if (!q.args(m.pid, current_thread_id(), static_cast<std::int64_t>(window.value), filtered ? 1 : 0, min, max).step())
      return std::nullopt;
    // The columns are signed 64-bit integers and the casts restore the bits: a stored w_param of
    // -1 comes back as 0xFFFFFFFFFFFFFFFF.
    Row row{q.integer(0),
            Message{.window = Handle{static_cast<std::uint64_t>(q.integer(1))},
                    .message = static_cast<Dword>(q.integer(2)),
                    .w_param = static_cast<std::uintptr_t>(q.integer(3)),
                    .l_param = static_cast<std::intptr_t>(q.integer(4))},
            std::nullopt};
    // NULL means no data and lets the stored l_param stand; an empty blob still counts as data.
    if (!q.is_null(5)) row.data = q.blob(5);
    return row;
  }

  // Accepts windows of any thread of this process, where check_window wants the calling thread's
  // own.
  bool exists(Handle window) {
    auto& queues = message_queues(machine_->impl());
    std::lock_guard lock(queues.mutex);
    return queues.windows.contains(window.value);
  }

  std::shared_ptr<Machine> machine_;
  // The style slots and the clipboard listeners of this machine's windows.
  std::mutex extras_mutex_;
  // The last style value set for a window, by handle; guarded by extras_mutex_ like listeners_.
  std::map<std::uint64_t, std::intptr_t> styles_;
  std::set<std::uint64_t> listeners_;
};

}  // namespace

SimWindows make_sim_windows(std::shared_ptr<Machine> machine) {
  // Both interfaces point to one object, so they share the machine, the styles and the listeners,
  // and it lives until the last of them is dropped.
  auto windows = std::make_shared<SimWindowMessages>(std::move(machine));
  return {windows, windows};
}

}  // namespace platform::sim

namespace platform {

std::span<const std::uint8_t> message_data(std::intptr_t l_param) {
  // Only the exact address of this thread's current buffer is accepted. An older l_param, one from
  // another thread or a plain number gives an empty span instead of being read as memory. The span
  // returned does not own the bytes.
  if (l_param == 0 || l_param != reinterpret_cast<std::intptr_t>(sim::retrieved_data.get())) return {};
  return {sim::retrieved_data.get(), sim::retrieved_size};
}

}  // namespace platform
