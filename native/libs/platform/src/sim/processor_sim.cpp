// The processor of the simulated machine. CPUID answers from a profile (an
// exam PC by default). Its time is the calling thread's own: the CPU time
// the thread has run plus what it slept in Sleep, so that a thread taken off
// its core by a busy machine loses no time on it. QueryPerformanceCounter,
// the interrupt time and the time-stamp counter all follow that time (the
// counter at the profile's rate), and each RDTSC and CPUID also costs the
// profile's cycles, so a run of instructions between two clock ticks is
// timed exactly. A hypervisor's extra cycles per RDTSC are counted apart, on
// top of the clock, as they are on a machine whose counter is intercepted.
// The profile's "host" setting hands every call to this host's processor.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "linux/host_processor.hpp"
#include "platform/sim/processor_admin.hpp"
#include "sim/facilities.hpp"
#include "sim/machine_impl.hpp"
#include "sim/processor_profile.hpp"

namespace platform::sim {

namespace {

constexpr std::string_view kProcessorFacility = "processor";

constexpr std::string_view kProcessorSchema = R"sql(
CREATE TABLE IF NOT EXISTS processor_profile (key TEXT PRIMARY KEY, value TEXT NOT NULL);
)sql";

constexpr std::string_view kProcessorTableNames[] = {"processor_profile"};

// Bumped by every change of a profile in this process.
std::atomic<std::uint64_t> g_profile_generation{1};

using admin::ProcessorProfile;
using Member =
    std::variant<bool ProcessorProfile::*, Dword ProcessorProfile::*, std::uint64_t ProcessorProfile::*,
                 double ProcessorProfile::*, std::string ProcessorProfile::*, std::uint16_t ProcessorProfile::*>;
// name is both the key of the stored row and the name callers use in set_processor_field. Renaming
// one makes read_profile pass over rows stored under the old name.
struct FieldOf {
  std::string_view name;
  Member member;
};

// Loading, storing, listing and setting a profile all walk this table. A new profile member must
// be added here, or it is neither stored nor settable, and its type must be one of those in
// Member.
const FieldOf kFields[] = {
    {"host", &ProcessorProfile::host},
    {"vendor", &ProcessorProfile::vendor},
    {"brand", &ProcessorProfile::brand},
    {"max_basic_leaf", &ProcessorProfile::max_basic_leaf},
    {"max_extended_leaf", &ProcessorProfile::max_extended_leaf},
    {"hypervisor_present", &ProcessorProfile::hypervisor_present},
    {"hypervisor_max_leaf", &ProcessorProfile::hypervisor_max_leaf},
    {"hypervisor_signature", &ProcessorProfile::hypervisor_signature},
    {"second_signature", &ProcessorProfile::second_signature},
    {"hyperv_root_partition", &ProcessorProfile::hyperv_root_partition},
    {"rdtscp", &ProcessorProfile::rdtscp},
    {"invariant_tsc", &ProcessorProfile::invariant_tsc},
    {"tsc_mhz", &ProcessorProfile::tsc_mhz},
    {"cpuid_cycles", &ProcessorProfile::cpuid_cycles},
    {"rdtsc_cycles", &ProcessorProfile::rdtsc_cycles},
    {"rdtsc_exit_cycles", &ProcessorProfile::rdtsc_exit_cycles},
    {"emulates_ud2", &ProcessorProfile::emulates_ud2},
    {"active_processors", &ProcessorProfile::active_processors},
    {"native_machine", &ProcessorProfile::native_machine},
    {"process_machine", &ProcessorProfile::process_machine},
    {"machine_type_info", &ProcessorProfile::machine_type_info},
};

// from_chars does not take a "0x" prefix, so it is cut off and the base set to 16. The whole text
// must be used up and the value must fit T: "0x1F" gives 31, while "12a", "-1", a bare "0x" and,
// for a 16-bit field, "70000" fail.
template <class T>
bool parse_unsigned(std::string_view text, T& out) {
  int base = 10;
  if (text.starts_with("0x")) {
    text.remove_prefix(2);
    base = 16;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// Texts keep their NUL bytes as "\0" (and a backslash as "\\").
std::string escaped(std::string_view text) {
  // Needed for signatures with NUL bytes: the three at the end of a KVM signature become three
  // visible \0 pairs, which a text column can hold. The backslash is doubled so that unescaped can
  // tell it from the start of such a pair.
  std::string out;
  for (char c : text) {
    if (c == '\0') out += "\\0";
    else if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

std::optional<std::string> unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // Steps onto the character after the backslash. A backslash at the very end, or one before
    // anything but 0 or another backslash, makes the whole text invalid.
    if (++i == text.size()) return std::nullopt;
    if (text[i] == '0') out += '\0';
    else if (text[i] == '\\') out += '\\';
    else return std::nullopt;
  }
  return out;
}

// Writes each type in a form that set_field reads back: whole numbers in hex with "0x", bools as
// words, and doubles in fmt's shortest form that gives the same value again.
std::string field_text(const ProcessorProfile& p, const Member& member) {
  return std::visit(
      [&](auto m) -> std::string {
        const auto& v = p.*m;
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, bool>) return v ? "true" : "false";
        else if constexpr (std::is_same_v<V, std::string>) return escaped(v);
        else if constexpr (std::is_same_v<V, double>) return fmt::format("{}", v);
        else return fmt::format("0x{:x}", v);
      },
      member);
}

// The inverse of field_text, chosen by the member's type. It returns false for a text that does
// not fit: a bool takes just "true" or "false", so "1" is refused, and a text with a bad escape
// leaves the old value in place.
bool set_field(ProcessorProfile& p, const Member& member, std::string_view text) {
  return std::visit(
      [&](auto m) -> bool {
        auto& v = p.*m;
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, bool>) {
          if (text != "true" && text != "false") return false;
          v = text == "true";
          return true;
        } else if constexpr (std::is_same_v<V, std::string>) {
          auto plain = unescaped(text);
          if (plain) v = *plain;
          return plain.has_value();
        } else if constexpr (std::is_same_v<V, double>) {
          auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
          return ec == std::errc() && end == text.data() + text.size();
        } else {
          return parse_unsigned(text, v);
        }
      },
      member);
}

// Starts from the default profile and lets the stored rows override it, so an empty table gives
// the default processor. Unknown keys are passed over.
ProcessorProfile read_profile(Db& db) {
  ProcessorProfile p;
  auto q = db.query("SELECT key, value FROM processor_profile");
  while (q.step()) {
    auto key = q.text(0);
    for (const auto& f : kFields)
      if (f.name == key) set_field(p, f.member, q.text(1));
  }
  return p;
}

// Register bytes of a text: up to 4 bytes, little-endian, zero-padded.
Dword text_register(std::string_view text, std::size_t at) {
  // "Genu" (47 65 6E 75) gives 0x756E6547. The cast to unsigned char keeps bytes above 0x7F from
  // spreading their sign bit over the higher ones. A position past the end of the text gives 0.
  Dword value = 0;
  for (std::size_t i = 0; i < 4 && at + i < text.size(); ++i)
    value |= static_cast<Dword>(static_cast<unsigned char>(text[at + i])) << (8 * i);
  return value;
}

// A leaf that no branch handles, or one above the profile's maximum, returns the result as
// constructed. The hypervisor leaves do not look at hypervisor_present, so a profile must set its
// signature and that flag to agree.
CpuidResult answer(const ProcessorProfile& p, Dword leaf) {
  CpuidResult r;
  // Hypervisor signatures run through EBX, ECX, EDX in order: "KVMKVMKVM" gives "KVMK", "VMKV" and
  // "M" with three zero bytes.
  auto signature = [&](const std::string& text) {
    r.ebx = text_register(text, 0);
    r.ecx = text_register(text, 4);
    r.edx = text_register(text, 8);
  };
  if (leaf == 0) {
    r.eax = p.max_basic_leaf;
    // The vendor text runs EBX, EDX, ECX, unlike the signatures: "GenuineIntel" is "Genu", "ineI",
    // "ntel". The shared lambda would swap the last two parts.
    r.ebx = text_register(p.vendor, 0);
    r.edx = text_register(p.vendor, 4);
    r.ecx = text_register(p.vendor, 8);
  } else if (leaf == 1 && p.max_basic_leaf >= 1) {
    r.eax = 0xA0653;
    // Bit 31 of ECX is the bit by which a guest is told that a hypervisor is present.
    r.ecx = p.hypervisor_present ? 0x80000000u : 0;
  } else if (leaf == 0x40000000) {
    r.eax = p.hypervisor_max_leaf;
    signature(p.hypervisor_signature);
  } else if (leaf == 0x40000003) {
    r.ebx = p.hyperv_root_partition ? 1 : 0;
  } else if (leaf == 0x40000100) {
    signature(p.second_signature);
  } else if (leaf == 0x80000000) {
    r.eax = p.max_extended_leaf;
  } else if (leaf > 0x80000000 && leaf <= p.max_extended_leaf) {
    // Bit 27 of EDX announces RDTSCP. The flag changes only this answer; the rdtscp method works
    // either way.
    if (leaf == 0x80000001) r.edx = p.rdtscp ? (1u << 27) : 0;
    if (leaf >= 0x80000002 && leaf <= 0x80000004) {
      // The brand is 48 bytes over three leaves of 16. Leaf 0x80000003 starts at 16 and fills its
      // registers from 16, 20, 24 and 28; a shorter brand ends in zero bytes.
      auto at = static_cast<std::size_t>(leaf - 0x80000002) * 16;
      r.eax = text_register(p.brand, at);
      r.ebx = text_register(p.brand, at + 4);
      r.ecx = text_register(p.brand, at + 8);
      r.edx = text_register(p.brand, at + 12);
    }
    // Bit 8 of EDX announces the invariant counter. The branch above requires max_extended_leaf to
    // reach 0x80000007, or the flag is never seen.
    if (leaf == 0x80000007) r.edx = p.invariant_tsc ? (1u << 8) : 0;
  }
  return r;
}

// The counter follows the clock in steps of this many nanoseconds.
constexpr std::uint64_t kClockStepNs = 100'000;
// A look at the thread's CPU clock costs a system call: a run of RDTSCs
// looks once every this many reads (the counter runs on by their costs in
// between); every other call that tells the time looks at once, and so
// does the first RDTSC after it.
constexpr unsigned kReadsPerLook = 256;

// The thread's CPU clock stands still while it sleeps, so sleep adds the time here. This and the
// state below belong to the thread: counters of two threads cannot be compared, and all processors
// used on one thread share them.
thread_local std::uint64_t t_slept_ns = 0;
thread_local std::uint64_t t_time_ns = 0;  // at the last look
// RDTSCs left before the clock is looked at again; 0 makes the next one look.
thread_local unsigned t_reads_to_look = 0;

std::uint64_t look_at_time() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  t_time_ns =
      static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec) + t_slept_ns;
  t_reads_to_look = 0;
  return t_time_ns;
}

