// The control channel between the simulated service control manager and a
// service program: one Unix socket per started service in the machine's
// folder, carrying one line per message. The manager process listens; the
// service's dispatcher connects and says hello, ControlService connects for
// one control.
//
//   dispatcher -> manager   hello <pid>
//   manager -> dispatcher   start <name> <hex argument>...
//   manager -> dispatcher   control <code> <event type> <hex data or ->
//   dispatcher -> manager   result <win32 code>
//   client -> manager       control <code>
//   manager -> client       answer <win32 code>
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/service_control.hpp"
#include "sim/database.hpp"

namespace platform::sim {

// Set in the environment of a service program started by the manager.
inline constexpr const char* kServiceControlVariable = "HV_SERVICE_CONTROL";
inline constexpr const char* kServiceNameVariable = "HV_SERVICE_NAME";

// <machine>/scm: the manager's sockets and output files (mode 0700).
std::filesystem::path service_manager_folder(const std::filesystem::path& machine_dir);
// The control socket of one start of a service: <name>.<instance>.sock, so
// that the manager of an earlier start never removes a later one's.
std::filesystem::path service_socket_path(const std::filesystem::path& machine_dir, std::string_view name,
                                          std::int64_t instance);
// <machine>/service-data/<name>: the service's own folder and working
// directory (mode 0700), where nobody else may write.
std::filesystem::path service_data_folder(const std::filesystem::path& machine_dir, std::string_view name);
// Makes a folder (and its parents) owned by this user with mode 0700; false
// when it is a link or cannot be made so.
bool make_private_folder(const std::filesystem::path& folder);

// One end of the channel, closed when it goes.
class LineSocket {
 public:
  enum class Read { Line, Timeout, Closed };

  LineSocket() = default;
  explicit LineSocket(int fd) : fd_(fd) {}
  ~LineSocket();
  LineSocket(LineSocket&& other) noexcept;
  LineSocket& operator=(LineSocket&& other) noexcept;

  // A connection to the socket at `path`, if something listens there.
  static std::optional<LineSocket> connect(const std::filesystem::path& path);

  int fd() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void close();
  bool write_line(std::string_view line);
  // Waits at most `timeout` for a whole line.
  Read read_line(std::string& line, std::chrono::milliseconds timeout);
  // Whether a whole line is already buffered.
  bool has_line() const;

 private:
  int fd_ = -1;
  std::string buffer_;
};

std::vector<std::string> split_words(std::string_view line);
std::optional<std::string> hex_decode(std::string_view hex);

// The status of a service that the manager runs, as the service reported it
// last (or as the manager recorded its end). Each start is an instance,
// numbered from 1 per service; a manager writes only its own instance's row.
struct HostedStatus {
  ServiceStatus status;
  Dword process_id = 0;
  Dword manager_pid = 0;
  std::int64_t instance = 0;
};
std::optional<HostedStatus> hosted_status(Db& db, const std::string& name);
// Stores a status and appends it to the service's reports; the services
// table follows the state.
void record_hosted_status(Db& db, const std::string& name, const HostedStatus& status, std::string_view origin);

// The program that hosts the manager: $HV_PLATFORM_TOOL, else the tool built
// beside this library.
std::filesystem::path service_manager_program();

}  // namespace platform::sim

namespace platform::sim {

// Whether a service's program is a program of this host (run for real under
// the manager) rather than a seeded stand-in image.
bool is_hosted_program(const std::filesystem::path& machine_dir, const std::string& path_name);
// Starts the manager of a service as a process of its own, detached from the
// caller (its output goes to <machine>/scm/<name>.log).
OsResult<void> detach_service_manager(const std::filesystem::path& machine_dir, const std::string& name,
                                      std::int64_t instance);
// One control through the manager of a start of a hosted service: the
// manager's answer (a Win32 code); nothing when no manager answers.
std::optional<Dword> send_service_control(const std::filesystem::path& machine_dir, const std::string& name,
                                          std::int64_t instance, Dword control);

}  // namespace platform::sim
