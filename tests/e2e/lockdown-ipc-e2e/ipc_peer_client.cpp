// A pipe client for the end-to-end tests:
//   ipc-peer-client <pipe> <count> <pause ms>  sends Ping <count> times on one
//       client, <pause ms> apart, printing "response <text>" or "error <text>";
//   ipc-peer-client <pipe> die                  connects, writes part of a
//       frame and kills itself.
#include <csignal>
#include <string>

#include "lockdown_ipc/client.hpp"
#include "lockdown_ipc/texts.hpp"
#include "peer_common.hpp"
#include "runtime/time.hpp"

namespace {

using namespace lockdown_ipc;

asio::awaitable<int> run(std::string pipe, int count, int pause_ms) {
  auto client = co_await connect_ipc_client(pipe);
  if (!client) {
    ipc_peer::say("connect-error " + client.error().text());
    co_return 2;
  }
  if (count < 0) {
    // Four bytes announcing 100, then only ten of them.
    const char partial[] = "\x64\x00\x00\x00Notify:{\"o";
    co_await client->stream->write(std::as_bytes(std::span(partial, 4 + 10)));
    ipc_peer::say("dying");
    std::raise(SIGKILL);
  }
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    auto request = IpcRequest::ping();
    auto r = co_await send_request(*client, request);
    if (r) ipc_peer::say("response " + format_ipc_response(*r));
    else ipc_peer::say("error " + r.error().text()), ++failures;
    co_await runtime::sleep(std::chrono::milliseconds(pause_ms));
  }
  co_return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape): a test peer; a fault aborts it
  if (argc < 3) return 64;
  if (!ipc_peer::enter_machine()) return 3;
  auto rt = runtime::Runtime::create(2);
  if (!rt) return 4;
  std::string mode = argv[2];
  int count = mode == "die" ? -1 : std::stoi(mode);
  int pause = argc > 3 ? std::stoi(argv[3]) : 0;
  return (*rt)->block_on(run(argv[1], count, pause));
}
