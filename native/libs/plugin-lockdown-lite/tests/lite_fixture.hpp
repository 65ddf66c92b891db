// The plugin on the headless shell of a fresh simulated machine: its main
// page may call every plugin command, the notify pipe is served by the real
// notify handler, and a fake desktop lockdown core on `lockdown_lite_ipc`
// records what reaches it and reports like the real one.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/co_try.hpp"
#include "base_test/eventually.hpp"
#include "lockdown_ipc/client.hpp"
#include "lockdown_ipc/server.hpp"
#include "platform/backends.hpp"
#include "platform/fake_named_pipes.hpp"
#include "platform/host_process_ids.hpp"
#include "platform/sim/services_admin.hpp"
#include "platform/sim/test_machine.hpp"
#include "plugin_lockdown_lite/notify_handler.hpp"
#include "plugin_lockdown_lite/plugin.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "shell/access.hpp"
#include "shell/headless.hpp"

namespace lite_test {

using namespace std::chrono_literals;
using lockdown_ipc::ApplicableOperation;
using lockdown_ipc::IpcRequest;
using lockdown_ipc::IpcResponse;
using lockdown_ipc::IpcResult;

using base_test::eventually;

// Every plugin command to the own pages of the window "main"; the two
// clipboard commands to any web view, local or HTTPS (as the program grants them).
inline shell::Context lite_context() {
  shell::Context c;
  c.config.product_name = "Lite";
  c.config.version = "1.0.0";
  c.config.identifier = "org.example.lite";
  shell::ManifestMap m;
  // Each command name becomes a permission with hyphens: clear_clipboard is granted below as
  // lockdown-lite:allow-clear-clipboard. A command needs its name here and its permission in a
  // capability.
  m.emplace("lockdown-lite", shell::manifest_from_commands({"clear_clipboard", "query_windows_service_status",
                                                            "rollback", "run_all", "set_clipboard_text", "stop_all"}));
  shell::Grant main;
  main.windows.push_back(*shell::WildcardPattern::compile("main"));
  shell::Grant any_local;
  any_local.webviews.push_back(*shell::WildcardPattern::compile("*"));
  // Copies the pattern for all web views and changes only the origin, so the two grants differ in
  // where the page comes from and in nothing else.
  shell::Grant any_https = any_local;
  any_https.origin = {shell::GrantOrigin::Kind::Remote, *shell::UrlPattern::compile("https://*")};
  const std::vector<std::string> clipboard = {"lockdown-lite:allow-clear-clipboard",
                                              "lockdown-lite:allow-set-clipboard-text"};
  std::vector<shell::Capability> caps = {
      {any_local, clipboard},
      {any_https, clipboard},
      {main,
       {"lockdown-lite:allow-clear-clipboard", "lockdown-lite:allow-query-windows-service-status",
        "lockdown-lite:allow-rollback", "lockdown-lite:allow-run-all", "lockdown-lite:allow-set-clipboard-text",
        "lockdown-lite:allow-stop-all"}},
  };
  auto record = shell::resolve_capabilities(m, caps);
  EXPECT_TRUE(record) << record.error().text();
  // The manifests are moved only now, because resolve_capabilities had to read them first.
  c.access_authority = shell::AccessAuthority(std::move(m), std::move(*record));
  return c;
}

// The events the web application heard, in order.
struct EventLog {
  // Guards seen, which the listeners fill while the test thread reads it.
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> seen;
  void add(const std::string& name, const nlohmann::json& payload) {
    std::lock_guard lock(mutex);
    seen.emplace_back(name, payload);
  }
  // Returns a copy, so the caller can go through the names without the lock. count builds on it
  // and takes no lock of its own, as the mutex cannot be locked twice by one thread.
  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    out.reserve(seen.size());
    for (const auto& [name, payload] : seen) out.push_back(name);
    return out;
  }
  std::size_t count(const std::string& name) {
    auto all = names();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), name));
  }
  nlohmann::json payload_of(const std::string& name) {
    std::lock_guard lock(mutex);
    // The first event of that name wins, even if later ones carry another payload.
    for (const auto& [n, payload] : seen)
      if (n == name) return payload;
    // A text instead of null, because an event without a payload is recorded with null and must
    // stay distinguishable from one never heard.
    return nlohmann::json("<none>");
  }
};

