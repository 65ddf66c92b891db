/*
 * Holds what the control side, the manager process and the service's program share: the status
 * tables, the socket paths and a line-based Unix socket. A start launches a detached manager with
 * the service's name and an instance number; a control later connects to the socket path built
 * from the same two values and waits for one answer line. Status travels through the database
 * instead: record_hosted_status() writes it and hosted_status() reads it back. The instance ties
 * these together, so the number in the status row must be the one the manager was started with.
 */
#include "sim/service_link.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/sim/processes_admin.hpp"
#include "platform/utf16.hpp"
#include "sim/facilities.hpp"
#include "sim/host_paths.hpp"
#include "sim/unix_time.hpp"

namespace platform::sim {

namespace {

// service_status holds the current state, one row per service with names compared without ASCII
// case. service_status_reports only grows and keeps each report with its origin and time, so a
// sequence of states can be followed afterwards.
constexpr std::string_view kServiceLinkSchema = R"sql(
CREATE TABLE IF NOT EXISTS service_status (
  name TEXT PRIMARY KEY COLLATE NOCASE, service_type INTEGER NOT NULL, state INTEGER NOT NULL,
  controls_accepted INTEGER NOT NULL, win32_exit_code INTEGER NOT NULL,
  service_specific_exit_code INTEGER NOT NULL, check_point INTEGER NOT NULL, wait_hint INTEGER NOT NULL,
  process_id INTEGER NOT NULL, manager_pid INTEGER NOT NULL, instance INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS service_status_reports (
  id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, origin TEXT NOT NULL, time_ms INTEGER NOT NULL,
  process_id INTEGER NOT NULL, service_type INTEGER NOT NULL, state INTEGER NOT NULL,
  controls_accepted INTEGER NOT NULL, win32_exit_code INTEGER NOT NULL,
  service_specific_exit_code INTEGER NOT NULL, check_point INTEGER NOT NULL, wait_hint INTEGER NOT NULL);
)sql";

constexpr std::string_view kServiceLinkTableNames[] = {"service_status", "service_status_reports"};

// Machine files made before starts were numbered.
void add_instance_column(Db& db) {
  bool has_instance = false;
  auto columns = db.query("SELECT name FROM pragma_table_info('service_status')");
  while (columns.step()) has_instance = has_instance || columns.text(0) == "instance";
  // Ends the column listing before the same table is altered.
  columns.reset();
  if (!has_instance) db.exec("ALTER TABLE service_status ADD COLUMN instance INTEGER NOT NULL DEFAULT 0");
}

}  // namespace

const FacilityTables kServiceStatusTables{
    .facility = "service_status",
    .create_sql = kServiceLinkSchema,
    .tables = kServiceLinkTableNames,
    .base = add_instance_column,
};

std::filesystem::path service_manager_folder(const std::filesystem::path& machine_dir) { return machine_dir / "scm"; }

// The instance in the file name gives each start its own socket, so a new manager does not collide
// with an earlier one still ending. Service "demo", instance 12, gives scm/demo.12.sock.
std::filesystem::path service_socket_path(const std::filesystem::path& machine_dir, std::string_view name,
                                          std::int64_t instance) {
  return service_manager_folder(machine_dir) / fmt::format("{}.{}.sock", name, instance);
}

// Named by the service alone, without the instance, so every start of it gets the same folder.
std::filesystem::path service_data_folder(const std::filesystem::path& machine_dir, std::string_view name) {
  return machine_dir / "service-data" / std::string(name);
}

// True only if the folder exists in the end, is a real directory, belongs to the effective user
// and has mode 0700.
bool make_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  // The error code is not looked at, since the check below decides on what is actually there.
  std::filesystem::create_directories(folder, ec);
  struct stat info {};
  // lstat does not follow links, so a symbolic link in the folder's place is refused even if it
  // points to a directory.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
  // A new folder gets its mode from the umask, typically 0755, and is narrowed here; one that
  // already has 0700 is left alone.
  if ((info.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return false;
  return true;
}

// A LineSocket is the sole owner of its descriptor, which is why moving sets the source to -1:
// otherwise its destructor would close the descriptor the new owner uses.
LineSocket::~LineSocket() { close(); }

LineSocket::LineSocket(LineSocket&& other) noexcept : fd_(other.fd_), buffer_(std::move(other.buffer_)) {
  other.fd_ = -1;
}

LineSocket& LineSocket::operator=(LineSocket&& other) noexcept {
  // Without this test, assigning a socket to itself would close the connection it is meant to
  // keep.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    buffer_ = std::move(other.buffer_);
    other.fd_ = -1;
  }
  return *this;
}

// May be called repeatedly. Lines received but not yet read are dropped with the buffer.
void LineSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
}