// In cycles, and without the hypervisor's share, which t_exit_cycles holds.
thread_local std::uint64_t t_counter = 0;
// The hypervisor's cycles added by every intercepted RDTSC so far.
thread_local std::uint64_t t_exit_cycles = 0;
// Masks by handle value, kept for each calling thread: a mask set on one thread is not found from
// another, even under the same handle value.
thread_local std::unordered_map<std::uint64_t, std::uint64_t> t_affinity;

// Each method first asks current() for the profile and passes the call to host_ when the profile
// says host. Otherwise it answers from the profile and this thread's clock state. The instructions
// (cpuid, rdtsc, rdtscp, lfence) do not go through the machine's call.
class SimProcessor final : public Processor {
 public:
  explicit SimProcessor(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}

  CpuidResult cpuid(Dword leaf, Dword subleaf) override {
    auto p = current();
    if (p->host) return host_->cpuid(leaf, subleaf);
    // Charges the instruction to the counter, so RDTSCs around a CPUID differ by at least
    // cpuid_cycles more. The profile's answers do not depend on the subleaf.
    t_counter += p->cpuid_cycles;
    return answer(*p, leaf);
  }

  std::uint64_t rdtsc() override {
    auto p = current();
    if (p->host) return host_->rdtsc();
    if (t_reads_to_look == 0) {
      // look_at_time sets t_reads_to_look to 0, so the new count has to be set after it; the other
      // way round every RDTSC would make the system call.
      look_at_time();
      t_reads_to_look = kReadsPerLook;
    }
    --t_reads_to_look;
    // Dividing first rounds down to a whole step: 250000 ns becomes 200000.
    const std::uint64_t stepped = t_time_ns / kClockStepNs * kClockStepNs;  // whole clock steps
    // Nanoseconds times MHz over 1000 are cycles: 200000 ns at 3000 MHz are 600000.
    auto floor = static_cast<std::uint64_t>(static_cast<double>(stepped) * p->tsc_mhz / 1000.0);
    // The counter runs on by the cost of the read and jumps to the clock when that is ahead, so it
    // never goes back. With a floor of 600000 and a cost of 25, a counter at 599990 goes to
    // 600015, and one at 500000 goes to 600000.
    t_counter = std::max(t_counter + p->rdtsc_cycles, floor);
    // Kept out of t_counter because the max above would swallow these cycles whenever the clock
    // caught up. Apart, they add up: ten reads at 1200 leave the result 12000 above the counter.
    t_exit_cycles += p->rdtsc_exit_cycles;
    return t_counter + t_exit_cycles;
  }

