#include "sim/system_programs.hpp"

#include <fmt/format.h>

#include "platform/utf16.hpp"
#include "sim/facilities.hpp"

namespace platform::sim {

namespace {

constexpr std::string_view kSystemFolder = "c:\\windows\\system32\\";

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

void append(std::vector<std::byte>& sink, std::string_view text) {
  auto* bytes = reinterpret_cast<const std::byte*>(text.data());
  sink.insert(sink.end(), bytes, bytes + text.size());
}

// The value of "/fi" "imagename eq NAME", or of "/im" NAME.
std::optional<std::string> image_argument(const std::vector<std::u16string>& arguments) {
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    auto option = ascii_lower(from_utf16_lossy(arguments[i]));
    auto value = from_utf16_lossy(arguments[i + 1]);
    if (option == "/im") return ascii_lower(value);
    constexpr std::string_view kFilter = "imagename eq ";
    if (option == "/fi" && ascii_lower(value).starts_with(kFilter)) return ascii_lower(value.substr(kFilter.size()));
  }
  return std::nullopt;
}

OsResult<ProgramOutput> task_list(ProcessTable& table, const std::vector<std::u16string>& arguments) {
  auto listed = table.list_processes();
  if (!listed) return std::unexpected(listed.error());
  auto image = image_argument(arguments);
  ProgramOutput out;
  std::string lines;
  for (const auto& p : *listed) {
    auto name = from_utf16_lossy(p.name);
    if (image && ascii_lower(name) != *image) continue;
    lines += fmt::format("{:<25} {:>8} {:<16} {:>11} {:>12}\r\n", name, p.pid, "Console", 1, "0 K");
  }
  if (lines.empty() && image) {
    append(out.standard_output, "INFO: No tasks are running which match the specified criteria.\r\n");
    return out;
  }
  append(out.standard_output,
         "\r\nImage Name                     PID Session Name        Session#    Mem Usage\r\n"
         "========================= ======== ================ =========== ============\r\n");
  append(out.standard_output, lines);
  return out;
}

OsResult<ProgramOutput> task_kill(ProcessTable& table, const std::vector<std::u16string>& arguments) {
  ProgramOutput out;
  auto image = image_argument(arguments);
  if (!image) {
    append(out.standard_error, "ERROR: Invalid syntax. Neither /FI nor /PID nor /IM were specified.\r\n");
    out.exit_code = 1;
    return out;
  }
  auto listed = table.list_processes();
  if (!listed) return std::unexpected(listed.error());
  bool found = false;
  for (const auto& p : *listed) {
    auto name = from_utf16_lossy(p.name);
    if (ascii_lower(name) != *image) continue;
    found = true;
    auto killed = table.kill_process(p.pid, p.start_time);
    if (killed) {
      append(out.standard_output,
             fmt::format("SUCCESS: The process \"{}\" with PID {} has been terminated.\r\n", name, p.pid));
      continue;
    }
    append(out.standard_error, fmt::format("ERROR: The process \"{}\" with PID {} could not be terminated.\r\n"
                                           "Reason: {}\r\n",
                                           name, p.pid, killed.error().message()));
    out.exit_code = 1;
  }
  if (!found) {
    append(out.standard_error, fmt::format("ERROR: The process \"{}\" not found.\r\n", *image));
    out.exit_code = 128;
  }
  return out;
}

}  // namespace

namespace {

// "tasklist.exe" or "taskkill.exe" for those programs' drive paths, else "".
std::string system_program_name(std::u16string_view program) {
  auto path = ascii_lower(from_utf16_lossy(program));
  if (!path.starts_with(kSystemFolder)) return {};
  auto file = path.substr(kSystemFolder.size());
  return file == "tasklist.exe" || file == "taskkill.exe" ? file : std::string();
}

}  // namespace

bool is_system_program(std::u16string_view program) { return !system_program_name(program).empty(); }

std::optional<OsResult<ProgramOutput>> run_system_program(std::shared_ptr<Machine> machine, std::u16string_view program,
                                                          const std::vector<std::u16string>& arguments) {
  auto file = system_program_name(program);
  if (file.empty()) return std::nullopt;
  auto table = make_sim_process_table(std::move(machine));
  return file == "tasklist.exe" ? task_list(*table, arguments) : task_kill(*table, arguments);
}

}  // namespace platform::sim
