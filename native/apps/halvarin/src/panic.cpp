/*
 * With the hook installed, a fault is logged once: panic() runs the hook and then throws Panic,
 * while an uncaught exception of another type reaches on_terminate, which runs the hook itself and
 * aborts. Catching Panic there is how the two are told apart. Threads share the installed flag as
 * an atomic and the upload starter under a mutex.
 */
#include "panic.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "logging/log.hpp"

namespace app_lib {
namespace {

constexpr const char* kPanicTarget = "app_lib";
constexpr const char* kUnknownPayload = "Unknown panic payload";

std::atomic<bool> g_installed{false};
std::mutex g_starter_mutex;
std::function<void()> g_starter;

[[noreturn]] void on_terminate() {
  auto current = std::current_exception();
  bool logged = false;
  if (current) {
    try {
      std::rethrow_exception(current);
    } catch (const Panic&) {
      logged = true;
    } catch (...) {
    }
  }
  // current is null when terminate was reached without an exception, for instance by destroying a
  // joinable std::thread.
  if (!logged) panic_hook(current ? panic_payload_text(current) : std::string("terminate called without a fault"));
  std::abort();
}

}  // namespace

std::string panic_payload_text(std::exception_ptr payload) {
  if (!payload) return kUnknownPayload;
  try {
    std::rethrow_exception(payload);
  } catch (const char* text) {
    // A thrown pointer can be null, and building a std::string from null is undefined.
    return text ? std::string(text) : std::string(kUnknownPayload);
  } catch (const std::string& text) {
    return text;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return kUnknownPayload;
  }
}

void panic_hook(const std::string& payload) {
  // Before logging is set up the event would reach nobody: a fault at start
  // still leaves its word.
  if (!logging::default_subscriber()) std::fprintf(stderr, "panicked: %s\n", payload.c_str());
  HV_ERROR(kPanicTarget, "streamPanicked: " + payload, {"exit_code", "crash"}, {"payload", payload});
  std::function<void()> starter;
  {
    // Copied under the lock and called after it, so a starter that panics or sets another starter
    // does not lock this mutex twice.
    std::lock_guard lock(g_starter_mutex);
    starter = g_starter;
  }
  if (starter) starter();
}

void panic(const std::string& message) {
  if (g_installed.load()) panic_hook(message);
  else std::fprintf(stderr, "panicked: %s\n", message.c_str());
  throw Panic(message);
}

void install_panic_hook() {
  std::set_terminate(on_terminate);
  g_installed.store(true);
}

bool panic_hook_installed() { return g_installed.load(); }

void set_panic_upload_starter(std::function<void()> starter) {
  std::lock_guard lock(g_starter_mutex);
  g_starter = std::move(starter);
}

}  // namespace app_lib