  std::uint64_t rdtscp() override { return current()->host ? host_->rdtscp() : rdtsc(); }
  void lfence() override {
    if (current()->host) host_->lfence();
  }

  OsResult<std::int64_t> query_performance_frequency() override {
    if (current()->host) return host_->query_performance_frequency();
    t_reads_to_look = 0;
    // 10 MHz fits query_performance_counter, which divides nanoseconds by 100; the two must change
    // together.
    return call<std::int64_t>("QueryPerformanceFrequency", [] { return std::int64_t{10'000'000}; });
  }

  OsResult<std::int64_t> query_performance_counter() override {
    if (current()->host) return host_->query_performance_counter();
    return call<std::int64_t>("QueryPerformanceCounter",
                              [] { return static_cast<std::int64_t>(look_at_time() / 100); });
  }

  std::uint64_t query_interrupt_time() override {
    // Interrupt time is in 100 ns units too, and so comes from the same look and the same division
    // as the performance counter.
    return current()->host ? host_->query_interrupt_time() : look_at_time() / 100;
  }

  Dword get_active_processor_count(std::uint16_t group) override {
    auto p = current();
    return p->host ? host_->get_active_processor_count(group) : p->active_processors;
  }

  // The thread really sleeps, but the time added is the one asked for, not the one measured, so a
  // late wake-up does not show. sleep(500) adds 500000000 ns. The multiplication is done in 64
  // bits, as 5000 ms would already overflow 32.
  void sleep(Dword milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    if (current()->host) return;
    t_slept_ns += std::uint64_t{milliseconds} * 1'000'000u;
    // Makes the next RDTSC look at the clock, or the sleep could stay unseen for up to 255 more
    // reads.
    t_reads_to_look = 0;
  }

