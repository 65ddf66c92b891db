// The processor tests of the virtual-machine set on simulated processors.
#include <signal.h>

#include <set>

#include <gtest/gtest.h>

#include "lockdown_windows/vm_detection/processor.hpp"
#include "lockdown_windows/vm_detection/ud.hpp"
#include "lockdown_windows/vm_detection/vm_tests.hpp"
#include "logging/capture.hpp"
#include "platform/sim/processor_admin.hpp"
#include "platform/sim/test_machine.hpp"

namespace {

using namespace lockdown_windows::vm_detection;
namespace admin = platform::sim::admin;
using admin::ProcessorProfile;

// Gives each test a fresh simulated machine, so profiles and planned failures do not carry over
// from one test to the next.
class VmProcessor : public ::testing::Test {
 protected:
  // Replaces the whole profile, so a case that starts from physical() inherits nothing from the
  // case before. The ASSERT leaves this helper only; the calling test goes on after a failure.
  void use(const ProcessorProfile& profile) { ASSERT_TRUE(admin::set_processor(tm.machine(), profile)); }
  ProcessorProfile physical() { return admin::physical_processor(); }

  platform::sim::TestMachine tm;
};

TEST_F(VmProcessor, BrandNeedlesAreCaseSensitiveAndTakenInOrder) {
  struct Case {
    const char* brand;
    const char* substring;  // nullptr: no match
  };
  // Capitals do not match, so QEMU and KVM in the usual brand texts pass. In "vbox cpu on qemu"
  // the reported needle is qemu although vbox stands first, so the position in the brand does not
  // decide which one is named.
  const Case cases[] = {
      {"Intel(R) Core(TM) i5-10400 CPU @ 2.90GHz", nullptr},
      {"QEMU Virtual CPU version 2.5+", nullptr},
      {"Common KVM processor", nullptr},
      {"VMware Virtual Platform", nullptr},
      {"common kvm processor", "kvm"},
      {"vbox cpu on qemu", "qemu"},
      {"AMD EPYC with hypervisor", "hypervisor"},
      {"  parallels  ", "parallels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.brand);
    auto p = physical();
    p.brand = c.brand;
    use(p);
    logging::LogCapture capture;
    EXPECT_EQ(check_brand_substrings(), c.substring != nullptr);
    auto found = capture->find("VM substring detected in brand");
    // One match ends the search, so there is at most one message. The ASSERT also guards the
    // access to found[0] below.
    ASSERT_EQ(found.size(), c.substring ? 1u : 0u);
    if (c.substring) {
      EXPECT_EQ(found[0].field("substring"), c.substring);
    }
  }
  auto p = physical();
  // The brand text is read from leaves 0x80000002 to 0x80000004, so a processor that stops at
  // 0x80000001 has none.
  p.max_extended_leaf = 0x80000001;
  use(p);
  EXPECT_EQ(processor_brand(), "Unknown");
  p = physical();
  // The bytes 0xFF and 0xFE cannot occur in UTF-8, so the text is replaced by a fixed message
  // instead of being passed on.
  p.brand = "\xff\xfe broken";
  use(p);
  EXPECT_EQ(processor_brand(), "Invalid Processor Brand String");
}

TEST_F(VmProcessor, VendorTestOnPhysicalAndVirtualProcessors) {
  use(physical());
  EXPECT_FALSE(check_cpuid_vendor());
  use(admin::virtual_processor());
  EXPECT_TRUE(check_cpuid_vendor());

  struct Case {
    const char* what;
    // A std::string with an explicit length keeps the zero bytes that end some signatures; a plain
    // C string would stop at the first of them.
    std::string signature;
    platform::Dword max_leaf;
    std::string vendor;
    std::string second;
    bool root;
    bool expected;
  };
  // Three sources are tried in turn: the hypervisor signature, the vendor text of leaf 0 and the
  // second signature. A signature counts only if its highest leaf is above the signature leaf,
  // hence the false for VMware with 0. The root partition of Hyper-V is a physical host, so the
  // check goes on, and a KVM signature behind it still answers true.
  const Case cases[] = {
      {"xen", "XenVMMXenVMM", 0x40000002, "GenuineIntel", "", false, true},
      {"qnx with its two zeros", std::string("QNXQVMBSQG\0\0", 12), 1, "GenuineIntel", "", false, true},
      {"a listed vendor text", "HAXMHAXMHAXM", 1, "GenuineIntel", "", false, true},
      {"an unknown signature goes on", "SomethingNew", 1, "GenuineIntel", "", false, false},
      {"no leaf behind the signature", "VMwareVMware", 0, "GenuineIntel", "", false, false},
      {"Hyper-V guest", "Microsoft Hv", 0x4000000B, "GenuineIntel", "", false, true},
      {"Hyper-V host goes on", "Microsoft Hv", 0x4000000B, "GenuineIntel", "", true, false},
      {"Hyper-V host under KVM", "Microsoft Hv", 0x4000000B, "GenuineIntel", "Linux KVM Hv", true, true},
      {"vendor text of leaf 0", "", 0, "VBoxVBoxVBox", "", false, true},
      {"second signature", "", 0, "AuthenticAMD", "Linux KVM Hv", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = physical();
    // Rows without a signature also clear the hypervisor bit, so their hits come from the vendor
    // text or the second signature alone.
    p.hypervisor_present = !c.signature.empty();
    p.hypervisor_signature = c.signature;
    p.hypervisor_max_leaf = c.max_leaf;
    p.vendor = c.vendor;
    p.second_signature = c.second;
    p.hyperv_root_partition = c.root;
    use(p);
    EXPECT_EQ(check_cpuid_vendor(), c.expected);
  }
}

// CPUID returns a vendor as three registers of four bytes, so a listed text includes its padding:
// IntelTDX has four spaces, Jailhouse three zeros. Eleven or thirteen bytes of VBox text are no
// match and are logged as unknown.
TEST_F(VmProcessor, VendorTextsMatchOnlyAtTwelveBytes) {
  logging::LogCapture capture;
  EXPECT_TRUE(is_hypervisor_vendor("IntelTDX    "));
  EXPECT_TRUE(is_hypervisor_vendor(std::string_view("Jailhouse\0\0\0", 12)));
  EXPECT_FALSE(is_hypervisor_vendor("GenuineIntel"));
  EXPECT_FALSE(is_hypervisor_vendor("AuthenticAMD"));
  // The vendors of ordinary processors are known and answer false without being reported.
  EXPECT_FALSE(capture->contains("unknown cpuid vendor: GenuineIntel"));
  EXPECT_FALSE(is_hypervisor_vendor("VBoxVBoxVBo"));
  EXPECT_FALSE(is_hypervisor_vendor("VBoxVBoxVBoxV"));
  EXPECT_TRUE(capture->contains("unknown cpuid vendor: VBoxVBoxVBo"));
  EXPECT_TRUE(capture->contains("unknown cpuid vendor: VBoxVBoxVBoxV"));

  // All-zero second leaf: false without a word.
  use(physical());
  // The messages logged above contain the same words and would make the next checks fail.
  capture->clear();
  EXPECT_FALSE(check_cpuid_vendor());
  EXPECT_TRUE(capture->find("unknown cpuid vendor: ").empty());
  // Goes through the events one by one as well, so the result does not rest on how find matches a
  // message.
  for (const auto& e : capture->events()) EXPECT_EQ(e.message.find("unknown cpuid vendor"), std::string::npos);
}

// The hypervisor bit decides between Absent and the other two states, and the root partition flag
// between Virtual and Native.
TEST_F(VmProcessor, HyperVState) {
  auto p = physical();
  use(p);
  EXPECT_EQ(hyperv_state(), HyperVState::Absent);
  p.hypervisor_present = true;
  p.hypervisor_max_leaf = 0x4000000B;
  p.hypervisor_signature = "Microsoft Hv";
  use(p);
  EXPECT_EQ(hyperv_state(), HyperVState::Virtual);
  p.hyperv_root_partition = true;
  use(p);
  EXPECT_EQ(hyperv_state(), HyperVState::Native);
  // The Hyper-V signature and highest leaf are still in the profile, so Absent here shows that
  // they do not count without the hypervisor bit.
  p.hypervisor_present = false;
  p.hyperv_root_partition = false;
  use(p);
  EXPECT_EQ(hyperv_state(), HyperVState::Absent);
}

TEST_F(VmProcessor, TranslatorOnlyForX86OrX64OnArm64) {
  struct Case {
    std::uint16_t native, process, info;
    bool expected;
  };
  // IsWow64Process2 names the process machine for x86 on Arm64, which is enough for the second
  // row. For x64 on Arm64 it says Unknown, just as for a native process, so the third and fourth
  // rows are told apart by the machine type from GetProcessInformation.
  const Case cases[] = {
      {platform::kImageFileMachineAmd64, platform::kImageFileMachineUnknown, platform::kImageFileMachineAmd64, false},
      {platform::kImageFileMachineArm64, platform::kImageFileMachineI386, 0, true},
      {platform::kImageFileMachineArm64, platform::kImageFileMachineUnknown, platform::kImageFileMachineAmd64, true},
      {platform::kImageFileMachineArm64, platform::kImageFileMachineUnknown, platform::kImageFileMachineArm64, false},
  };
  for (const auto& c : cases) {
    auto p = physical();
    p.native_machine = c.native;
    p.process_machine = c.process;
    p.machine_type_info = c.info;
    use(p);
    EXPECT_EQ(check_translator(), c.expected) << c.native << " " << c.process << " " << c.info;
  }
  logging::LogCapture capture;
  // The profile of the last row is still in use. It answers false anyway, so the message is what
  // shows that the failure was met.
  tm.fail_next("processor", "GetProcessInformation", platform::kErrorAccessDenied);
  EXPECT_FALSE(check_translator());
  EXPECT_TRUE(capture->contains("failed to get process information"));
  tm.fail_next("processor", "IsWow64Process2", platform::kErrorAccessDenied);
  EXPECT_FALSE(check_translator());
  EXPECT_TRUE(capture->contains("failed to get process and system arch"));
}

bool same_handler(int sig, const struct sigaction& before) {
  struct sigaction now {};
  // A null new action makes sigaction report the current handler without changing it.
  sigaction(sig, nullptr, &now);
  // The C library adds its restorer flag to what it hands the kernel.
  constexpr int kRestorer = 0x04000000;
  // The flag is masked on both sides, so it makes no difference which of the two structures
  // carries it.
  return now.sa_handler == before.sa_handler && (now.sa_flags & ~kRestorer) == (before.sa_flags & ~kRestorer);
}

TEST_F(VmProcessor, UndefinedInstructionFaultsOnARealProcessor) {
  struct sigaction ill {
  }, segv{};
  // The handlers must be saved before the probe runs, because it catches the fault with handlers
  // of its own for the time of the call.
  sigaction(SIGILL, nullptr, &ill);
  sigaction(SIGSEGV, nullptr, &segv);
  logging::LogCapture capture;
  use(physical());
  EXPECT_FALSE(probe_undefined_instruction());
  auto caught = capture->find("exception caught");
  ASSERT_EQ(caught.size(), 1u);
  // The answer false alone could also come from a failed set-up, so the logged exception proves
  // that the instruction ran and faulted as expected.
  EXPECT_NE(caught[0].field("exception")->find("IllegalInstruction"), std::string::npos);
  // The handlers of the process are as they were.
  EXPECT_TRUE(same_handler(SIGILL, ill));
  EXPECT_TRUE(same_handler(SIGSEGV, segv));

  use(admin::virtual_processor());
  EXPECT_TRUE(probe_undefined_instruction());
}

TEST_F(VmProcessor, UndefinedInstructionSetUpFailuresAnswerFalseAndFreeTheBlock) {
  use(admin::virtual_processor());  // a probe that ran would answer true
  for (const char* operation : {"NtAllocateVirtualMemory", "NtProtectVirtualMemory", "NtFlushInstructionCache"}) {
    SCOPED_TRACE(operation);
    // Each operation needs its own journal, or the frees of the earlier rounds would be counted
    // again.
    ASSERT_TRUE(tm->clear_journal());
    tm.fail_next_hresult("memory", operation, platform::hresult_from_nt(platform::kStatusAccessDenied));
    EXPECT_FALSE(probe_undefined_instruction());
    auto ops = tm.operations("memory");
    // If the allocation itself fails there is no block to free; if a later step fails, the block
    // must be freed exactly once. The string_view makes this a comparison of texts and not of
    // pointers.
    bool allocated = std::string_view(operation) != "NtAllocateVirtualMemory";
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "NtFreeVirtualMemory"), allocated ? 1 : 0);
  }
}

// Passes the memory calls on to the real backend, so blocks are truly allocated and freed, but
// answers the guarded call with a made-up access violation. It counts the frees so that the test
// can check the clean-up after an unexpected exception.
class AccessViolationMemory final : public platform::VirtualMemory {
 public:
  explicit AccessViolationMemory(std::shared_ptr<platform::VirtualMemory> real) : real_(std::move(real)) {}
  platform::OsResult<platform::Allocation> allocate(platform::Handle p, std::size_t s, platform::Dword t,
                                                    platform::Dword pr) override {
    return real_->allocate(p, s, t, pr);
  }
  platform::OsResult<platform::Dword> protect(platform::Handle p, std::uint64_t b, std::size_t s,
                                              platform::Dword pr) override {
    return real_->protect(p, b, s, pr);
  }
  platform::OsResult<void> flush_instruction_cache(platform::Handle p, std::uint64_t b, std::size_t s) override {
    return real_->flush_instruction_cache(p, b, s);
  }
  platform::OsResult<void> free(platform::Handle p, std::uint64_t b, std::size_t s, platform::Dword t) override {
    ++frees;
    return real_->free(p, b, s, t);
  }
  // The code at the address is not run; the address just goes into the record.
  std::optional<platform::ExceptionRecord> call_guarded(std::uint64_t address) override {
    return platform::ExceptionRecord{platform::kStatusAccessViolation, address, {}};
  }
  int frees = 0;

