/*
 * Reads a host process's parent, image and start time from Linux's /proc, and checks or kills
 * processes by their machine id. A start time joins the machine's boot time with the process's own
 * tick count, and comparing it tells a process from a later one under the same pid.
 */
#include "sim/real_processes.hpp"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/host_process_ids.hpp"
#include "sim/unix_time.hpp"

namespace platform::sim {

namespace {

// The first word of each line is its key; the rest of the line is dropped so that its numbers are
// not read as keys.
std::optional<std::int64_t> boot_time_s() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      std::int64_t v = 0;
      if (in >> v) return v;
      return std::nullopt;
    }
    in.ignore(1 << 20, '\n');
  }
  return std::nullopt;
}

}  // namespace

std::optional<RealProcess> read_real_process(Dword pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The command name is in parentheses and may hold spaces; fields follow it.
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skips the parenthesis and the blank: "42 (a b) S 7 ..." leaves "S 7 ...", so fields[1] is the
  // parent, 7.
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  // fields[0] is the state (field 3); the parent is field 4, the start time field 22.
  if (fields.size() < 20) return std::nullopt;
  auto boot = boot_time_s();
  if (!boot) return std::nullopt;
  RealProcess out;
  out.pid = pid;
  out.parent_pid = static_cast<Dword>(std::stoul(fields[1]));
  long ticks_per_s = sysconf(_SC_CLK_TCK);
  std::int64_t ticks = std::stoll(fields[19]);
  // FILETIME counts units of 100 ns, 10000000 a second. At 100 ticks per second a tick is 100000
  // units, so 250 ticks add 25000000, or 2.5 s.
  out.start_time = kUnixEpochAsFiletime + *boot * 10000000 + ticks * (10000000 / ticks_per_s);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  // An unreadable link leaves image_path empty; the process is still reported.
  if (!ec) out.image_path = exe.string();
  return out;
}

bool real_process_alive(Dword id, std::int64_t start_time) {
  auto pid = host_pid_of(id);
  if (!pid) return false;
  auto now = read_real_process(static_cast<Dword>(*pid));
  return now && now->start_time == start_time;
}

bool kill_real_process(Dword id) { return signal_host_process(id, SIGKILL); }

}  // namespace platform::sim