// One request over a connection of its own.
inline asio::awaitable<IpcResult<IpcResponse>> send_to(std::string pipe, IpcRequest request) {
  // The pipe name and the request were taken by value, so the coroutine's frame keeps them alive
  // across both waits.
  HV_CO_TRY(client, co_await lockdown_ipc::connect_ipc_client(pipe));
  co_return co_await lockdown_ipc::send_request(*client, request);
}

// The notify handler's link to the core over connections of its own (the
// process-wide registry would outlive this test's runtime and pipes).
struct OwnConnectionLink final : plugin_lockdown_lite::CoreLink {
  asio::awaitable<IpcResult<IpcResponse>> lockdown_starting() override {
    std::string pipe(plugin_lockdown_lite::kLitePipe);
    auto request = IpcRequest::lockdown_starting();
    co_return co_await send_to(std::move(pipe), std::move(request));
  }
  asio::awaitable<IpcResult<IpcResponse>> rollback_operations() override {
    std::string pipe(plugin_lockdown_lite::kLitePipe);
    auto request = IpcRequest::rollback_operations();
    co_return co_await send_to(std::move(pipe), std::move(request));
  }
};

// Fills in only the id, the name and the status; other fields keep their defaults.
inline lockdown_ipc::ExecutionResult report(const ApplicableOperation& op, lockdown_ipc::OperationStatus status) {
  lockdown_ipc::ExecutionResult r;
  r.operation_id = op.id;
  r.operation_name = op.name;
  r.status = std::move(status);
  return r;
}

// A desktop lockdown core that answers as told and reports Started for
// every run and Stopped for every stop to the notify pipe, before it answers.
struct FakeCore final : lockdown_ipc::RequestHandler {
  // Guards received, and is mutable because handle_request is const. The answers and the sets of
  // silent ids are read without it, so a test fills them in before it sends the requests they
  // concern.
  mutable std::mutex mutex;
  mutable std::vector<std::string> received;   // "RunOperation 3", "StopOperation 3", "UpdateFromClient", ...
  std::map<std::string, IpcResponse> answers;  // by the received line
  std::set<std::int64_t> silent;               // runs that report nothing
  // Stops that report nothing, as the core answers the stop of an operation
  // that never started.
  std::set<std::int64_t> silent_stops;
  std::map<std::int64_t, lockdown_ipc::OperationStatus> run_reports;  // other than Started
  // Holds every request of these kinds (StopOperation, RunOperation) until released.
  mutable std::mutex gate_mutex;
  mutable std::condition_variable gate_changed;
  std::set<IpcRequest::Kind> held;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex);
    return received;
  }
  // Matches by prefix: "RunOperation" finds every run, but "RunOperation 3" would also find
  // "RunOperation 31".
  std::vector<std::string> lines_of(const std::string& kind) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.rfind(kind, 0) == 0) out.push_back(l);
    return out;
  }
  // The operations that run here after the requests received so far, in
  // their order, as the real core keeps its table: a run adds one, a stop
  // removes it, a rollback of all removes every one.
  std::set<std::int64_t> running_ids() const {
    // Replays the received lines: runs of 3 and 4 followed by a stop of 3 leave {4}. What was
    // answered does not matter, so a refused run counts too, and so does one still held at the
    // gate.
    std::set<std::int64_t> out;
    for (const auto& l : lines()) {
      // The prefix with its space is 13 characters long, so "RunOperation 3" leaves "3";
      // "StopOperation " is one longer.
      if (l.rfind("RunOperation ", 0) == 0) out.insert(std::stoll(l.substr(13)));
      else if (l.rfind("StopOperation ", 0) == 0) out.erase(std::stoll(l.substr(14)));
      else if (l == "RollbackOperations") out.clear();
    }
    return out;
  }
  void hold_stops(bool on) { hold(IpcRequest::Kind::StopOperation, on); }
  void hold_runs(bool on) { hold(IpcRequest::Kind::RunOperation, on); }
  void hold(IpcRequest::Kind kind, bool on) {
    {
      std::lock_guard lock(gate_mutex);
      // Holding a kind catches requests that reach the gate from now on; those already through are
      // not stopped.
      if (on) held.insert(kind);
      else held.erase(kind);
    }
    // Sent for both changes. A request woken while its kind is still held checks again and goes on
    // waiting.
    gate_changed.notify_all();
  }

  // A request is recorded, held at the gate if it is a run or a stop, given its answer, and
  // reported to the notify pipe only when that answer is a success.
  asio::awaitable<IpcResult<IpcResponse>> handle_request(IpcRequest request) const override {
    std::string line(lockdown_ipc::kind_name(request.kind()));
    if (const auto* op = request.operation()) line += " " + std::to_string(op->id);
    {
      std::lock_guard lock(mutex);
      // Recorded before the gate, so a test can see that a request has arrived while it is still
      // held.
      received.push_back(line);
    }
    const auto kind = request.kind();
    if (kind == IpcRequest::Kind::StopOperation || kind == IpcRequest::Kind::RunOperation) {
      // The wait blocks its thread, so it is handed to spawn_blocking; otherwise held requests
      // could use up the runtime's threads and stop the pipes from being served.
      auto pass_gate = [this, kind] {
        std::unique_lock lock(gate_mutex);
        gate_changed.wait(lock, [this, kind] { return !held.contains(kind); });
        return 0;
      };
      co_await runtime::spawn_blocking(std::move(pass_gate));
    }
    // Looked up by the whole line with the id, such as "StopOperation 3"; a line without an entry
    // is answered with success.
    auto answer = answers.contains(line) ? answers.at(line) : IpcResponse::Success();
    // Awaited before the answer goes out, so the exchange with the notify pipe is over when the
    // caller learns that its request succeeded.
    if (answer.success) co_await report_for(request);
    co_return answer;
  }

 private:
  asio::awaitable<void> report_for(const IpcRequest& request) const {
    const auto* op = request.operation();
    // Checked before the kind of request, so an id in silent reports neither its run nor its stop,
    // while silent_stops affects the stop alone.
    if (!op || silent.contains(op->id)) co_return;
    lockdown_ipc::OperationStatus status;
    // An entry in run_reports replaces Started, for instance with a failure. Requests that are
    // neither a run nor a stop report nothing.
    if (request.kind() == IpcRequest::Kind::RunOperation)
      status = run_reports.contains(op->id) ? run_reports.at(op->id)
                                            : lockdown_ipc::OperationStatus{lockdown_ipc::OperationStatus::Started{}};
    else if (request.kind() == IpcRequest::Kind::StopOperation && !silent_stops.contains(op->id))
      status.value = lockdown_ipc::OperationStatus::Stopped{};
    else co_return;
    std::string pipe(plugin_lockdown_lite::kNotifyPipe);
    auto notice = IpcRequest::notify(report(*op, status));
    (void)co_await send_to(std::move(pipe), std::move(notice));
  }
};

