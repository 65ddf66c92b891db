// Executable memory on the simulated machine is this process's own (mmap);
// only the guarded call of a processor that emulates undefined instructions
// returns without running the code, as such a hypervisor would.
#include <fmt/format.h>

#include "linux/host_processor.hpp"
#include "sim/facilities.hpp"
#include "sim/machine_impl.hpp"
#include "sim/processor_profile.hpp"

namespace platform::sim {

namespace {

constexpr std::string_view kVirtualMemoryFacility = "memory";

// Requests run inside the machine's call, so a fault set for the facility can make them fail; the
// body then forwards to host_, which does the real work. The Db parameter goes unused because no
// memory state is kept in the database.
class SimVirtualMemory final : public VirtualMemory {
 public:
  explicit SimVirtualMemory(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}

  OsResult<Allocation> allocate(Handle process, std::size_t size, Dword type, Dword protection) override {
    // The detail text names size and protection but neither address nor type. The lambda captures
    // by reference, which holds because the result is returned from this same call.
    return machine_->impl().call<Allocation>(kVirtualMemoryFacility, "NtAllocateVirtualMemory", "",
                                             fmt::format("size {} protection 0x{:x}", size, protection),
                                             [&](Db&) { return host_->allocate(process, size, type, protection); });
  }

  OsResult<Dword> protect(Handle process, std::uint64_t base, std::size_t size, Dword protection) override {
    return machine_->impl().call<Dword>(kVirtualMemoryFacility, "NtProtectVirtualMemory", "",
                                        fmt::format("size {} protection 0x{:x}", size, protection),
                                        [&](Db&) { return host_->protect(process, base, size, protection); });
  }

  OsResult<void> flush_instruction_cache(Handle process, std::uint64_t base, std::size_t size) override {
    return machine_->impl().call<void>(kVirtualMemoryFacility, "NtFlushInstructionCache", "",
                                       fmt::format("size {}", size),
                                       [&](Db&) { return host_->flush_instruction_cache(process, base, size); });
  }

  // Base, size and type go to the host, but the call gets empty texts, so its record does not tell
  // which block was freed.
  OsResult<void> free(Handle process, std::uint64_t base, std::size_t size, Dword type) override {
    return machine_->impl().call<void>(kVirtualMemoryFacility, "NtFreeVirtualMemory", "", "",
                                       [&](Db&) { return host_->free(process, base, size, type); });
  }

  std::optional<ExceptionRecord> call_guarded(std::uint64_t address) override {
    // Asked anew on each call and before the host is reached. The address is not looked at, so on
    // such a processor any address gives nullopt, the answer without an exception record. This
    // path does not go through call.
    if (memory_behaviour(*machine_).emulates_ud2) return std::nullopt;
    return host_->call_guarded(address);
  }

 private:
  std::shared_ptr<Machine> machine_;
  // Created together with the object by this initializer, so no method has to check for a missing
  // host.
  std::shared_ptr<VirtualMemory> host_ = host::make_host_virtual_memory();
};

}  // namespace

std::shared_ptr<VirtualMemory> make_sim_virtual_memory(std::shared_ptr<Machine> machine) {
  return std::make_shared<SimVirtualMemory>(std::move(machine));
}

}  // namespace platform::sim
