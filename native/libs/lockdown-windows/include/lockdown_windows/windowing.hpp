// Hidden message-only windows: a window class registered for the program's
// lifetime, a window that only receives messages, and its message pump.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <utility>

#include "lockdown_windows/error.hpp"
#include "platform/scoped_handle.hpp"
#include "platform/types.hpp"
#include "platform/window_messages.hpp"

namespace lockdown_windows::windowing {

// A class registration of this process: the class's name and the backend it
// was registered with; closing it drops one owner of the name.
struct ClassRegistrationTraits {
  struct Value {
    const char16_t* class_name;
    platform::WindowMessages* messages;
  };
  static constexpr Value none() noexcept { return {nullptr, nullptr}; }
  static constexpr bool is_none(Value v) noexcept { return v.class_name == nullptr; }
  static void close(Value v) noexcept;
};

// A window, destroyed with destroy_window.
struct WindowTraits {
  using Value = platform::Handle;
  static constexpr Value none() noexcept { return {}; }
  static constexpr bool is_none(Value v) noexcept { return v.value == 0; }
  static void close(Value v) noexcept;
};
using OwnedWindow = platform::ScopedHandle<WindowTraits>;

// One owner of a registered class; the class is unregistered when the
// process's last owner of that name goes.
class WindowClassRegistration {
 public:
  // `class_name` is NUL-terminated and lives as long as the program;
  // `messages` is the backend the class was registered with.
  WindowClassRegistration(const char16_t* class_name, std::shared_ptr<platform::WindowMessages> messages)
      : messages_(std::move(messages)), class_({class_name, messages_.get()}) {}
  WindowClassRegistration(WindowClassRegistration&& other) noexcept = default;
  // The class held is released while its backend is still held.
  WindowClassRegistration& operator=(WindowClassRegistration&& other) noexcept {
    class_ = std::move(other.class_);
    messages_ = std::move(other.messages_);
    return *this;
  }

  const char16_t* class_name() const { return class_.get().class_name; }

 private:
  // Declared first, so that it outlives the registration.
  std::shared_ptr<platform::WindowMessages> messages_;
  platform::ScopedHandle<ClassRegistrationTraits> class_;
};

// A message-only window and its class. Destroying it destroys the window,
// then unregisters the class.
class MessageOnlyWindow {
 public:
  MessageOnlyWindow(platform::Handle window, WindowClassRegistration registration)
      : registration_(std::move(registration)), window_(window) {}
  MessageOnlyWindow(MessageOnlyWindow&&) noexcept = default;
  MessageOnlyWindow& operator=(MessageOnlyWindow&&) = delete;

  platform::Handle window() const { return window_.get(); }

 private:
  // Members go in reverse order: the window before its class.
  WindowClassRegistration registration_;
  OwnedWindow window_;
};

// DefWindowProcW with the same arguments.
std::intptr_t default_window_procedure(platform::Handle window, platform::Dword message, std::uintptr_t w_param,
                                       std::intptr_t l_param);

// Without a procedure the class uses default_window_procedure. A name this
// process owns already adds an owner and keeps the class's first procedure;
// a class registered outside these owners counts as registered (with a
// warning).
WindowsResult<WindowClassRegistration> register_window_class(const char16_t* class_name,
                                                             platform::WindowProcedure procedure = nullptr);
WindowsResult<MessageOnlyWindow> create_message_only_window(const char16_t* class_name,
                                                            platform::WindowProcedure procedure = nullptr);

// Waits for the window's next message and dispatches it; the HRESULT of the
// failure when GetMessageW gives WM_QUIT or fails.
std::expected<void, platform::Hresult> pump_window_message(platform::Handle window);

// Failures are logged, not returned.
void destroy_window(platform::Handle window);
void unregister_window_class(const char16_t* class_name);

}  // namespace lockdown_windows::windowing
