// The whole exam setting on one simulated machine: the machine itself with
// a stick holding the exam, the test exam server, the service program under
// the simulated service manager and the desktop program on the display.
// Every program runs for real; their logs are files in the stage's folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base_test/child.hpp"
#include "log_reader.hpp"

namespace exam_e2e {

struct Programs {
  std::filesystem::path desktop;       // halvarin
  std::filesystem::path service;       // the service program
  std::filesystem::path platform_tool; // hv-platform
  std::filesystem::path exam_server;   // hv-exam-server
};

struct StageSettings {
  // The service's watchdog; none keeps its full time.
  std::optional<int> watchdog_ms;
  // The desktop core's heartbeat; none keeps its full interval.
  std::optional<int> heartbeat_ms;
};

inline constexpr const char* kServiceName = "HalvarinWindowsService";
inline constexpr const char* kWindowTitle = "Halvarin";
inline constexpr const char* kStickMount = "E:";
inline constexpr const char* kStickLabel = "EXAMSTICK";
// The line the desktop program's log gets before each start of it.
inline constexpr const char* kDesktopStartMark = "---- start ";

// Every step returns an empty text when it held, else the reason.
class Stage {
 public:
  Stage(Programs programs, std::filesystem::path dir, StageSettings settings = {});
  ~Stage();
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path machine_dir() const { return dir_ / "machine"; }
  std::filesystem::path desktop_log() const { return dir_ / "halvarin.log"; }
  std::filesystem::path server_log() const { return dir_ / "exam-server.log"; }

  // The platform tool on this stage's machine: its exit code and output.
  struct ToolRun {
    int code = -1;
    std::string output;
  };
  ToolRun tool(const std::vector<std::string>& args) const;

  // A fresh machine; a stick with `exam` on it (a file copied to the
  // stick's top folder).
  std::string reset_machine();
  std::string insert_stick(const std::filesystem::path& exam);
  // The folder the stick's files are in.
  std::filesystem::path stick_folder() const;

  std::string start_exam_server();
  std::string create_service();
  // Starts the service through the manager and waits for Running.
  std::string start_service();
  std::string stop_service();
  // The service's process id as the manager reports it (0 when none).
  pid_t service_pid() const;
  std::string service_state() const;
  std::string kill_service();

  // Starts the desktop program and waits for its page to be ready.
  std::string start_desktop();
  base_test::Child& desktop() { return desktop_; }
  std::string kill_desktop();

  // The desktop program's environment: the stage's folders, machine and
  // server addresses.
  std::vector<std::string> desktop_env() const;

 private:
  std::vector<std::string> common_env() const;

  Programs programs_;
  std::filesystem::path dir_;
  StageSettings settings_;
  std::string server_uri_;
  base_test::Child server_;
  base_test::Child desktop_;
  int desktop_starts_ = 0;
};

}  // namespace exam_e2e