 private:
  std::shared_ptr<platform::VirtualMemory> real_;
};

TEST_F(VmProcessor, AnExceptionOtherThanIllegalInstructionIsVirtual) {
  // Copies the current backends and swaps one of them, so the rest of the simulated machine stays
  // in place. memory keeps the concrete type because frees is not part of the interface, and the
  // scoped object puts the old set back at the end of the test.
  auto set = *platform::backends();
  auto memory = std::make_shared<AccessViolationMemory>(set.virtual_memory);
  set.virtual_memory = memory;
  platform::ScopedBackends installed(set);
  // The probe expects an illegal instruction and nothing else, so a different exception answers
  // true even on the physical profile.
  EXPECT_TRUE(probe_undefined_instruction());
  EXPECT_EQ(memory->frees, 1);
  EXPECT_EQ(exception_code_name(0xC0000005), "AccessViolation");
  EXPECT_EQ(exception_code_name(0x12345678), "Invalid");
}

}  // namespace

namespace {

// The first test that fires, in the set's own order, as the detector runs it.
std::optional<std::string> first_positive() {
  // Returns at the first hit, so the remaining tests do not run. nullopt therefore means that the
  // whole set was run and answered false.
  for (const auto& [name, test] : lockdown_windows::vm_detection::vm_tests())
    if (test.test()) return std::string(name);
  return std::nullopt;
}

TEST_F(VmProcessor, TheSetAnswersPhysicalByDefaultAndVirtualWhenTold) {
  // Walks the set anew at every call, which is what lets the orders be compared.
  auto names = [] {
    std::vector<std::string> out;
    for (const auto& [name, test] : lockdown_windows::vm_detection::vm_tests()) out.emplace_back(name);
    return out;
  };
  auto first = names();
  EXPECT_EQ(first.size(), 7u);
  std::set<std::vector<std::string>> orders;
  // The set keeps distinct orders, so a size above 1 means that at least two of the fifty walks
  // differed.
  for (int i = 0; i < 50; ++i) orders.insert(names());
  EXPECT_GT(orders.size(), 1u) << "the iteration order never changed";

  EXPECT_EQ(first_positive(), std::nullopt);
  use(admin::virtual_processor());
  // The order changes from walk to walk, so the name of the first hit is not fixed; the test can
  // only rule out one that must not fire.
  auto fired = first_positive();
  ASSERT_TRUE(fired);
  EXPECT_NE(*fired, "CPU Brand");  // "QEMU" in capitals is no needle
}

}  // namespace