  OsResult<ProcessMachines> is_wow64_process2() override {
    auto p = current();
    if (p->host) return host_->is_wow64_process2();
    return call<ProcessMachines>("IsWow64Process2", [&] {
      return ProcessMachines{p->process_machine, p->native_machine};
    });
  }

  OsResult<std::uint16_t> process_machine_type_info() override {
    auto p = current();
    if (p->host) return host_->process_machine_type_info();
    return call<std::uint16_t>("GetProcessInformation", [&] { return p->machine_type_info; });
  }

  OsResult<std::uint64_t> query_thread_affinity(Handle thread) override {
    auto p = current();
    if (p->host) return host_->query_thread_affinity(thread);
    return call<std::uint64_t>("NtQueryInformationThread", [&] {
      auto it = t_affinity.find(thread.value);
      // A handle without a stored mask may run on all the profile's processors.
      return it == t_affinity.end() ? all_processors(*p) : it->second;
    });
  }

  OsResult<void> set_thread_affinity(Handle thread, std::uint64_t mask) override {
    auto p = current();
    if (p->host) return host_->set_thread_affinity(thread, mask);
    auto& m = machine_->impl();
    return m.call<void>(kProcessorFacility, "NtSetInformationThread", fmt::format("thread {}", thread.value),
                        fmt::format("mask 0x{:x}", mask), [&](Db&) -> OsResult<void> {
                          // An empty mask or a bit beyond the active processors is refused: with 4
                          // processors 0x3 passes and 0x10 does not. An accepted mask is only
                          // remembered; the host thread is not bound to any core.
                          if (mask == 0 || (mask & ~all_processors(*p)) != 0)
                            return std::unexpected(OsError(hresult_from_nt(kStatusInvalidParameter)));
                          t_affinity[thread.value] = mask;
                          return {};
                        });
  }

  OsResult<ProcessAffinity> get_process_affinity_mask() override {
    auto p = current();
    if (p->host) return host_->get_process_affinity_mask();
    return call<ProcessAffinity>("GetProcessAffinityMask", [&] {
      return ProcessAffinity{all_processors(*p), all_processors(*p)};
    });
  }