// The service record of the Windows service, in a state (SERVICE_STOPPED 1 ...
// SERVICE_RUNNING 4), with its program when the manager is to start it.
inline void put_windows_service(platform::sim::Machine& machine, platform::Dword state,
                                std::optional<std::string> program = std::nullopt) {
  platform::sim::admin::ServiceRecord record;
  record.name = plugin_lockdown_lite::kWindowsServiceName;
  record.display_name = "Halvarin Windows Service";
  record.state = state;
  // Without a program the record has no path and no account, only a name and a state.
  if (program) {
    record.path_name = std::move(program);
    record.start_name = "LocalSystem";
  }
  // A failed assertion returns from this function only; the calling test is marked as failed but
  // goes on.
  ASSERT_TRUE(platform::sim::admin::put_service(machine, record));
}

// The application with the plugin and the main window showing an own page,
// its events recorded in `events`, and a notify handler that emits through it.
struct LiteApp {
  std::unique_ptr<shell::App> app;
  // Points into the backend that the app owns, so it is valid only as long as the app.
  shell::HeadlessBackend* backend = nullptr;
  std::shared_ptr<plugin_lockdown_lite::NotifyHandler> notify_handler;
};

inline LiteApp build_lite_app(plugin_lockdown_lite::PluginParts parts, shell::AppOptions options, EventLog& events) {
  LiteApp out;
  shell::Builder builder;
  builder.plugin(plugin_lockdown_lite::lockdown_lite_plugin(std::move(parts)));
  auto headless = std::make_unique<shell::HeadlessBackend>();
  // Taken before the backend is moved into the builder, since the local pointer is empty
  // afterwards.
  out.backend = headless.get();
  auto built = builder.build(lite_context(), std::move(headless), std::move(options));
  EXPECT_TRUE(built) << built.error().text();
  // An empty result lets start_app stop at its check of the app instead of using a missing one.
  if (!built) return {};
  out.app = std::move(*built);
  shell::WindowSpec spec{"main", "Lite", 1200, 800};
  auto window = shell::run_here(out.app->create_window(spec));
  EXPECT_TRUE(window);
  shell::WebviewSpec main;
  main.label = "main";
  EXPECT_TRUE(window && shell::run_here(window->add_child(std::move(main), {0, 0}, {1200, 800})));
  // Only these five names are recorded; an event with another name leaves no trace in the log. The
  // listeners hold events by reference, so it must outlive the app.
  for (const char* name :
       {"lockdown_started", "lockdown_stopped", "abort", "critical_lockdown_error", "action_required_error"})
    out.app->listen(name,
                    [&events, name = std::string(name)](const nlohmann::json& payload) { events.add(name, payload); });
  // The app object keeps its address when its unique_ptr is moved on, so the plain pointer stays
  // good until the app is destroyed. After that the handler must not emit.
  shell::App* app = out.app.get();
  out.notify_handler = std::make_shared<plugin_lockdown_lite::NotifyHandler>(
      [app](const std::string& event, const shell::JsonValue& payload) -> std::expected<void, std::string> {
        auto sent = app->emit(event, payload);
        if (!sent) return std::unexpected(sent.error().text());
        return {};
      },
      std::make_shared<OwnConnectionLink>());
  // As the program does: stop_all finds the handler among the managed state.
  EXPECT_TRUE(out.app->manage(out.notify_handler));
  return out;
}

