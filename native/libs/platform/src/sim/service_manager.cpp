// The simulated service control manager of one started service, run in a
// process of its own (the tool's hidden `service manager NAME`), which
// StartServiceW detaches. It owns the service's control socket, runs the
// service's program as its child, hands it the start arguments when its
// dispatcher says hello, passes on the controls the service accepts, user
// controls and power events, and records how the program ended. Each start
// is an instance of its own: the manager of an earlier start may still be
// waiting for its program while a later one runs, so a manager writes the
// status row only while it holds its own instance number, and its socket's
// name carries that number.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "platform/host_process_ids.hpp"
#include "platform/sim/processes_admin.hpp"
#include "platform/sim/services_admin.hpp"
#include "platform/utf16.hpp"
#include "sim/host_paths.hpp"
#include "sim/machine_impl.hpp"
#include "sim/service_link.hpp"

namespace platform::sim::admin {

namespace {

constexpr auto kHandlerWait = std::chrono::seconds(30);
constexpr auto kHelloWait = std::chrono::seconds(30);
constexpr auto kClientWait = std::chrono::seconds(1);
constexpr int kTick = 20;  // ms
// A failed write of the end's row waits for the machine's busy timeout
// (10 s) each time.
constexpr int kFinishAttempts = 6;
constexpr auto kFinishRetry = std::chrono::milliseconds(500);

struct ServiceProgram {
  std::filesystem::path image;
  std::vector<std::string> argv;  // the image and the path name's arguments
  std::vector<std::string> start_arguments;
};

std::optional<ServiceProgram> read_program(Machine& machine, const std::string& name) {
  auto program = machine.impl().admin<ServiceProgram>([&](Db& db) -> OsResult<ServiceProgram> {
    auto q = db.query("SELECT path_name FROM services WHERE name = ?1");
    if (!q.args(name).step() || q.is_null(0)) return os_fail(kErrorServiceDoesNotExist);
    auto words = split_command_line(from_wtf8(q.text(0)));
    q.reset();
    if (words.empty()) return os_fail(kErrorFileNotFound);
    auto image = host_path(machine.dir(), words[0]);
    if (!image) return os_fail(kErrorFileNotFound);
    ServiceProgram out{*image, {image->string()}, {}};
    for (std::size_t i = 1; i < words.size(); ++i) out.argv.push_back(to_wtf8(words[i]));
    auto a = db.query("SELECT arguments FROM service_starts WHERE name = ?1 ORDER BY id DESC LIMIT 1");
    if (a.args(name).step()) {
      auto line = split_command_line(from_wtf8(a.text(0)));
      for (std::size_t i = 1; i < line.size(); ++i) out.start_arguments.push_back(to_wtf8(line[i]));
    }
    return out;
  });
  if (!program) return std::nullopt;
  return *program;
}

int listen_at(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) return -1;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  ::unlink(text.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The program in its private working folder, with the channel and the
// service account in its environment. The manager is single-threaded, so
// the child may do anything before exec.
pid_t spawn_program(const ServiceProgram& program, const std::filesystem::path& machine_dir,
                    const std::filesystem::path& data_folder, const std::filesystem::path& socket,
                    const std::string& name) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::chdir(data_folder.c_str()) != 0) ::_exit(127);
  int null = ::open("/dev/null", O_RDONLY);
  if (null >= 0) ::dup2(null, 0);
  // NOLINTBEGIN(concurrency-mt-unsafe): the forked child has this one thread
  ::setenv(kServiceControlVariable, socket.c_str(), 1);
  ::setenv(kServiceNameVariable, name.c_str(), 1);
  ::setenv(kMachineDirVariable, machine_dir.c_str(), 1);
  ::setenv(kMachineAccountVariable, "system", 1);
  // NOLINTEND(concurrency-mt-unsafe)
  std::vector<char*> argv;
  argv.reserve(program.argv.size() + 1);
  for (const auto& a : program.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(program.image.c_str(), argv.data());
  ::_exit(127);
}

class Manager {
 public:
  Manager(Machine& machine, std::string name, std::int64_t instance)
      : machine_(machine), name_(std::move(name)), instance_(instance) {}

  int run() {
    auto program = read_program(machine_, name_);
    const auto folder = service_manager_folder(machine_.dir());
    const auto data = service_data_folder(machine_.dir(), name_);
    const auto socket = service_socket_path(machine_.dir(), name_, instance_);
    if (!program || !make_private_folder(folder) || !make_private_folder(data))
      return end_unstarted(kErrorFileNotFound);
    listener_ = listen_at(socket);
    if (listener_ < 0) return end_unstarted(kErrorNotEnoughMemory);
    start_arguments_ = program->start_arguments;
    child_ = spawn_program(*program, machine_.dir(), data, socket, name_);
    if (child_ < 0) return end_unstarted(kErrorNotEnoughMemory);
    // Without its StartPending row the start goes on: the program's own
    // reports and the manager's end write the row.
    (void)write_status(kServiceStartPending, 0);
    hello_deadline_ = std::chrono::steady_clock::now() + kHelloWait;
    int exit_status = serve();
    ::close(listener_);
    ::unlink(socket.c_str());
    return finish(exit_status) ? 0 : 1;
  }

