// hv-platform: shows and changes the simulated Windows machine.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

#include "base/utf8.hpp"

#include "args.hpp"

namespace hv_platform {

namespace {

// The text is a raw string, so backslashes such as the one in \Device are printed as written, and
// the sequence of a closing parenthesis and a double quote would end it early. It is always
// printed as an argument of "{}", never as the format itself, because fmt would take {CLSID} for a
// replacement field. Options named here also have to be listed in accepted_options, or parse_args
// refuses them.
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
      the machine's facility calls; it keeps the last 50,000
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
  service create NAME --binary PATH [--account NAME] [--display TEXT]
      register a service (PATH a drive path or a program of this host)
  service start NAME [ARG ...] [--timeout S] | service stop NAME [--timeout S]
      StartServiceW (a program of this host runs for real under the service
      manager) and the wait for Running; ControlService(STOP) and the wait for
      Stopped (1053 when the service stays pending)
  service query NAME
      QueryServiceStatusEx and every status the service reported
  key send KEY[:down|:up] ... [--timeout MS] | key press KEY+KEY... [--timeout MS]
  key list
      keyboard input for the low-level hooks (KEY: a name like LALT, TAB, F4,
      A, or a virtual-key code); prints what became of each event: swallowed,
      handed on, no hook, or timed out when the hook did not answer within
      MS milliseconds (default 1000, as Windows' LowLevelHooksTimeout; a
      --timeout of a command waits a day at the most)
  window list
  power requests|buttons|notifications
  power scheme [GUID]
  power setting lid|power|sleep|GUID --ac N --dc N [--scheme GUID] | --remove
  power event suspend|resume|resume-automatic|query-suspend|battery-low|status-change|...
  power event lid closed|open | display off|on|dimmed | monitor off|on |
              source ac|dc|hot | battery N | away entering|exiting | saving on|off
  power event setting GUID VALUE
      a WM_POWERBROADCAST to the windows registered for it (and a power
      control to the services)
  clipboard show|set TEXT|other FORMAT|empty|hold on|off
  adapter list|clear|from-host
  adapter add ADDRESS [--name NAME] [--description TEXT]
      the network adapters (ADDRESS like 08:00:27:5a:11:02); from-host lists
      this host's interfaces in their place
  processor show|preset physical|virtual|host|set FIELD VALUE
      what the processor answers: an exam PC (physical, the default), a guest
      of a KVM hypervisor (virtual), or this host's own processor (host)
  audio list
  audio device add ID [--name NAME] [--flow render|capture]
  audio device remove ID
  audio session add DEVICE INSTANCE [--pid PID] [--name NAME] [--muted]
  audio session disconnect|mute|unmute NUMBER
      devices and sessions; adding, removing and disconnecting notify the
      programs that follow them
  display list|preset physical|virtual
      the monitors' EDID blocks: a desk monitor, or a hypervisor's bare one
  objects list|add NAME [--type T]|remove NAME [--dir DIR]
      a kernel object directory (\Device by default); a virtual machine has
      VmGenerationCounter there
  firmware list|preset physical|virtual|from-host|simulated
      the UEFI variables: an exam PC's with secure boot, or a hypervisor's;
      from-host reads this host's monitors (/sys/class/drm) and variables
      (/sys/firmware/efi/efivars) instead
  disk list|insert MOUNT [--label L] [--read-only] [--fixed] [--from DIR]
  disk eject MOUNT|relabel MOUNT LABEL|from-host|simulated
      the volumes of the disk list (MOUNT: a drive letter like E, or a path);
      an inserted volume is a folder below the machine's folder, printed by
      insert, with the content of DIR; eject takes it out (its folder is
      moved aside); from-host lists this host's mounted block devices instead
  battery list|set PERCENT [--state charging|discharging|full|empty|unknown]
          [--unreadable CODE]|none|from-host|simulated
      the batteries: one at PERCENT, none, or this host's power supplies
  layout list|enable ID...|active LAYOUT LANGUAGE-TAG
      the enabled keyboard layouts (0409:00000409) and text services
      (0411:{CLSID}{PROFILE}) in order, replaced by enable; active sets the
      active layout as another program would
  task list | enable PATH | disable PATH
      the scheduled tasks (enabled or disabled, full path, author) and
      switching one, through the Task Scheduler facility
  task add PATH [--author TEXT] [--disabled] [--hidden] | remove PATH
      a task by its full path (\Folder\Name), its folders made as needed
  update show|pause|resume
      whether automatic updates are paused, and pausing or resuming them
      through the Windows Update facility
  sign FILE --signer NAME [--sidecar]
      sign a file of the machine (a drive path like C:\x.exe or a host path)
      for a named signer (made when new); --sidecar writes a detached
      signature next to a host file instead, valid on every machine

Arguments are UTF-8. An unknown option is refused, and a refused command
changes nothing.
)";

}  // namespace

