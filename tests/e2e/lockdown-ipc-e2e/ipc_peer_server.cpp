// A pipe server for the end-to-end tests: serves every pipe named on its
// command line, prints each request as "<pipe> <request text>" and answers
// "Success:<its pid>". Prints "ready" once every instance of every pipe
// listens. Ends when its standard input closes.
#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

#include "lockdown_ipc/server.hpp"
#include "lockdown_ipc/texts.hpp"
#include "logging/subscriber.hpp"
#include "peer_common.hpp"
#include "runtime/task.hpp"

namespace {

using namespace lockdown_ipc;

class PrintingHandler : public RequestHandler {
 public:
  explicit PrintingHandler(std::string pipe) : pipe_(std::move(pipe)) {}
  asio::awaitable<IpcResult<IpcResponse>> handle_request(IpcRequest request) const override {
    auto text = format_ipc_request(request);
    ipc_peer::say(pipe_ + " " + (text ? *text : "?"));
    co_return IpcResponse::Success(std::to_string(getpid()));
  }

 private:
  std::string pipe_;
};

// Counts the instance loops that start listening and says "ready" when all
// of them do.
class ReadyLayer : public logging::Layer {
 public:
  explicit ReadyLayer(std::size_t instances) : left_(instances) {}
  void on_event(const logging::Event& event) override {
    if (event.message == "Starting pipe instance loop" && left_.fetch_sub(1) == 1) ipc_peer::say("ready");
  }

 private:
  std::atomic<std::size_t> left_;
};

asio::awaitable<void> serve(std::shared_ptr<IpcServer> server) {
  auto r = co_await server->start();
  if (!r) ipc_peer::say("server-error " + r.error().text());
}

}  // namespace

int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape): a test peer; a fault aborts it
  if (!ipc_peer::enter_machine()) return 3;
  auto rt = runtime::Runtime::create(4);
  if (!rt) return 4;
  auto subscriber = std::make_shared<logging::Subscriber>();
  const auto instances = static_cast<std::size_t>(argc - 1) * ServerConfig::with_name("").instance_count;
  subscriber->add_layer(std::make_shared<ReadyLayer>(instances), logging::Filter(logging::Level::Debug));
  logging::set_default_subscriber(subscriber);
  std::vector<std::shared_ptr<IpcServer>> servers;
  std::vector<runtime::JoinHandle<void>> tasks;
  for (int i = 1; i < argc; ++i) {
    auto server = std::make_shared<IpcServer>(ServerConfig::with_name(argv[i]));
    server->set_request_handler(std::make_shared<PrintingHandler>(argv[i]));
    tasks.push_back(runtime::spawn((*rt)->executor(), serve(server)));
    servers.push_back(server);
  }
  ipc_peer::say("started " + std::to_string(getpid()));
  // Runs until the test closes our standard input.
  char c;
  while (std::fread(&c, 1, 1, stdin) == 1) {
  }
  for (auto& s : servers) s->shutdown();
  for (auto& t : tasks) (void)(*rt)->block_on(t.join());
  return 0;
}
