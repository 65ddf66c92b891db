/*
 * Builds the surroundings of an exam run in one folder and takes them down again. The machine and
 * its service are driven by running the platform tool as a child and reading its exit code and
 * output, while the exam server and the desktop program are children held by the stage. Starting
 * the exam server stores its address, which the environment of later children is made from, so it
 * has to run before the programs that should reach it. Actions return an empty string on success,
 * else the reason.
 */
#include "stage.hpp"
#include "platform/host_process_ids.hpp"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

namespace exam_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kStartLimit = 120s;

// A file that does not exist reads as empty text, which the wait for the port file relies on.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

Stage::Stage(Programs programs, fs::path dir, StageSettings settings)
    : programs_(std::move(programs)), dir_(std::move(dir)), settings_(settings) {
  fs::create_directories(dir_);
  for (const char* sub : {"home", "data", "config", "cache", "run"}) fs::create_directories(dir_ / sub);
  // Open to the owner alone, as the XDG rules require of the folder that XDG_RUNTIME_DIR names.
  fs::permissions(dir_ / "run", fs::perms::owner_all);
}

Stage::~Stage() {
  desktop_.kill();
  // The service goes down with the manager's stop; a hung one is killed.
  // It reports Stopped before its process ends, so the stage waits for the
  // process too: its last close of the machine's database still writes in
  // the stage's folder.
  if (const pid_t service = service_pid(); service > 0) {
    // The process id was asked for before the stop, so the process can still be followed once the
    // manager no longer counts it as running.
    if (!stop_service().empty()) ::kill(service, SIGKILL);
    if (!eventually([&] { return process_gone(service); }, kStartLimit)) {
      ::kill(service, SIGKILL);
      eventually([&] { return process_gone(service); }, kStartLimit);
    }
  }
  server_.signal(SIGTERM);
  (void)server_.wait(10s);
  // The service's manager closes the machine's database after its
  // program has ended: the folder is removed only once nobody holds it.
  (void)eventually([&] { return !folder_in_use(dir_); }, kStartLimit);
}

std::vector<std::string> Stage::common_env() const {
  std::vector<std::string> env = {"HV_MACHINE_DIR=" + machine_dir().string(),
                                  "HV_PLATFORM_TOOL=" + programs_.platform_tool.string()};
  if (settings_.watchdog_ms) env.push_back("HV_WATCHDOG_TIMEOUT_MS=" + std::to_string(*settings_.watchdog_ms));
  if (settings_.heartbeat_ms) env.push_back("HV_HEARTBEAT_INTERVAL_MS=" + std::to_string(*settings_.heartbeat_ms));
  // Before start_exam_server has succeeded there is no address, and children get none of these
  // variables.
  if (!server_uri_.empty()) {
    env.push_back("SSL_CERT_FILE=" + (dir_ / "pki" / "ca.pem").string());
    env.push_back("SSL_CERT_DIR");
    // All five services live at the same address, so one server answers for each of them:
    // EVENT_GRPC_SERVER_URI and IAM_GRPC_SERVER_URI hold the same value.
    for (const char* kind : {"ASSIGNMENT", "EVENT", "LOCKDOWN", "IAM", "LIS"})
      env.push_back(std::string(kind) + "_GRPC_SERVER_URI=" + server_uri_);
  }
  return env;
}

