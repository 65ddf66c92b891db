// hv-platform machine: the machine as a whole, its faults and its journal.
#include "args.hpp"

namespace hv_platform {

namespace {

using platform::sim::Machine;

int print_info(Machine& machine) {
  fmt::print("folder    {}\ndatabase  {}\nhandles   {} (of this program)\n", machine.dir().string(),
             machine.database_file().string(), machine.open_handles());
  return kExitOk;
}

// The words still include "fault" itself, so w[1] is the action and a complete "fault add FACILITY
// OPERATION CODE" counts five words.
int fault_command(Machine& machine, const Args& args) {
  const auto& w = args.words;
  if (w.size() == 2 && w[1] == "list") {
    auto faults = machine.faults();
    if (!faults) return fail_with(faults.error());
    for (const auto& f : *faults)
      fmt::print("{}  {} {}  code {}  remaining {}  after {}{}{}\n", f.id, f.facility, f.operation,
                 platform::hresult_text(f.code), f.count, f.after, f.pid ? fmt::format("  pid {}", *f.pid) : "",
                 f.subject ? "  subject " + *f.subject : "");
    return kExitOk;
  }
  if (w.size() == 2 && w[1] == "clear") {
    if (auto r = machine.clear_faults(); !r) return fail_with(r.error());
    return kExitOk;
  }
  if (w.size() == 5 && w[1] == "add") {
    auto code = parse_number(w[4]);
    // Codes must fit in 32 bits. Negative text is refused here too, since parse_number wraps it to
    // a value far above the limit.
    if (!code || *code > 0xFFFFFFFFu) return usage_error("CODE is a number");
    platform::sim::Fault f;
    f.facility = w[2];
    f.operation = w[3];
    // Small numbers are Win32 error codes, large ones HRESULTs.
    f.code = *code <= 0xFFFF ? platform::hresult_from_win32(static_cast<platform::Dword>(*code))
                             : static_cast<platform::Hresult>(*code);
    // Each option overrides its field only when given; otherwise the default of Fault stays in
    // force.
    if (auto count = args.option("count")) {
      auto n = parse_number(*count);
      if (!n) return usage_error("--count is a number");
      // Going through the signed 64-bit type restores a negative count: "-1" arrives as the
      // largest unsigned value and becomes -1 again, which asks for every call to fail.
      f.count = static_cast<int>(static_cast<std::int64_t>(*n));
    }
    if (auto pid = args.option("pid")) {
      auto n = parse_number(*pid);
      if (!n) return usage_error("--pid is a number");
      f.pid = static_cast<platform::Dword>(*n);
    }
    if (auto after = args.option("after")) {
      auto n = parse_number(*after);
      if (!n) return usage_error("--after is a number");
      f.after = static_cast<int>(*n);
    }
    // An absent --subject is passed on as an empty optional, which is not the same as an empty
    // text.
    f.subject = args.option("subject");
    if (auto r = machine.inject_fault(f); !r) return fail_with(r.error());
    return kExitOk;
  }
  return usage_error("machine fault add|list|clear");
}

int journal_command(Machine& machine, const Args& args) {
  // Clearing is decided before the query is built, so --clear ignores the filters and prints
  // nothing.
  if (args.flag("clear")) {
    if (auto r = machine.clear_journal(); !r) return fail_with(r.error());
    return kExitOk;
  }
  // Filters that were not given stay unset in the query.
  platform::sim::JournalQuery q;
  q.facility = args.option("facility");
  q.operation = args.option("operation");
  if (auto pid = args.option("pid")) {
    auto n = parse_number(*pid);
    if (!n) return usage_error("--pid is a number");
    q.pid = static_cast<platform::Dword>(*n);
  }
  auto entries = machine.journal(q);
  if (!entries) return fail_with(entries.error());
  for (const auto& e : *entries)
    fmt::print("{}  pid {}  {} {}  {}  {}  -> {}{}\n", e.id, e.pid, e.facility, e.operation, e.subject, e.detail,
               platform::hresult_text(e.result), e.injected ? " (injected)" : "");
  return kExitOk;
}

}  // namespace

// Verbs with output or arguments of their own return straight away. Reset, seed and clear share
// one result variable, so their failures are reported in a single place below the chain.
int machine_command(Machine& machine, const Args& args) {
  if (args.words.empty()) return usage_error("machine needs a verb");
  const auto& verb = args.words[0];
  if (verb == "info") return print_info(machine);
  if (verb == "fault") return fault_command(machine, args);
  if (verb == "journal") return journal_command(machine, args);
  platform::OsResult<void> done;
  if (verb == "reset") {
    done = machine.reset();
  } else if (verb == "seed") {
    done = machine.seed();
  } else if (verb == "clear") {
    done = machine.clear();
  } else {
    return usage_error("machine verbs are info, reset, seed, clear, fault and journal");
  }
  if (!done) return fail_with(done.error());
  return kExitOk;
}

}  // namespace hv_platform
