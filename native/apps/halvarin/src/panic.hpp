// Panics of the desktop program: a fault that ends the thread it happens on.
// The hook logs it for the event log ("streamPanicked: ..." with exit code
// "crash") and starts the one-shot upload of the event log.
#pragma once

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

namespace app_lib {

// A panic raised by `panic`; the hook has already run for it.
class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The payload text of a fault: a string's copy, a standard exception's
// message, else "Unknown panic payload".
std::string panic_payload_text(std::exception_ptr payload);

// Logs the panic and starts the upload (when a starter is set); while no
// subscriber is set up it writes "panicked: <payload>" to standard error.
void panic_hook(const std::string& payload);

// Runs the hook (once installed), then throws Panic.
[[noreturn]] void panic(const std::string& message);

// Installs the hook: `panic` runs it, and so does a fault that reaches the
// top of a thread (the process then ends).
void install_panic_hook();
bool panic_hook_installed();

// How the hook starts the one-shot upload on the shell's runtime; none
// before the shell runs and after it has ended.
void set_panic_upload_starter(std::function<void()> starter);

}  // namespace app_lib
