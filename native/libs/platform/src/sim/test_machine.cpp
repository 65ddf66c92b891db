/*
 * Gives a test a machine of its own in a fresh temporary folder. The constructor points the
 * machine's environment variable at the folder, opens the machine there and installs its backends,
 * and the destructor undoes this in reverse. In between, faults are queued and the journal is read
 * through the same machine, and a failed request is thrown as an exception.
 */
#include "platform/sim/test_machine.hpp"

#include <stdlib.h>

#include <stdexcept>

namespace platform::sim {

namespace {

std::filesystem::path make_temp_dir() {
  auto pattern = (std::filesystem::temp_directory_path() / "hv-machine-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
  return pattern;
}

}  // namespace

// NOLINTBEGIN(concurrency-mt-unsafe): a test makes and ends its machine while it is alone
TestMachine::TestMachine(bool seeded) : dir_(make_temp_dir()) {
  // Kept as a copy, because the setenv below may invalidate the pointer from getenv.
  if (const char* prev = std::getenv(kMachineDirVariable)) previous_dir_env_ = prev;
  setenv(kMachineDirVariable, dir_.c_str(), 1);
  machine_ = Machine::open(dir_);
  if (auto unavailable = machine_->unavailable()) throw std::runtime_error(display(*unavailable));
  if (!seeded) {
    if (auto r = machine_->clear(); !r) throw std::runtime_error(display(r.error()));
  }
  installed_ = std::make_unique<ScopedBackends>(machine_->backends());
}

TestMachine::~TestMachine() {
  // The backends come from the machine, so they are uninstalled before it is released.
  installed_.reset();
  machine_.reset();
  if (previous_dir_env_) setenv(kMachineDirVariable, previous_dir_env_->c_str(), 1);
  else unsetenv(kMachineDirVariable);
  // NOLINTEND(concurrency-mt-unsafe)
  std::error_code ec;
  // The error_code overload reports failure without throwing, as a destructor must not throw.
  std::filesystem::remove_all(dir_, ec);
}

void TestMachine::fail_next(std::string_view facility, std::string_view operation, Dword win32_code, int count,
                            int after) {
  fail_next_hresult(facility, operation, hresult_from_win32(win32_code), count, after);
}

void TestMachine::fail_next_hresult(std::string_view facility, std::string_view operation, Hresult code, int count,
                                    int after) {
  Fault f;
  f.facility = facility;
  f.operation = operation;
  f.code = code;
  f.count = count;
  f.after = after;
  if (auto r = machine_->inject_fault(f); !r) throw std::runtime_error(display(r.error()));
}

std::vector<JournalEntry> TestMachine::calls(std::optional<std::string> facility) {
  JournalQuery q;
  q.facility = std::move(facility);
  auto r = machine_->journal(q);
  if (!r) throw std::runtime_error(display(r.error()));
  return *r;
}

std::vector<std::string> TestMachine::operations(std::optional<std::string> facility) {
  std::vector<std::string> out;
  for (auto& e : calls(std::move(facility))) out.push_back(e.operation);
  return out;
}

}  // namespace platform::sim