std::vector<std::string> Stage::desktop_env() const {
  auto env = common_env();
  // Home and XDG folders point into the stage, so files the desktop program keeps there go away
  // from the user's own.
  for (const auto& e : std::vector<std::string>{
           "HOME=" + (dir_ / "home").string(), "XDG_DATA_HOME=" + (dir_ / "data").string(),
           "XDG_CONFIG_HOME=" + (dir_ / "config").string(), "XDG_CACHE_HOME=" + (dir_ / "cache").string(),
           "XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "APP_ENV=dev"})
    env.push_back(e);
  return env;
}

Stage::ToolRun Stage::tool(const std::vector<std::string>& args) const {
  base_test::ChildSpec spec{.argv = {programs_.platform_tool.string()},
                            .env = common_env(),
                            .errors = base_test::ChildSpec::Errors::AsOutput};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  base_test::Child child(spec);
  // The code -1 makes a tool that could not start look like a failed run, with the start error in
  // place of its output.
  if (!child.started()) return {-1, child.start_error()};
  auto end = child.finish(kStartLimit);
  return {end.code, std::move(end.out)};
}

std::string Stage::reset_machine() {
  auto run = tool({"machine", "reset"});
  return run.code == 0 ? "" : "machine reset: " + run.output;
}

fs::path Stage::stick_folder() const { return machine_dir() / "removable" / "E"; }

std::string Stage::insert_stick(const fs::path& exam) {
  const auto content = dir_ / "stick-content";
  // Clears what an earlier call left, so the stick holds this exam alone.
  fs::remove_all(content);
  fs::create_directories(content);
  std::error_code ec;
  fs::copy_file(exam, content / exam.filename(), ec);
  if (ec) return "copying the exam: " + ec.message();
  auto run = tool({"disk", "insert", kStickMount, "--label", kStickLabel, "--from", content.string()});
  return run.code == 0 ? "" : "disk insert: " + run.output;
}

std::string Stage::start_exam_server() {
  const auto port_file = dir_ / "exam-server.port";
  // A port file left by an earlier server would end the wait below at once, with the wrong port.
  fs::remove(port_file);
  base_test::Child child({.argv = {programs_.exam_server.string(), "--pki-dir", (dir_ / "pki").string(), "--port-file",
                                   port_file.string()},
                          .output = base_test::ChildSpec::Output::File,
                          .output_file = server_log(),
                          .errors = base_test::ChildSpec::Errors::AsOutput});
  if (!child.started()) return "the exam server did not start: " + child.start_error();
  server_ = std::move(child);
  if (!eventually([&] { return !read_file(port_file).empty(); }, kStartLimit))
    return "the exam server wrote no port: " + read_file(server_log());
  server_uri_ = "https://localhost:" + read_file(port_file);
  while (!server_uri_.empty() && (server_uri_.back() == '\n' || server_uri_.back() == ' ')) server_uri_.pop_back();
  return "";
}

std::string Stage::create_service() {
  auto run = tool({"service", "create", kServiceName, "--binary", programs_.service.string()});
  return run.code == 0 ? "" : "service create: " + run.output;
}

std::string Stage::start_service() {
  auto run = tool({"service", "start", kServiceName});
  if (run.code != 0) return "service start: " + run.output;
  // An exit code of 0 is not enough: the manager must also report the service as running when
  // asked again.
  if (service_state() != "running") return "the service is " + service_state() + ": " + run.output;
  return "";
}

std::string Stage::stop_service() {
  auto run = tool({"service", "stop", kServiceName});
  return run.code == 0 ? "" : "service stop: " + run.output;
}

// "NAME: running  type 0x10 ... pid 12151" is the first line of the query.
pid_t Stage::service_pid() const {
  auto run = tool({"service", "query", kServiceName});
  std::smatch m;
  const std::string first = run.output.substr(0, run.output.find('\n'));
  // From "pid 12151" the number 12151 is taken. It is the machine's own process id, so it is
  // translated to the host's before a signal can be sent; 0 stands for no process.
  if (!std::regex_search(first, m, std::regex(R"(pid (\d+))"))) return 0;
  return platform::host_pid_of(static_cast<platform::Dword>(std::stoul(m[1]))).value_or(0);
}

std::string Stage::service_state() const {
  auto run = tool({"service", "query", kServiceName});
  std::smatch m;
  const std::string first = run.output.substr(0, run.output.find('\n'));
  // Takes the text between the colon and the first double space, "running" in the example above.
  // Single spaces are allowed inside, so a state of several words stays whole.
  if (!std::regex_search(first, m, std::regex(R"(^[^:]+: ([a-z ]+?)  )"))) return "unknown";
  return m[1];
}

std::string Stage::kill_service() {
  const pid_t pid = service_pid();
  if (pid <= 0) return "the service has no process";
  if (::kill(pid, SIGKILL) != 0) return "the service could not be killed";
  // The signal gives the service no chance to report its end, so this waits until the manager has
  // noticed by itself.
  if (!eventually([&] { return service_state() == "stopped"; }, kStartLimit))
    return "the manager did not see the service end";
  return "";
}

std::string Stage::start_desktop() {
  // The mark divides the log into runs, numbered from 1; Road looks for the last one. The stream
  // closes at the end of the statement, so the mark is in the file before the program writes to
  // it.
  std::ofstream(desktop_log(), std::ios::app) << kDesktopStartMark << ++desktop_starts_ << " ----\n";
  LogReader log(desktop_log());
  // Without this, the "front end ready" of an earlier run would end the wait below at once.
  log.skip_to_end();
  base_test::Child child({.argv = {programs_.desktop.string()},
                          .env = desktop_env(),
                          .output = base_test::ChildSpec::Output::File,
                          .output_file = desktop_log(),
                          .errors = base_test::ChildSpec::Errors::AsOutput});
  if (!child.started()) return "the desktop program did not start: " + child.start_error();
  desktop_ = std::move(child);
  if (!log.wait_for("front end ready", kStartLimit))
    return desktop_.running() ? "the page did not get ready" : "the desktop program ended";
  return "";
}

std::string Stage::kill_desktop() {
  // A program that has already ended is a failure here, so a crash before the intended kill does
  // not go unnoticed.
  if (!desktop_.running()) return "the desktop program is not running";
  desktop_.kill();
  return "";
}

}  // namespace exam_e2e
