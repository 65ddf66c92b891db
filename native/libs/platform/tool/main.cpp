// hv-platform: shows and changes the simulated Windows machine.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "args.hpp"

namespace hv_platform {

namespace {

constexpr const char* kUsage = R"(usage: hv-platform [--machine DIR] COMMAND ...

The machine is the folder DIR, else $HV_MACHINE_DIR, else the default folder
under $XDG_RUNTIME_DIR.

  reg query KEY [--value NAME] [--recursive] [--view 32|64]
  reg set KEY [--value NAME] [--type REG_SZ|REG_EXPAND_SZ|REG_MULTI_SZ|REG_DWORD|
              REG_QWORD|REG_BINARY|REG_NONE] [--data DATA] [--view 32|64]
      without --type and --data: create the key only; REG_MULTI_SZ items are
      separated by \0, REG_BINARY is hex digits, numbers are decimal or 0x-hex
  reg delete KEY [--value NAME] [--view 32|64]
      KEY: HKLM|HKEY_LOCAL_MACHINE, HKU, HKCR, HKCC or HKCU, then \sub\keys; reg
      commands are calls of this program through the registry facility, so
      faults apply, and HKCU is this program's own (LocalSystem) hive
  machine info|reset|seed|clear
  machine fault add FACILITY OPERATION CODE [--count N] [--after M] [--pid PID]
                    [--subject GLOB]
      the next N calls fail (N < 0: every call) after M calls got through;
      CODE: a Win32 error code (5) or an HRESULT (0x80070005)
  machine fault list|clear
  machine journal [--facility F] [--operation OP] [--pid PID] [--clear]
  session list
  session set ID --station NAME --state active|connected|disconnected|idle|listen|down
              [--user SID] [--console]
  session remove ID
  session console ID|none
  proc list
  proc register PID [--session ID] [--user SID] [--elevated]
      enter a running process of this host into the table
  proc remove PID
  proc start IMAGE [ARG ...] [--parent PID] [--session ID] [--user SID] [--cwd DIR]
      start a simulated process (IMAGE a drive path like C:\x.exe); it gets a
      new pid, which is printed, and notification queries see its creation;
      the session defaults to the console session and the user to its user
  service list|starts
      the registered services; the StartServiceW calls with their arguments
  sign FILE --signer NAME [--sidecar]
      sign a file of the machine (a drive path like C:\x.exe or a host path)
      for a named signer (made when new); --sidecar writes a detached
      signature next to a host file instead, valid on every machine
)";

}  // namespace

std::optional<std::uint64_t> parse_number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  bool negative = text[0] == '-';
  auto v = negative ? static_cast<std::uint64_t>(std::strtoll(text.c_str(), &end, 0))
                    : std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return v;
}

std::optional<Args> parse_args(int argc, char** argv, int first,
                               const std::vector<std::string>& flags) {
  Args out;
  for (int i = first; i < argc; ++i) {
    std::string word = argv[i];
    if (word.rfind("--", 0) != 0) {
      out.words.push_back(word);
      continue;
    }
    auto name = word.substr(2);
    if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
      out.options[name] = "";
    } else if (i + 1 < argc) {
      out.options[name] = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace hv_platform

int main(int argc, char** argv) {
  using namespace hv_platform;
  int first = 1;
  std::optional<std::filesystem::path> dir;
  if (argc > 2 && std::strcmp(argv[1], "--machine") == 0) {
    dir = argv[2];
    first = 3;
  }
  if (first >= argc || std::strcmp(argv[first], "--help") == 0 ||
      std::strcmp(argv[first], "-h") == 0) {
    fmt::print(first >= argc ? stderr : stdout, "{}", kUsage);
    return first >= argc ? kExitUsage : kExitOk;
  }
  std::string command = argv[first];
  auto args = parse_args(argc, argv, first + 1, {"recursive", "console", "clear", "sidecar", "elevated"});
  if (!args) return usage_error("an option lacks its value");
  // A detached signature needs no machine.
  if (command == "sign" && args->flag("sidecar")) return sign_sidecar(*args);

  auto machine = platform::sim::Machine::open(dir ? *dir : platform::sim::machine_dir());
  if (machine->unavailable()) return fail_with(*machine->unavailable());
  if (command == "reg") return reg_command(*machine, *args);
  if (command == "machine") return machine_command(*machine, *args);
  if (command == "session") return session_command(*machine, *args);
  if (command == "proc") return proc_command(*machine, *args);
  if (command == "service") return service_command(*machine, *args);
  if (command == "sign") return sign_command(*machine, *args);
  return usage_error("unknown command " + command);
}
