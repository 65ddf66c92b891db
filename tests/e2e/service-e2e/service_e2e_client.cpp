// The desktop core's side for the service's end-to-end tests: serves the
// notify pipe, beats the heartbeat to the service's watchdog from the start
// (as the desktop core does, at HV_HEARTBEAT_INTERVAL_MS), runs the built-in
// operations named by their ids on the service's pipe, prints one line per
// answer and "ready", then waits to be killed (or, with "rollback" first,
// asks for the rollback and ends).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lockdown_core/core_server.hpp"
#include "lockdown_core/core_startup.hpp"
#include "lockdown_core/heartbeat.hpp"
#include "lockdown_core/ipc_links.hpp"
#include "lockdown_ipc/client.hpp"
#include "lockdown_ipc/server.hpp"
#include "lockdown_ipc/texts.hpp"
#include "lockdown_model/default_operations.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace {

struct AnswerAll final : lockdown_ipc::RequestHandler {
  asio::awaitable<lockdown_ipc::IpcResult<lockdown_ipc::IpcResponse>> handle_request(
      lockdown_ipc::IpcRequest) const override {
    co_return lockdown_ipc::IpcResponse::Success();
  }
};

std::string answer_text(const lockdown_ipc::IpcResult<lockdown_ipc::IpcResponse>& answer) {
  if (!answer) return "failed: " + display(answer.error().current());
  return lockdown_ipc::format_ipc_response(*answer);
}

// GCC takes asio's aligned frame allocation of this coroutine for a
// mismatched new/delete pair; the pair is asio's own and matches.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<int> client_main(std::vector<std::string> words) {
  auto notify = std::make_shared<lockdown_ipc::IpcServer>(lockdown_ipc::new_ipc_server("lockdown_notify_ipc"));
  notify->set_request_handler(std::make_shared<AnswerAll>());
  auto notify_flag = std::make_shared<std::atomic<bool>>(false);
  runtime::spawn_detached(
      co_await asio::this_coro::executor,
      [](auto server, auto flag) -> asio::awaitable<void> { (void)co_await lockdown_core::start(server, flag); }(
                                     notify, notify_flag),
      "notify_server");

  std::string pipe(lockdown_core::kServicePipe);
  auto client = co_await lockdown_ipc::connect_ipc_client(std::move(pipe));
  if (!client) {
    std::printf("connect failed: %s\n", display(client.error().current()).c_str());
    co_return 1;
  }
  const bool rollback = !words.empty() && words[0] == "rollback";
  if (rollback) {
    auto answer = co_await client->send_rollback_operations();
    std::printf("rollback: %s\n", answer_text(answer).c_str());
    co_return 0;
  }
  // Beats during the operations too: a watchdog fed only afterwards could
  // presume the client dead while a slow operation still runs.
  runtime::spawn_detached(co_await asio::this_coro::executor,
                          lockdown_core::heartbeat_task(lockdown_core::kServicePipe, lockdown_core::make_heartbeat_link(
                                                                                         lockdown_core::kServicePipe)),
                          "heartbeat_task");
  auto config = lockdown_model::build_hardcoded_lockdown_config();
  if (!config) co_return 1;
  for (const auto& word : words) {
    auto id = std::strtoll(word.c_str(), nullptr, 10);
    auto found = config->operations.find(id);
    if (found == config->operations.end()) continue;
    auto answer = co_await client->send_run_operation(found->second);
    std::printf("op %lld: %s\n", static_cast<long long>(id), answer_text(answer).c_str());
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) co_await runtime::sleep(std::chrono::hours(1));
}

#pragma GCC diagnostic pop

}  // namespace

int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape): a test peer; a fault aborts it
  auto rt = runtime::Runtime::create(2);
  if (!rt) return 1;
  std::vector<std::string> words(argv + 1, argv + argc);
  int code = (*rt)->block_on(client_main(std::move(words)));
  std::fflush(stdout);
  std::_Exit(code);
}