std::optional<LineSocket> LineSocket::connect(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // sun_path has a small fixed size, 108 bytes on Linux, and must hold the closing NUL too: 107
  // characters fit, 108 do not. A deep machine folder can reach this limit, and the connection
  // then fails here.
  if (text.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Takes ownership before connecting, so the failing return below closes the descriptor.
  LineSocket socket(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return std::nullopt;
  return socket;
}

// The line itself must not contain a line break, or the peer would read two lines.
bool LineSocket::write_line(std::string_view line) {
  std::string out(line);
  out += '\n';
  std::size_t sent = 0;
  while (sent < out.size()) {
    // send may take only part of the text, hence the loop. MSG_NOSIGNAL makes a vanished peer an
    // ordinary error; otherwise SIGPIPE would by default end the process.
    ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Tells whether a whole line is already buffered. Polling the descriptor does not show this,
// because those bytes have left the kernel.
bool LineSocket::has_line() const { return buffer_.find('\n') != std::string::npos; }

// Returns one line without its line break. Closed covers errors as well as the peer's end, and the
// descriptor stays open until the caller closes it.
LineSocket::Read LineSocket::read_line(std::string& line, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer comes first, as one recv can bring several lines. After "a\nb\n" the first call
    // returns "a" and the next returns "b" without touching the socket.
    if (auto end = buffer_.find('\n'); end != std::string::npos) {
      line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return Read::Line;
    }
    if (fd_ < 0) return Read::Closed;
    // Computed anew on each round against a fixed deadline, so interruptions and partial lines do
    // not extend the wait. Casting cuts toward zero, so even a timeout of 0 normally polls once.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return Read::Timeout;
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Read::Closed;
    if (ready == 0) return Read::Timeout;
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    // 0 is the peer's orderly end. Text received without a final line break is not handed out as a
    // line.
    if (n <= 0) return Read::Closed;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    // A peer that sends no line break is not let to grow the buffer.
    if (buffer_.size() > (1u << 20)) return Read::Closed;
  }
}

// Only blanks separate words, and runs of them yield no empty ones: "a  b " gives "a" and "b". An
// empty field thus cannot be sent as such, so control lines write "-" for no data.
std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) words.emplace_back(line.substr(start, i - start));
  }
  return words;
}

// Accepts lower-case digits only; an odd length or another character gives no value. "6a" becomes
// 6 * 16 + 10 = 106, the letter j. Empty input is valid and gives an empty text, which differs
// from no value.
std::optional<std::string> hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// Empty when the service has no status row, which callers take to mean that it is not a hosted
// one.
std::optional<HostedStatus> hosted_status(Db& db, const std::string& name) {
  auto q = db.query(R"sql(SELECT service_type, state, controls_accepted, win32_exit_code, service_specific_exit_code,
                                 check_point, wait_hint, process_id, manager_pid, instance
                          FROM service_status WHERE name = ?1)sql");
  if (!q.args(name).step()) return std::nullopt;
  // Columns are read by position: the SELECT list must stay in the field order of ServiceStatus,
  // followed by the two pids and the instance. The instance is read as a 64-bit number, not
  // narrowed like the others.
  auto d = [&](int column) { return static_cast<Dword>(q.integer(column)); };
  return HostedStatus{ServiceStatus{d(0), d(1), d(2), d(3), d(4), d(5), d(6)}, d(7), d(8), q.integer(9)};
}

// Makes three writes that belong together: the current row, a line of history and the matching
// services row. All columns of the current row are replaced, so a caller must pass on the
// manager's pid and the instance it wants to keep.
void record_hosted_status(Db& db, const std::string& name, const HostedStatus& h, std::string_view origin) {
  const auto& s = h.status;
  db.query(R"sql(
    INSERT INTO service_status(name, service_type, state, controls_accepted, win32_exit_code,
                               service_specific_exit_code, check_point, wait_hint, process_id, manager_pid,
                               instance)
    VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)
    ON CONFLICT(name) DO UPDATE SET service_type = excluded.service_type, state = excluded.state,
      controls_accepted = excluded.controls_accepted, win32_exit_code = excluded.win32_exit_code,
      service_specific_exit_code = excluded.service_specific_exit_code, check_point = excluded.check_point,
      wait_hint = excluded.wait_hint, process_id = excluded.process_id, manager_pid = excluded.manager_pid,
      instance = excluded.instance)sql")
      .args(name, s.service_type, s.current_state, s.controls_accepted, s.win32_exit_code, s.service_specific_exit_code,
            s.check_point, s.wait_hint, h.process_id, h.manager_pid, h.instance)
      .run();
  db.query(R"sql(
    INSERT INTO service_status_reports(name, origin, time_ms, process_id, service_type, state, controls_accepted,
                                       win32_exit_code, service_specific_exit_code, check_point, wait_hint)
    VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11))sql")
      .args(name, std::string(origin), now_ms(), h.process_id, s.service_type, s.current_state, s.controls_accepted,
            s.win32_exit_code, s.service_specific_exit_code, s.check_point, s.wait_hint)
      .run();
  // The services table shows no process for a stopped service, while service_status keeps the pid
  // that reported last. This keeps a dead pid out of the count in end_service_process().
  const Dword pid = s.current_state == kServiceStopped ? 0 : h.process_id;
  db.query("UPDATE services SET state = ?1, process_id = ?2 WHERE name = ?3").args(s.current_state, pid, name).run();
}