inline ApplicableOperation operation(std::int64_t id, bool admin = false) {
  ApplicableOperation op;
  op.id = id;
  op.name = "operation " + std::to_string(id);
  op.definition_name = "RegistryIntegerValueSetter";
  op.is_enabled = true;
  op.require_administrator = admin;
  return op;
}

// A monitor with nothing to take down, for tests that need no real clipboard window.
struct Inert final : plugin_lockdown_lite::SetupComponent {
  void teardown(std::source_location) override {}
};

// Runs the plugin's commands end to end: a call enters through the headless backend, the plugin
// talks to the fake core over the lite pipe, the core reports over the notify pipe, and the
// handler's events end in the event log.
class LiteTest : public ::testing::Test {
 protected:
  explicit LiteTest(bool serve_core = true) : serve_core_(serve_core) {}

  void SetUp() override {
    // The service record says running before the app is built, so the plugin finds it from the
    // start.
    set_service_state(4);
    start_app();
    // Needs the handler that start_app has just created.
    serve(plugin_lockdown_lite::kNotifyPipe, notify_handler);
    if (serve_core_) serve(plugin_lockdown_lite::kLitePipe, core);
  }

  void TearDown() override {
    // All servers are told to stop before any is joined, and the app goes only after that, because
    // the notify handler emits through a plain pointer to it. The runtime ends last, as the joins
    // still need it.
    for (auto& s : servers) s.server->shutdown();
    for (auto& s : servers) (void)rt->block_on(s.serving.join());
    servers.clear();
    app.reset();
    rt->shutdown();
  }

  // Virtual, so that a derived fixture can supply other parts. These start no core, create no
  // window and read the operations from the fixture.
  virtual plugin_lockdown_lite::PluginParts parts() {
    plugin_lockdown_lite::PluginParts p;
    p.start_core = [](shell::App&) -> asio::awaitable<plugin_lockdown_lite::LiteResult<void>> {
      co_return plugin_lockdown_lite::LiteResult<void>{};
    };
    p.create_monitor =
        [](shell::App&) -> std::expected<std::unique_ptr<plugin_lockdown_lite::SetupComponent>, std::string> {
      return std::make_unique<Inert>();
    };
    // Copies the member when it is called, so a test can change operations up to the moment it
    // starts a run.
    p.operations = [this](const lockdown_ipc::SessionInfo&) { return operations; };
    return p;
  }

  void start_app() {
    shell::AppOptions options;
    options.paths.app_data = machine.dir() / "app";
    options.paths.runtime = machine.dir() / "run";
    auto built = build_lite_app(parts(), std::move(options), events);
    ASSERT_TRUE(built.app);
    app = std::move(built.app);
    backend = built.backend;
    notify_handler = std::move(built.notify_handler);
  }

  void set_service_state(platform::Dword state) { put_windows_service(machine.machine(), state); }