// Reads a whole text as a decimal, 0x-hexadecimal or, with a leading zero, octal number, so "010"
// is 8. Negative input comes back in two's complement: "-1" is 0xFFFFFFFFFFFFFFFF. Callers that
// allow negatives cast back to a signed type, and the others rely on a range check to refuse such
// values.
std::optional<std::uint64_t> parse_number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // strtoll and strtoull set errno on overflow but never reset it, so a value left by an earlier
  // call would make a good number look out of range.
  errno = 0;
  bool negative = text[0] == '-';
  auto v =
      negative ? static_cast<std::uint64_t>(std::strtoll(text.c_str(), &end, 0)) : std::strtoull(text.c_str(), &end, 0);
  // The end pointer must have reached the terminator. This refuses trailing text such as "12x" and
  // also input without digits, where the pointer stays at the start.
  if (errno != 0 || *end != '\0') return std::nullopt;
  return v;
}

// Reads a count of the given unit, such as milliseconds for the key command, and returns it in
// milliseconds.
std::optional<std::chrono::milliseconds> parse_duration(const std::string& text, std::chrono::milliseconds unit) {
  auto n = parse_number(text);
  // The limit is divided by the unit, and the comparison comes before the multiplication, so a
  // huge count cannot overflow. With a unit of one second the bound is the number of whole seconds
  // in kLongestWait. Negative text has become a huge value by now and fails the same test.
  if (!n || *n > static_cast<std::uint64_t>(kLongestWait / unit)) return std::nullopt;
  return unit * static_cast<std::int64_t>(*n);
}

// Looks up the options of a command by its first word, not by its verb, so --count is accepted
// after every machine verb. In each entry the first list holds flags and the second holds options
// that take a value. The result is null for an unknown command, which main uses as its test for
// one. The table is static, so the pointer stays valid until the program ends.
const AcceptedOptions* accepted_options(const std::string& command) {
  static const std::map<std::string, AcceptedOptions> kAccepted = {
      {"reg", {{"recursive"}, {"value", "type", "data", "view"}}},
      {"machine", {{"clear"}, {"count", "after", "pid", "subject", "facility", "operation"}}},
      {"session", {{"console"}, {"station", "state", "user"}}},
      {"proc", {{"elevated"}, {"session", "user", "parent", "cwd"}}},
      {"service", {{}, {"timeout", "binary", "account", "display"}}},
      {"task", {{"disabled", "hidden"}, {"author"}}},
      {"update", {{}, {}}},
      {"sign", {{"sidecar"}, {"signer"}}},
      {"key", {{}, {"timeout"}}},
      {"window", {{}, {}}},
      {"power", {{"remove"}, {"ac", "dc", "scheme"}}},
      {"clipboard", {{}, {}}},
      {"adapter", {{}, {"name", "description"}}},
      {"processor", {{}, {}}},
      {"audio", {{"muted"}, {"name", "flow", "pid"}}},
      {"display", {{}, {}}},
      {"objects", {{}, {"type", "dir"}}},
      {"firmware", {{}, {}}},
      {"disk", {{"read-only", "fixed"}, {"label", "from"}}},
      {"battery", {{}, {"state", "unreadable"}}},
      {"layout", {{}, {}}},
  };
  auto it = kAccepted.find(command);
  return it == kAccepted.end() ? nullptr : &it->second;
}

// Sorts the arguments from `first` on into plain words and options, which may be mixed in any
// order. It stops at the first option that is unknown or lacks its value and returns a message for
// usage_failure. Whether the words make sense is left to the command.
std::expected<Args, std::string> parse_args(int argc, char** argv, int first, const AcceptedOptions& accepted) {
  auto listed = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  Args out;
  for (int i = first; i < argc; ++i) {
    std::string word = argv[i];
    // Only a double dash starts an option, so "-1" is a plain word. The "--name=value" form is not
    // split: the whole text is looked up as a name and refused.
    if (word.rfind("--", 0) != 0) {
      out.words.push_back(word);
      continue;
    }
    auto name = word.substr(2);
    if (listed(accepted.flags, name)) {
      // A flag is stored with an empty value; its presence in the map is what counts. An option
      // given twice keeps the last value.
      out.options[name] = "";
    } else if (!listed(accepted.values, name)) {
      return std::unexpected("unknown option " + word);
    } else if (i + 1 < argc) {
      // The next argument is taken whatever it looks like, which lets "--count -1" through and
      // also values that begin with "--". asks_for_help has to skip values in the same way.
      out.options[name] = argv[++i];
    } else {
      return std::unexpected("the option " + word + " lacks its value");
    }
  }
  return out;
}