 private:
  // Shifting a 64-bit value by 64 is undefined in C++, so 64 or more processors are handled apart.
  // For 4 the result is 0xF.
  static std::uint64_t all_processors(const ProcessorProfile& p) {
    return p.active_processors >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << p.active_processors) - 1;
  }

  template <class T, class Body>
  OsResult<T> call(std::string_view operation, Body&& body) {
    return machine_->impl().call<T>(kProcessorFacility, operation, "", "", [&](Db&) -> OsResult<T> { return body(); });
  }

  // Returns the cached profile, reading it again once a change has been announced. The shared
  // pointer lets a caller go on with its profile while another thread replaces the cached one.
  std::shared_ptr<const ProcessorProfile> current() {
    // Read before the rows are: a change that comes in during the load leaves the older number in
    // generation_, so the next call loads again. Read afterwards, it could mark old rows as
    // current.
    auto generation = g_profile_generation.load(std::memory_order_acquire);
    std::lock_guard lock(mutex_);
    if (!profile_ || generation != generation_) {
      auto loaded = machine_->impl().admin<ProcessorProfile>(
          [](Db& db) -> OsResult<ProcessorProfile> { return read_profile(db); });
      // When the read fails the default profile is used, and it stays cached until the next
      // change.
      profile_ = std::make_shared<const ProcessorProfile>(loaded ? *loaded : ProcessorProfile{});
      generation_ = generation;
    }
    return profile_;
  }

  std::shared_ptr<Machine> machine_;
  std::shared_ptr<Processor> host_ = host::make_host_processor();
  std::mutex mutex_;
  std::shared_ptr<const ProcessorProfile> profile_;
  std::uint64_t generation_ = 0;
};

}  // namespace

// There is no seed: a fresh table is empty, and read_profile then gives the default profile.
const FacilityTables kProcessorTables{
    .facility = "processor",
    .create_sql = kProcessorSchema,
    .tables = kProcessorTableNames,
};

std::shared_ptr<Processor> make_sim_processor(std::shared_ptr<Machine> machine) {
  return std::make_shared<SimProcessor>(std::move(machine));
}

// Reads the stored profile on every call, without the cache of SimProcessor. If that fails, both
// flags are false.
MemoryBehaviour memory_behaviour(Machine& machine) {
  auto p = admin::processor(machine);
  if (!p) return {};
  return {p->host, p->emulates_ud2};
}

}  // namespace platform::sim

namespace platform::sim::admin {

ProcessorProfile physical_processor() { return {}; }

// A virtual machine that shows itself in several ways at once: its brand, the hypervisor bit and
// signature, no invariant counter, and costly CPUID and RDTSC. Members not set here keep the
// default processor's values.
ProcessorProfile virtual_processor() {
  ProcessorProfile p;
  p.brand = "QEMU Virtual CPU version 2.5+";
  p.max_basic_leaf = 0xD;
  p.hypervisor_present = true;
  p.hypervisor_max_leaf = 0x40000001;
  // The length is given because a string made from the literal alone would stop at the first NUL
  // and hold 9 characters, not 12.
  p.hypervisor_signature = std::string("KVMKVMKVM\0\0\0", 12);
  p.invariant_tsc = false;
  p.cpuid_cycles = 1800;
  p.rdtsc_exit_cycles = 1200;
  p.emulates_ud2 = true;
  p.active_processors = 4;
  return p;
}

OsResult<ProcessorProfile> processor(Machine& machine) {
  return machine.impl().admin<ProcessorProfile>([](Db& db) -> OsResult<ProcessorProfile> { return read_profile(db); });
}

// Replaces the whole profile: every field in kFields is written, defaults included, so nothing of
// the earlier profile remains.
OsResult<void> set_processor(Machine& machine, const ProcessorProfile& profile) {
  auto done = machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    db.exec("DELETE FROM processor_profile");
    auto add = db.query("INSERT INTO processor_profile(key, value) VALUES (?1, ?2)");
    for (const auto& f : kFields) {
      // The one insert statement is used for every field and has to be reset before it takes new
      // arguments.
      add.reset();
      add.args(f.name, field_text(profile, f.member)).run();
    }
    return {};
  });
  // Comes after the rows are written. If it came before, a processor could load the old rows under
  // the new number and keep them. After a failed write it merely causes one more load.
  g_profile_generation.fetch_add(1, std::memory_order_acq_rel);
  return done;
}

// Gives the fields in the order of kFields, in the same text form that set_processor_field takes.
std::vector<std::pair<std::string, std::string>> processor_fields(const ProcessorProfile& profile) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : kFields) out.emplace_back(std::string(f.name), field_text(profile, f.member));
  return out;
}

// Changes only the profile passed in; set_processor is what stores it. False stands for an unknown
// name as well as for a value that does not fit the field.
bool set_processor_field(ProcessorProfile& profile, std::string_view name, std::string_view value) {
  for (const auto& f : kFields)
    if (f.name == name) return set_field(profile, f.member, value);
  return false;
}

}  // namespace platform::sim::admin
