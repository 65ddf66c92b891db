// Argument handling shared by the commands of hv-platform.
#pragma once

#include <chrono>
#include <cstdio>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/os_error.hpp"
#include "platform/sim/machine.hpp"

namespace hv_platform {

// Positional words and --name value options (a flag is --name alone, listed in
// `flags`).
struct Args {
  std::vector<std::string> words;
  std::map<std::string, std::string> options;

  std::optional<std::string> option(const std::string& name) const {
    auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    return it->second;
  }
  bool flag(const std::string& name) const { return options.contains(name); }
};

// The options a command accepts: flags stand alone, the others take a value.
struct AcceptedOptions {
  std::vector<std::string> flags;
  std::vector<std::string> values;
};

// The options of one command (nothing for a command that is not one).
const AcceptedOptions* accepted_options(const std::string& command);

// The words and options after `first`; the reason when an option is unknown
// or lacks its value.
std::expected<Args, std::string> parse_args(int argc, char** argv, int first, const AcceptedOptions& accepted);

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

inline int fail_with(const platform::OsError& e) {
  fmt::print(stderr, "error: {}\n", platform::display(e));
  return kExitFailed;
}

inline int usage_error(const std::string& message) {
  fmt::print(stderr, "error: {}\n(see hv-platform --help)\n", message);
  return kExitUsage;
}

std::optional<std::uint64_t> parse_number(const std::string& text);

// The longest a command waits for the machine (a --timeout beyond it is refused).
inline constexpr std::chrono::hours kLongestWait{24};
// A count of `unit`s up to kLongestWait; nothing for anything else.
std::optional<std::chrono::milliseconds> parse_duration(const std::string& text, std::chrono::milliseconds unit);

int reg_command(platform::sim::Machine& machine, const Args& args);
int machine_command(platform::sim::Machine& machine, const Args& args);
int session_command(platform::sim::Machine& machine, const Args& args);
int proc_command(platform::sim::Machine& machine, const Args& args);
int proc_start(platform::sim::Machine& machine, const Args& args);
int service_command(platform::sim::Machine& machine, const Args& args);
int adapter_command(platform::sim::Machine& machine, const Args& args);
int processor_command(platform::sim::Machine& machine, const Args& args);
int audio_command(platform::sim::Machine& machine, const Args& args);
int display_command(platform::sim::Machine& machine, const Args& args);
int objects_command(platform::sim::Machine& machine, const Args& args);
int task_command(platform::sim::Machine& machine, const Args& args);
int update_command(platform::sim::Machine& machine, const Args& args);
int firmware_command(platform::sim::Machine& machine, const Args& args);
int sign_command(platform::sim::Machine& machine, const Args& args);
int sign_sidecar(const Args& args);
int key_command(platform::sim::Machine& machine, const Args& args);
int window_command(platform::sim::Machine& machine, const Args& args);
int power_command(platform::sim::Machine& machine, const Args& args);
int clipboard_command(platform::sim::Machine& machine, const Args& args);
int disk_command(platform::sim::Machine& machine, const Args& args);
int battery_command(platform::sim::Machine& machine, const Args& args);
int layout_command(platform::sim::Machine& machine, const Args& args);

}  // namespace hv_platform