 private:
  // Serves the socket until the child has ended; its wait status.
  int serve() {
    for (;;) {
      int status = 0;
      if (::waitpid(child_, &status, WNOHANG) == child_) return status;
      if (!link_.open() && std::chrono::steady_clock::now() > hello_deadline_ && !timed_out_) {
        // A program that never connects is ended, as the manager gives up on it.
        timed_out_ = true;
        ::kill(child_, SIGKILL);
      }
      pollfd fds[2] = {{listener_, POLLIN, 0}, {link_.fd(), POLLIN, 0}};
      int ready = ::poll(fds, link_.open() ? 2 : 1, kTick);
      if (ready > 0 && (fds[0].revents & POLLIN)) accept_one();
      if (ready > 0 && link_.open() && (fds[1].revents & (POLLIN | POLLHUP))) {
        std::string line;
        // Nothing is expected from the dispatcher between controls: only its end.
        if (link_.read_line(line, std::chrono::milliseconds(0)) == LineSocket::Read::Closed) link_.close();
      }
      deliver_power_events();
    }
  }

  void accept_one() {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    LineSocket peer(fd);
    std::string line;
    if (peer.read_line(line, kClientWait) != LineSocket::Read::Line) return;
    auto words = split_words(line);
    if (words.size() == 2 && words[0] == "hello") return hello(std::move(peer), words[1]);
    if (words.size() == 2 && words[0] == "control") {
      Dword answer = control(static_cast<Dword>(std::strtoul(words[1].c_str(), nullptr, 10)));
      peer.write_line(fmt::format("answer {}", answer));
    }
  }

  // Only the program the manager started is the service.
  void hello(LineSocket peer, const std::string& pid) {
    if (link_.open() || std::strtol(pid.c_str(), nullptr, 10) != child_) {
      peer.write_line("refused");
      return;
    }
    std::string line = "start " + name_;
    for (const auto& a : start_arguments_) line += " " + base::hex_lower(a);
    if (peer.write_line(line)) link_ = std::move(peer);
  }

  static bool accepted(Dword control, Dword accepted_controls) {
    if (control == kServiceControlInterrogate) return true;
    if (control >= kServiceControlUserFirst && control <= kServiceControlUserLast) return true;
    if (control == kServiceControlStop) return accepted_controls & kServiceAcceptStop;
    if (control == kServiceControlPause || control == kServiceControlContinue) return accepted_controls & 0x2;
    if (control == kServiceControlShutdown) return accepted_controls & 0x4;
    return false;
  }

  Dword control(Dword code) {
    auto current = read_status();
    if (!current || current->instance != instance_ || current->status.current_state == kServiceStopped)
      return kErrorServiceNotActive;
    if (!link_.open()) return kErrorServiceCannotAcceptCtrl;
    if (!accepted(code, current->status.controls_accepted)) {
      bool pending =
          current->status.current_state != kServiceRunning && current->status.current_state != kServicePaused;
      return pending ? kErrorServiceCannotAcceptCtrl : kErrorInvalidServiceControl;
    }
    return forward(code, 0, std::nullopt);
  }

  Dword forward(Dword code, Dword event_type, const std::optional<std::string>& data) {
    if (!link_.write_line(fmt::format("control {} {} {}", code, event_type, data ? base::hex_lower(*data) : "-"))) {
      link_.close();
      return kErrorServiceCannotAcceptCtrl;
    }
    std::string line;
    auto read = link_.read_line(line, kHandlerWait);
    if (read == LineSocket::Read::Timeout) return kErrorServiceRequestTimeout;
    if (read == LineSocket::Read::Closed) {
      link_.close();
      return kErrorServiceCannotAcceptCtrl;
    }
    auto words = split_words(line);
    if (words.size() != 2 || words[0] != "result") return kErrorServiceRequestTimeout;
    return static_cast<Dword>(std::strtoul(words[1].c_str(), nullptr, 10));
  }

