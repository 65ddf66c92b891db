/*
 * Registers window classes, creates message-only windows on them, pumps their messages and tears
 * both down through the platform's window backend. Classes are shared: a process-wide table counts
 * the owners of each class, so a second registration of the same name joins the first, and the
 * class goes when its last owner does. create_message_only_window registers first and then creates
 * the window, handing back one object that owns both. The owning types release through the close
 * functions of their traits, which log a failure instead of returning it.
 */
#include "lockdown_windows/windowing.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "platform/backends.hpp"
#include "platform/utf16.hpp"

namespace lockdown_windows::windowing {

namespace {

constexpr const char* kWindowingTarget = "lockdown_windows::windowing";

// Doubled braces print as single ones. The procedure is cast to a void pointer because fmt refuses
// to format other pointer types, and a null class name prints as an empty string.
std::string class_description(const platform::WindowClassEx& wc) {
  return fmt::format(
      "WNDCLASSEXW {{ cbSize: {}, style: {}, lpfnWndProc: {}, cbClsExtra: {}, cbWndExtra: {}, hInstance: 0x{:x}, "
      "hIcon: 0x{:x}, hCursor: 0x{:x}, hbrBackground: 0x{:x}, lpszMenuName: null, lpszClassName: \"{}\", "
      "hIconSm: 0x{:x} }}",
      wc.size, wc.style, reinterpret_cast<const void*>(wc.window_procedure), wc.class_extra, wc.window_extra,
      wc.instance.value, wc.icon.value, wc.cursor.value, wc.background.value,
      platform::from_utf16_lossy(wc.class_name ? wc.class_name : u""), wc.small_icon.value);
}

// The owners of each class this process registered, by machine (the
// backend registered with) and by name as Windows compares them (ASCII case
// folded). The class is registered for the first owner and unregistered when
// the last goes; the lock covers those calls.
using ClassKey = std::pair<const platform::WindowMessages*, std::u16string>;
struct ClassOwners {
  std::mutex mutex;
  std::map<ClassKey, std::size_t> counts;
};

ClassOwners& class_owners() {
  static ClassOwners owners;
  return owners;
}

// Only a to z are folded, so "MyClass" and "MYCLASS" share one entry while accented letters stay
// distinct. A null name gets the same key as an empty one. The backend pointer serves purely as an
// identity here and is not followed.
ClassKey class_key(const platform::WindowMessages* messages, const char16_t* class_name) {
  std::u16string name(class_name ? class_name : u"");
  for (auto& c : name)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return {messages, std::move(name)};
}

void release_window_class(platform::WindowMessages& messages, const char16_t* class_name) {
  auto& owners = class_owners();
  std::lock_guard lock(owners.mutex);
  auto it = owners.counts.find(class_key(&messages, class_name));
  // With two owners the count drops to 1 and the class stays; with one it drops to 0 and the code
  // goes on to unregister. A name that has no entry is passed on to unregister as well.
  if (it != owners.counts.end() && --it->second > 0) return;
  if (it != owners.counts.end()) owners.counts.erase(it);
  // Still under the lock: otherwise another thread could register the same name after the entry
  // was erased, and this call would then remove the class that thread had just been given.
  auto unregistered = messages.unregister_class(class_name, {});
  if (!unregistered)
    HV_ERROR(kWindowingTarget, "failed to unregister window class", {"err", platform::display(unregistered.error())});
}

}  // namespace

void ClassRegistrationTraits::close(Value v) noexcept { release_window_class(*v.messages, v.class_name); }

void WindowTraits::close(Value v) noexcept { destroy_window(v); }

std::intptr_t default_window_procedure(platform::Handle window, platform::Dword message, std::uintptr_t w_param,
                                       std::intptr_t l_param) {
  return platform::window_messages()->def_window_proc(window, message, w_param, l_param);
}

WindowsResult<WindowClassRegistration> register_window_class(const char16_t* class_name,
                                                             platform::WindowProcedure procedure) {
  platform::WindowClassEx wc;
  wc.window_procedure = procedure ? procedure : default_window_procedure;
  wc.class_name = class_name;
  auto messages = platform::window_messages();
  // The key needs the backend pointer, so it is built before either return below moves `messages`
  // away.
  auto key = class_key(messages.get(), class_name);
  auto& owners = class_owners();
  std::lock_guard lock(owners.mutex);
  // A later owner only raises the count. Its `procedure` is not used: the class keeps the one it
  // was first registered with.
  if (auto owned = owners.counts.find(key); owned != owners.counts.end()) {
    ++owned->second;
    return WindowClassRegistration(class_name, std::move(messages));
  }
  auto registered = messages->register_class_ex(wc);
  bool exists = !registered && registered.error().is_win32(platform::kErrorClassAlreadyExists);
  if (exists) HV_WARN(kWindowingTarget, "window class already exists, but should be fine");
  // A class that exists without an entry in the table is adopted with a count of 1, so the release
  // of its last owner here unregisters it too.
  if (registered || exists) {
    owners.counts.emplace(std::move(key), 1);
    return WindowClassRegistration(class_name, std::move(messages));
  }
  HV_ERROR(kWindowingTarget, "failed to register window class", {"err", platform::display(registered.error())},
           {"class", class_description(wc)});
  return std::unexpected(WindowsError::WindowError(platform::display(registered.error())));
}

WindowsResult<MessageOnlyWindow> create_message_only_window(const char16_t* class_name,
                                                            platform::WindowProcedure procedure) {
  auto registration = register_window_class(class_name, procedure);
  if (!registration) return std::unexpected(registration.error());
  // The kHwndMessage parent is what makes the window message-only: it is never shown and gets no
  // broadcasts. If creation fails, the local registration gives its share of the class back on
  // return. On success it moves in with the window, since Windows will not unregister a class that
  // still has windows.
  auto window = platform::window_messages()->create_window_ex(0, class_name, u"", 0, 0, 0, 0, 0, platform::kHwndMessage,
                                                              {}, {}, nullptr);
  if (!window) return std::unexpected(WindowsError::WindowError(platform::display(window.error())));
  return MessageOnlyWindow(*window, std::move(*registration));
}

// Handles one message and returns, so callers loop on it. It reads the queue of the calling thread
// and therefore has to run on the thread that created the window. The two zeros set no limit on
// message numbers. An unexpected result ends the loop, and its code tells a quit from a failure.
std::expected<void, platform::Hresult> pump_window_message(platform::Handle window) {
  auto messages = platform::window_messages();
  platform::Message message;
  auto got = messages->get_message(message, window, 0, 0);
  if (got && *got) {
    messages->translate_message(message);
    messages->dispatch_message(message);
    return {};
  }
  // WM_QUIT leaves no error behind: its code is that of success.
  platform::Hresult code = got ? platform::kSOk : got.error().code();
  HV_ERROR(kWindowingTarget, "failed to get message", {"err", platform::hresult_text(code)});
  return std::unexpected(code);
}

// Windows lets only the thread that created a window destroy it; a call from elsewhere fails and
// ends up in the log.
void destroy_window(platform::Handle window) {
  auto destroyed = platform::window_messages()->destroy_window(window);
  if (!destroyed) HV_ERROR(kWindowingTarget, "failed to destroy window", {"err", platform::display(destroyed.error())});
}

void unregister_window_class(const char16_t* class_name) {
  auto unregistered = platform::window_messages()->unregister_class(class_name, {});
  if (!unregistered)
    HV_ERROR(kWindowingTarget, "failed to unregister window class", {"err", platform::display(unregistered.error())});
}

}  // namespace lockdown_windows::windowing
