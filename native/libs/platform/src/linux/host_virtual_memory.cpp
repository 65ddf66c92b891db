// Executable memory of this process (mmap, mprotect) and the structured-
// exception guard: SIGILL, SIGSEGV and SIGBUS raised by the guarded call on
// the calling thread become exception records. The handlers are installed
// only while a guarded call runs in some thread, act only for the thread that
// is in one, and hand every other fault to the handler that was there before.
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <csetjmp>
#include <map>
#include <mutex>

#include "linux/host_processor.hpp"

namespace platform::host {

namespace {

struct GuardedCall {
  sigjmp_buf jump;
  ExceptionRecord caught;
};

thread_local GuardedCall* t_guarded = nullptr;

constexpr int kSignals[] = {SIGILL, SIGSEGV, SIGBUS};
std::mutex g_install_mutex;
int g_installed = 0;
struct sigaction g_previous[3];

int signal_slot(int sig) {
  for (int i = 0; i < 3; ++i)
    if (kSignals[i] == sig) return i;
  return 0;
}

std::uint32_t exception_code(int sig) { return sig == SIGILL ? kStatusIllegalInstruction : kStatusAccessViolation; }

void on_fault(int sig, siginfo_t* info, void* context) {
  if (auto* call = t_guarded) {
    call->caught.code = exception_code(sig);
    call->caught.address = reinterpret_cast<std::uint64_t>(info->si_addr);
#if defined(__x86_64__)
    const auto* uc = static_cast<const ucontext_t*>(context);
    call->caught.registers.rip = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
    call->caught.registers.rsp = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
#endif
    siglongjmp(call->jump, 1);
  }
  // Not ours: as the previous handler would have had it.
  const struct sigaction& previous = g_previous[signal_slot(sig)];
  if (previous.sa_flags & SA_SIGINFO) {
    previous.sa_sigaction(sig, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
  } else {
    // Default action: put it back and let the faulting instruction run again.
    sigaction(sig, &previous, nullptr);
  }
}

void install_handlers() {
  std::lock_guard lock(g_install_mutex);
  if (g_installed++ > 0) return;
  struct sigaction action {};
  action.sa_sigaction = on_fault;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &action, &g_previous[i]);
}

void restore_handlers() {
  std::lock_guard lock(g_install_mutex);
  if (--g_installed > 0) return;
  for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
}

int page_protection(Dword protection) {
  switch (protection) {
    case kPageReadWrite: return PROT_READ | PROT_WRITE;
    case kPageExecuteRead: return PROT_READ | PROT_EXEC;
    default: return -1;
  }
}

OsError nt_error(std::uint32_t status) { return OsError(hresult_from_nt(status)); }

// NOLINTBEGIN(performance-no-int-to-ptr): the interface passes addresses as integers, as Windows does
class HostVirtualMemory final : public VirtualMemory {
 public:
  OsResult<Allocation> allocate(Handle, std::size_t size, Dword type, Dword protection) override {
    int prot = page_protection(protection);
    if (size == 0 || prot < 0 || (type & (kMemCommit | kMemReserve)) != (kMemCommit | kMemReserve))
      return std::unexpected(nt_error(kStatusInvalidParameter));
    auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    auto granted = (size + page - 1) / page * page;
    void* base = mmap(nullptr, granted, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return std::unexpected(nt_error(kStatusNoMemory));
    std::lock_guard lock(mutex_);
    sizes_[reinterpret_cast<std::uint64_t>(base)] = granted;
    return Allocation{reinterpret_cast<std::uint64_t>(base), granted};
  }

  OsResult<Dword> protect(Handle, std::uint64_t base, std::size_t size, Dword protection) override {
    int prot = page_protection(protection);
    if (prot < 0 || mprotect(reinterpret_cast<void*>(base), size, prot) != 0)
      return std::unexpected(nt_error(kStatusInvalidParameter));
    return kPageReadWrite;
  }

  OsResult<void> flush_instruction_cache(Handle, std::uint64_t base, std::size_t size) override {
    auto* start = reinterpret_cast<char*>(base);
    __builtin___clear_cache(start, start + size);
    return {};
  }

  // MEM_RELEASE with size 0 releases the whole block that `base` starts.
  OsResult<void> free(Handle, std::uint64_t base, std::size_t size, Dword type) override {
    std::lock_guard lock(mutex_);
    auto it = sizes_.find(base);
    if (type != kMemRelease || size != 0 || it == sizes_.end())
      return std::unexpected(nt_error(kStatusInvalidParameter));
    munmap(reinterpret_cast<void*>(base), it->second);
    sizes_.erase(it);
    return {};
  }

  std::optional<ExceptionRecord> call_guarded(std::uint64_t address) override {
    GuardedCall call{};
    install_handlers();
    std::optional<ExceptionRecord> result;
    if (sigsetjmp(call.jump, 1) == 0) {
      t_guarded = &call;
      reinterpret_cast<void (*)()>(address)();
    } else {
      result = call.caught;
    }
    t_guarded = nullptr;
    restore_handlers();
    return result;
  }

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, std::size_t> sizes_;
};
// NOLINTEND(performance-no-int-to-ptr)

}  // namespace

std::shared_ptr<VirtualMemory> make_host_virtual_memory() { return std::make_shared<HostVirtualMemory>(); }

}  // namespace platform::host
