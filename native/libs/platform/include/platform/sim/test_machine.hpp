// A fresh simulated machine for one test: a temporary state folder, installed
// as this process's backends and exported in HV_MACHINE_DIR (so programs the
// test starts share it) for the object's lifetime.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/backends.hpp"
#include "platform/sim/machine.hpp"

namespace platform::sim {

class TestMachine {
 public:
  // `seeded`: the plausible Windows 11 machine; otherwise a blank one.
  explicit TestMachine(bool seeded = true);
  ~TestMachine();
  TestMachine(const TestMachine&) = delete;
  TestMachine& operator=(const TestMachine&) = delete;

  Machine& machine() { return *machine_; }
  Machine* operator->() { return machine_.get(); }
  const std::filesystem::path& dir() const { return dir_; }

  // The next `count` calls (< 0: every call) of one operation fail with a
  // Win32 error code, or with an HRESULT; `after` calls are let through first.
  void fail_next(std::string_view facility, std::string_view operation, Dword win32_code, int count = 1, int after = 0);
  void fail_next_hresult(std::string_view facility, std::string_view operation, Hresult code, int count = 1,
                         int after = 0);
  // The journal, optionally of one facility.
  std::vector<JournalEntry> calls(std::optional<std::string> facility = std::nullopt);
  // The operation names of the journal, in call order.
  std::vector<std::string> operations(std::optional<std::string> facility = std::nullopt);

 private:
  std::filesystem::path dir_;
  std::shared_ptr<Machine> machine_;
  std::unique_ptr<ScopedBackends> installed_;
  std::optional<std::string> previous_dir_env_;
};

}  // namespace platform::sim
