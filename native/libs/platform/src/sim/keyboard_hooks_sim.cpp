// Low-level keyboard hooks of the simulated machine. A hook is a row of the
// machine, so a key event injected by any process (a test, hv-platform key)
// reaches the newest hook; its procedure runs on the installing thread when
// that thread next retrieves messages (message_queues.hpp).
#include <chrono>

#include <fmt/format.h>

#include "platform/utf16.hpp"
#include "sim/facilities.hpp"
#include "sim/message_queues.hpp"
#include "sim/unix_time.hpp"

namespace platform::sim {

namespace {

constexpr std::string_view kKeyboardHooksFacility = "keyboard";
constexpr Dword kErrorInvalidHookHandle = 1404;
constexpr Dword kErrorHookNeedsHmod = 1428;
constexpr Dword kErrorGlobalOnlyHook = 1429;
constexpr Dword kErrorInvalidHookFilter = 1426;

// Module handles of the system modules every process has loaded.
struct LoadedModule {
  std::u16string_view name;
  std::uint64_t handle;
};
// get_module_handle compares these names exactly with the result of module_key, so a new entry has
// to be in upper case and carry its extension.
constexpr LoadedModule kModules[] = {
    {u"KERNEL32.DLL", 0x7FFB'4A3B'0000},
    {u"NTDLL.DLL", 0x7FFB'4C1D'0000},
    {u"USER32.DLL", 0x7FFB'4B21'0000},
    {u"KERNELBASE.DLL", 0x7FFB'49A8'0000},
};
constexpr std::uint64_t kExecutableModule = 0x7FF6'1E40'0000;

// Brings a module name into the form kModules uses: ASCII letters go to upper case, and a name
// without a dot gets the extension. So "user32" and "User32.dll" both become "USER32.DLL". A name
// that has a dot keeps its ending, and a folder in front of it is not stripped.
std::u16string module_key(std::u16string_view name) {
  std::u16string key(name);
  for (auto& c : key)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  if (key.find(u'.') == std::u16string::npos) key += u".DLL";
  return key;
}

class SimKeyboardHooks final : public KeyboardHooks {
 public:
  explicit SimKeyboardHooks(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}

  OsResult<Handle> get_module_handle(std::u16string_view module_name) override {
    auto& m = machine_->impl();
    return m.call<Handle>(kKeyboardHooksFacility, "GetModuleHandleW", from_utf16_lossy(module_name), "",
                          [&](Db&) -> OsResult<Handle> {
                            // An empty name stands for the program itself, so this test has to
                            // come before module_key, which would turn it into ".DLL" and find
                            // nothing.
                            if (module_name.empty()) return Handle{kExecutableModule};
                            auto key = module_key(module_name);
                            for (const auto& module : kModules)
                              if (module.name == key) return Handle{module.handle};
                            return os_fail(kErrorModNotFound);
                          });
  }

  OsResult<Handle> set_windows_hook_ex(std::int32_t hook_id, HookProcedure procedure, Handle module,
                                       Dword thread_id) override {
    auto& m = machine_->impl();
    auto& queues = message_queues(m);
    return m.call<Handle>(kKeyboardHooksFacility, "SetWindowsHookExW", fmt::format("hook {}", hook_id),
                          fmt::format("thread {}", thread_id), [&](Db& db) -> OsResult<Handle> {
                            // The arguments are checked before anything is written, so a refused
                            // call leaves neither a row nor a map entry. The order decides which
                            // error a caller sees when several arguments are bad: hook type,
                            // procedure, thread, then module.
                            if (hook_id != kWhKeyboardLl) return os_fail(kErrorInvalidHookFilter);
                            if (!procedure) return os_fail(kErrorInvalidParameter);
                            if (thread_id != 0) return os_fail(kErrorGlobalOnlyHook);
                            if (module.value == 0) return os_fail(kErrorHookNeedsHmod);
                            db.query("INSERT INTO keyboard_hooks(pid, tid, time_ms) VALUES (?1, ?2, ?3)")
                                .args(m.pid, current_thread_id(), now_ms())
                                .run();
                            // The row goes in first because its rowid becomes the handle. The same
                            // number is the key in queues.hooks and the hhook value that
                            // unhook_windows_hook_ex deletes by.
                            auto hook = static_cast<std::uint64_t>(db.last_insert_rowid());
                            std::lock_guard lock(queues.mutex);
                            // The row holds only ids and a time; the callable itself stays in this
                            // in-memory map, next to the thread that installed it.
                            queues.hooks[hook] = MessageQueues::Hook{procedure, current_thread_id()};
                            return Handle{hook};
                          });
  }

  OsResult<void> unhook_windows_hook_ex(Handle hook) override {
    auto& m = machine_->impl();
    auto& queues = message_queues(m);
    return m.call<void>(
        kKeyboardHooksFacility, "UnhookWindowsHookEx", fmt::format("hook {}", hook.value), "",
        [&](Db& db) -> OsResult<void> {
          std::lock_guard lock(queues.mutex);
          // The in-memory map decides whether the handle is valid. A number it does not hold, such
          // as one already unhooked, fails here before any row is touched.
          if (!queues.hooks.erase(hook.value)) return os_fail(kErrorInvalidHookHandle);
          auto id = static_cast<std::int64_t>(hook.value);
          db.query("DELETE FROM keyboard_hooks WHERE hhook = ?1").args(id).run();
      // Events still waiting for the removed hook go on to the application.
          db.query("UPDATE key_events SET outcome = 'handed on' WHERE hook = ?1 AND outcome IS NULL").args(id).run();
          return {};
        });
  }

  // All four arguments are ignored and no further procedure is called from here. The call only
  // marks the event as handed on, and the result is 0 in every case.
  std::intptr_t call_next_hook_ex(Handle, std::int32_t, std::uintptr_t, std::intptr_t) override {
    mark_event_handed_on();
    return 0;
  }

 private:
  std::shared_ptr<Machine> machine_;
};

}  // namespace

std::shared_ptr<KeyboardHooks> make_sim_keyboard_hooks(std::shared_ptr<Machine> machine) {
  return std::make_shared<SimKeyboardHooks>(std::move(machine));
}

}  // namespace platform::sim