  void serve(const std::string& pipe, lockdown_ipc::SharedRequestHandler handler) {
    auto server = std::make_shared<lockdown_ipc::IpcServer>(lockdown_ipc::new_ipc_server(pipe));
    server->set_request_handler(std::move(handler));
    // Stored before the wait below, so TearDown stops the server even if it never answers.
    servers.push_back({server, runtime::spawn(rt->executor(), server->start())});
    // The server starts in the background; without this wait the first command could find no pipe
    // to connect to.
    ASSERT_TRUE(eventually([&] { return rt->block_on(send_to(pipe, IpcRequest::ping())).has_value(); }));
  }

  // Calls a plugin command from the main page; the answer, once there.
  shell::HeadlessBackend::Answer call(const std::string& command, nlohmann::json args = nlohmann::json::object(),
                                      const std::string& webview = "main", shell::World world = shell::World::Page) {
    // The answer is looked up by web view, id and world together, so the wait must be given the
    // same three as the start.
    auto id = start_call(command, std::move(args), webview, world);
    return wait_answer(id, webview, world);
  }
  std::uint64_t start_call(const std::string& command, nlohmann::json args, const std::string& webview = "main",
                           shell::World world = shell::World::Page) {
    auto id = next_call++;
    backend->invoke(webview, id, "plugin:lockdown-lite|" + command, std::move(args), world);
    return id;
  }
  shell::HeadlessBackend::Answer wait_answer(std::uint64_t id, const std::string& webview = "main",
                                             shell::World world = shell::World::Page) {
    std::optional<shell::HeadlessBackend::Answer> answer;
    // The predicate stores the answer it finds. If none comes in time, the test is marked as
    // failed and the caller gets an answer that is not ok and says "no answer".
    EXPECT_TRUE(eventually([&] { return (answer = backend->answer(webview, id, world)).has_value(); }));
    return answer.value_or(shell::HeadlessBackend::Answer{id, false, "no answer"});
  }
  static nlohmann::json run_args(bool lockdown, bool clipboard) {
    return {{"orgId", 7},           {"studentId", 11},        {"examId", 13},
            {"lockdown", lockdown}, {"clipboard", clipboard}, {"isProctored", true}};
  }
  static nlohmann::json stop_args(bool lockdown, bool clipboard) {
    return {{"lockdown", lockdown}, {"clipboard", clipboard}};
  }

  std::shared_ptr<plugin_lockdown_lite::LockdownLiteState> state() const {
    return app->state<plugin_lockdown_lite::LockdownLiteState>();
  }
  // No value means that no list is stored, which differs from a stored list with nothing in it.
  std::optional<std::vector<std::int64_t>> stored_ids() {
    auto s = state();
    // stop_all holds this mutex for its whole lockdown part. While the fake core holds back a
    // stop, this call blocks the test thread, so release the stops first.
    auto guard = rt->block_on(s->operations->mutex.lock());
    const auto& stored = s->operations->value;
    if (!stored) return std::nullopt;
    std::vector<std::int64_t> ids;
    ids.reserve(stored->size());
    for (const auto& op : *stored) ids.push_back(op.id);
    return ids;
  }

  bool serve_core_;
  platform::sim::TestMachine machine;
  std::shared_ptr<platform::FakeNamedPipes> pipes =
      std::make_shared<platform::FakeNamedPipes>(platform::own_process_id());
  // Initialised from pipes, which therefore has to be declared before it.
  platform::ScopedBackends installed{platform::with_backend(&platform::Backends::named_pipes, pipes)};
  std::unique_ptr<runtime::Runtime> rt = std::move(*runtime::Runtime::create(2));
  std::shared_ptr<FakeCore> core = std::make_shared<FakeCore>();
  // Three operations, of which only 4 requires an administrator; 3 and 5 do not.
  std::vector<ApplicableOperation> operations = {operation(3), operation(4, true), operation(5)};
  std::shared_ptr<plugin_lockdown_lite::NotifyHandler> notify_handler;
  std::unique_ptr<shell::App> app;
  shell::HeadlessBackend* backend = nullptr;
  // Declared after app and so destroyed before it; the reset of app in TearDown is what makes the
  // listeners go before the log they write to.
  EventLog events;
  // Shared by all web views, so no two calls of a test have the same id.
  std::uint64_t next_call = 1;
  struct Served {
    std::shared_ptr<lockdown_ipc::IpcServer> server;
    runtime::JoinHandle<lockdown_ipc::IpcResult<void>> serving;
  };
  std::vector<Served> servers;
};

}  // namespace lite_test
