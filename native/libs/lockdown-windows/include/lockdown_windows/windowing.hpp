// Hidden message-only windows: a window class registered for the program's
// lifetime, a window that only receives messages, and its message pump.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <utility>

#include "lockdown_windows/error.hpp"
#include "platform/types.hpp"
#include "platform/window_messages.hpp"

namespace lockdown_windows::windowing {

// One owner of a registered class; the class is unregistered when the
// process's last owner of that name goes.
class WindowClassRegistration {
 public:
  // `class_name` is NUL-terminated and lives as long as the program;
  // `messages` is the backend the class was registered with.
  WindowClassRegistration(const char16_t* class_name, std::shared_ptr<platform::WindowMessages> messages)
      : class_name_(class_name), messages_(std::move(messages)) {}
  WindowClassRegistration(WindowClassRegistration&& other) noexcept
      : class_name_(std::exchange(other.class_name_, nullptr)), messages_(std::move(other.messages_)) {}
  WindowClassRegistration& operator=(WindowClassRegistration&& other) noexcept;
  WindowClassRegistration(const WindowClassRegistration&) = delete;
  WindowClassRegistration& operator=(const WindowClassRegistration&) = delete;
  ~WindowClassRegistration();

  const char16_t* class_name() const { return class_name_; }

 private:
  const char16_t* class_name_;
  std::shared_ptr<platform::WindowMessages> messages_;
};

// A message-only window and its class. Destroying it destroys the window,
// then unregisters the class.
class MessageOnlyWindow {
 public:
  MessageOnlyWindow(platform::Handle window, WindowClassRegistration registration)
      : window_(window), registration_(std::move(registration)) {}
  MessageOnlyWindow(MessageOnlyWindow&& other) noexcept
      : window_(std::exchange(other.window_, platform::Handle{})), registration_(std::move(other.registration_)) {}
  MessageOnlyWindow& operator=(MessageOnlyWindow&&) = delete;
  MessageOnlyWindow(const MessageOnlyWindow&) = delete;
  MessageOnlyWindow& operator=(const MessageOnlyWindow&) = delete;
  ~MessageOnlyWindow();

  platform::Handle window() const { return window_; }

 private:
  platform::Handle window_;
  WindowClassRegistration registration_;
};

// DefWindowProcW with the same arguments.
std::intptr_t default_window_procedure(platform::Handle window, platform::Dword message, std::uintptr_t w_param,
                                       std::intptr_t l_param);

// Without a procedure the class uses default_window_procedure. A name this
// process owns already adds an owner and keeps the class's first procedure;
// a class registered outside these owners counts as registered (with a
// warning).
std::expected<WindowClassRegistration, WindowsError> register_window_class(
    const char16_t* class_name, platform::WindowProcedure procedure = nullptr);
std::expected<MessageOnlyWindow, WindowsError> create_message_only_window(
    const char16_t* class_name, platform::WindowProcedure procedure = nullptr);

// Waits for the window's next message and dispatches it; the HRESULT of the
// failure when GetMessageW gives WM_QUIT or fails.
std::expected<void, platform::Hresult> pump_window_message(platform::Handle window);

// Failures are logged, not returned.
void destroy_window(platform::Handle window);
void unregister_window_class(const char16_t* class_name);

}  // namespace lockdown_windows::windowing