std::filesystem::path service_manager_program() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing sets it while we run
  if (const char* tool = std::getenv("HV_PLATFORM_TOOL"); tool && *tool) return tool;
#ifdef HV_PLATFORM_TOOL_PATH
  return HV_PLATFORM_TOOL_PATH;
#else
  return "hv-platform";
#endif
}

bool is_hosted_program(const std::filesystem::path& machine_dir, const std::string& path_name) {
  auto words = admin::split_command_line(from_wtf8(path_name));
  if (words.empty()) return false;
  auto file = host_path(machine_dir, words[0]);
  std::error_code ec;
  return file && std::filesystem::is_regular_file(*file, ec) && ::access(file->c_str(), X_OK) == 0;
}

// Starts the manager as a process that outlives this one. Success means that it was launched, not
// that it is listening or that the service runs; that shows in the status row.
OsResult<void> detach_service_manager(const std::filesystem::path& machine_dir, const std::string& name,
                                      std::int64_t instance) {
  const auto program = service_manager_program();
  // Checked before the fork because a failing execv in the detached process can no longer be
  // reported to the caller.
  if (::access(program.c_str(), X_OK) != 0) return os_fail(kErrorFileNotFound);
  if (!make_private_folder(service_manager_folder(machine_dir))) return os_fail(kErrorAccessDenied);
  // Everything the children use is made before fork: between fork and exec
  // only async-signal-safe calls are made.
  const std::string output = (service_manager_folder(machine_dir) / (name + ".log")).string();
  const std::string dir = machine_dir.string();
  // Goes to the manager as its last argument and has to equal the instance in the status row,
  // since send_service_control() builds the socket path from that row.
  const std::string number = std::to_string(instance);
  // Points into the strings above, which stay alive in this frame; fork gives the children their
  // own copy.
  const char* argv[] = {program.c_str(), "--machine",  dir.c_str(),    "service",
                        "manager",       name.c_str(), number.c_str(), nullptr};
  // Forks twice. The first child opens a new session and exits at once, so the manager is adopted
  // by the system and never becomes a zombie of this process. Not being a session leader, it
  // cannot acquire a controlling terminal either.
  pid_t first = ::fork();
  if (first < 0) return os_fail(kErrorNotEnoughMemory);
  if (first == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    int null = ::open("/dev/null", O_RDONLY);
    // The log is appended to, so the output of several starts collects in one file per service.
    // O_NOFOLLOW refuses a symbolic link at that path, and O_CLOEXEC closes only this descriptor;
    // the copies made by dup2 stay open in the manager.
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (null >= 0) ::dup2(null, 0);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  int status = 0;
  // Collects the first child, which exits right after its fork, so the wait is short. A signal in
  // between only repeats it.
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  return {};
}

// No value means that no usable answer came: nobody listens for this instance, the link broke or
// the time ran out. A code from the manager, even an error, is returned as a value, and
// control_service() treats the two differently.
std::optional<Dword> send_service_control(const std::filesystem::path& machine_dir, const std::string& name,
                                          std::int64_t instance, Dword control) {
  auto link = LineSocket::connect(service_socket_path(machine_dir, name, instance));
  if (!link || !link->write_line("control " + std::to_string(control))) return std::nullopt;
  // The wait is 5 s longer than the manager's own, so its answer about a handler that took too
  // long can still arrive.
  std::string line;
  // The manager waits at most 30 s for the service's handler.
  if (link->read_line(line, std::chrono::seconds(35)) != LineSocket::Read::Line) return std::nullopt;
  auto words = split_words(line);
  // The reply must be exactly "answer" and a number; "answer 0" returns 0, success.
  if (words.size() != 2 || words[0] != "answer") return std::nullopt;
  return static_cast<Dword>(std::strtoul(words[1].c_str(), nullptr, 10));
}

}  // namespace platform::sim