  // Power controls recorded for the service's status handles.
  void deliver_power_events() {
    if (!link_.open()) return;
    struct Event {
      std::int64_t id;
      Dword type;
      std::optional<std::string> data;
    };
    auto events = machine_.impl().admin<std::vector<Event>>([&](Db& db) -> OsResult<std::vector<Event>> {
      std::vector<Event> out;
      auto q = db.query("SELECT id, event_type, data FROM service_power_events WHERE pid = ?1 ORDER BY id");
      q.args(process_id_of_host(child_));
      while (q.step()) {
        std::optional<std::string> data;
        if (!q.is_null(2)) {
          auto bytes = q.blob(2);
          data = std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
        out.push_back({q.integer(0), static_cast<Dword>(q.integer(1)), std::move(data)});
      }
      q.reset();
      db.query("DELETE FROM service_power_events WHERE pid = ?1").args(process_id_of_host(child_)).run();
      return out;
    });
    if (!events) return;
    for (const auto& e : *events) forward(kServiceControlPowerEvent, e.type, e.data);
  }

  std::optional<HostedStatus> read_status() {
    auto status = machine_.impl().admin<std::optional<HostedStatus>>(
        [&](Db& db) -> OsResult<std::optional<HostedStatus>> { return hosted_status(db, name_); });
    return status ? *status : std::nullopt;
  }

  // This instance's status as the manager records it.
  HostedStatus own_status(Dword state, Dword win32_exit_code) const {
    HostedStatus h;
    h.status.service_type = kServiceWin32OwnProcess;
    h.status.current_state = state;
    h.status.win32_exit_code = win32_exit_code;
    h.process_id = child_ > 0 ? process_id_of_host(child_) : 0;
    h.manager_pid = static_cast<Dword>(::getpid());
    h.instance = instance_;
    return h;
  }

  // A status row the machine did not take, in the manager's log.
  bool written(const OsResult<void>& write) const {
    if (!write)
      fmt::print(stderr, "error: cannot record the status of service {}: {}\n", name_, display(write.error()));
    return write.has_value();
  }

  // Only over this instance's row: a later start has a row of its own.
  bool write_status(Dword state, Dword win32_exit_code) {
    return written(machine_.impl().admin<void>([&](Db& db) -> OsResult<void> {
      if (auto current = hosted_status(db, name_); current && current->instance != instance_) return {};
      record_hosted_status(db, name_, own_status(state, win32_exit_code), "manager");
      return {};
    }));
  }

  // A program that ended without reporting Stopped ended abnormally. The
  // row is read and written in one transaction, so a start that begins
  // meanwhile is either seen (and left alone) or comes after. The row is
  // the only record of the end (a row left running refuses every later
  // start), so a failed write is tried again.
  bool finish(int wait_status) {
    for (int attempt = 1;; ++attempt) {
      auto write = machine_.impl().admin<void>([&](Db& db) -> OsResult<void> {
        auto last = hosted_status(db, name_);
        if (last && (last->instance != instance_ || last->status.current_state == kServiceStopped)) return {};
        Dword code = timed_out_ ? kErrorServiceRequestTimeout : kErrorProcessAborted;
        if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 127 && !last) code = kErrorFileNotFound;
        record_hosted_status(db, name_, own_status(kServiceStopped, code), "manager");
        return {};
      });
      if (written(write)) return true;
      if (attempt == kFinishAttempts) return false;
      std::this_thread::sleep_for(kFinishRetry);
    }
  }

  int end_unstarted(Dword code) {
    (void)write_status(kServiceStopped, code);  // told in the log; the run fails either way
    return 1;
  }

  Machine& machine_;
  std::string name_;
  std::int64_t instance_;
  int listener_ = -1;
  pid_t child_ = -1;
  LineSocket link_;
  std::vector<std::string> start_arguments_;
  std::chrono::steady_clock::time_point hello_deadline_;
  bool timed_out_ = false;
};

}  // namespace

int run_service_manager(Machine& machine, const std::string& name, std::int64_t instance) {
  return Manager(machine, name, instance).run();
}

OsResult<std::vector<ServiceStatusReport>> service_status_reports(Machine& machine, const std::string& name) {
  using Out = std::vector<ServiceStatusReport>;
  return machine.impl().admin<Out>([&](Db& db) -> OsResult<Out> {
    Out out;
    auto q = db.query(R"sql(SELECT origin, process_id, service_type, state, controls_accepted, win32_exit_code,
                                   service_specific_exit_code, check_point, wait_hint
                            FROM service_status_reports WHERE name = ?1 ORDER BY id)sql");
    q.args(name);
    auto d = [&](int column) { return static_cast<Dword>(q.integer(column)); };
    while (q.step()) out.push_back({q.text(0), d(1), ServiceStatus{d(2), d(3), d(4), d(5), d(6), d(7), d(8)}});
    return out;
  });
}

OsResult<std::optional<HostedStart>> hosted_start(Machine& machine, const std::string& name) {
  using Out = std::optional<HostedStart>;
  return machine.impl().admin<Out>([&](Db& db) -> OsResult<Out> {
    auto status = hosted_status(db, name);
    if (!status) return Out{};
    return HostedStart{status->instance, status->process_id, status->manager_pid};
  });
}

}  // namespace platform::sim::admin