namespace {

bool is_help(std::string_view word) { return word == "--help" || word == "-h"; }

// --help (or -h) in the place of a command or an option from `first` on;
// never the value of an option that takes one (`accepted` of the command,
// none for a command that is not one).
bool asks_for_help(int argc, char** argv, int first, const AcceptedOptions* accepted) {
  for (int i = first; i < argc; ++i) {
    std::string_view word = argv[i];
    if (is_help(word)) return true;
    // Position `first` holds the command, so values can only follow after it. In "reg query KEY
    // --value --help" the increment steps over "--help", which is then a value name and no request
    // for help.
    if (i > first && accepted && word.starts_with("--")) {
      const auto& values = accepted->values;
      if (std::find(values.begin(), values.end(), word.substr(2)) != values.end()) ++i;
    }
  }
  return false;
}

// Refusals go to stderr with the full usage and kExitUsage, whereas help that was asked for goes
// to stdout with kExitOk.
int usage_failure(const std::string& message) {
  fmt::print(stderr, "error: {}\n\n{}", message, kUsage);
  return kExitUsage;
}

}  // namespace

}  // namespace hv_platform

// Everything that can be refused from the arguments' form alone is checked before the machine is
// opened: encoding, command name and options. Help is answered before the options are parsed, so
// it also works beside a wrong option or after an unknown command.
int main(int argc, char** argv) {
  using namespace hv_platform;
  // Names are compared as UTF-16: bytes that are not UTF-8 would all become
  // U+FFFD, so that two different arguments named one key.
  for (int i = 1; i < argc; ++i) {
    if (!base::is_valid_utf8(argv[i])) return usage_failure(fmt::format("argument {} is not valid UTF-8", i));
  }
  int first = 1;
  std::optional<std::filesystem::path> dir;
  // --machine is recognised only as the very first argument and only with a value after it. The
  // command then sits at index 3 instead of 1, and everything below counts from `first`.
  if (argc > 2 && std::strcmp(argv[1], "--machine") == 0) {
    dir = argv[2];
    first = 3;
  }
  // The null pointer covers two cases, no command at all and an unknown one; the checks on `first`
  // below keep them apart.
  const auto* accepted = first < argc ? accepted_options(argv[first]) : nullptr;
  if (first < argc && asks_for_help(argc, argv, first, accepted)) {
    fmt::print("{}", kUsage);
    return kExitOk;
  }
  // Reached with no arguments, or with "--machine DIR" and nothing after it.
  if (first >= argc) {
    fmt::print(stderr, "{}", kUsage);
    return kExitUsage;
  }
  std::string command = argv[first];
  if (!accepted) return usage_failure("unknown command " + command);
  // Parsing starts behind the command, so words[0] is the verb or first operand in each command
  // function.
  auto args = parse_args(argc, argv, first + 1, *accepted);
  if (!args) return usage_failure(args.error());
  // A detached signature needs no machine.
  if (command == "sign" && args->flag("sidecar")) return sign_sidecar(*args);

  auto machine = platform::sim::Machine::open(dir ? *dir : platform::sim::machine_dir());
  // An unusable machine is reported once here, so the command functions can assume an open one.
  if (const auto& unavailable = machine->unavailable()) return fail_with(*unavailable);
  // This chain has to match the table in accepted_options. Unknown names were refused above, so
  // what falls through to the end can only be "sign"; a new table entry without a branch here
  // would run sign_command.
  if (command == "reg") return reg_command(*machine, *args);
  if (command == "machine") return machine_command(*machine, *args);
  if (command == "session") return session_command(*machine, *args);
  if (command == "proc") return proc_command(*machine, *args);
  if (command == "service") return service_command(*machine, *args);
  if (command == "key") return key_command(*machine, *args);
  if (command == "window") return window_command(*machine, *args);
  if (command == "power") return power_command(*machine, *args);
  if (command == "clipboard") return clipboard_command(*machine, *args);
  if (command == "adapter") return adapter_command(*machine, *args);
  if (command == "processor") return processor_command(*machine, *args);
  if (command == "audio") return audio_command(*machine, *args);
  if (command == "display") return display_command(*machine, *args);
  if (command == "objects") return objects_command(*machine, *args);
  if (command == "firmware") return firmware_command(*machine, *args);
  if (command == "disk") return disk_command(*machine, *args);
  if (command == "battery") return battery_command(*machine, *args);
  if (command == "layout") return layout_command(*machine, *args);
  if (command == "task") return task_command(*machine, *args);
  if (command == "update") return update_command(*machine, *args);
  return sign_command(*machine, *args);
}
