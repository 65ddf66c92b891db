// hv-server-call: sends one server call through the connection manager, for
// people and scripts. The server addresses come from the *_GRPC_SERVER_URI
// variables.
//   hv-server-call ping
//   hv-server-call save <exam id> <student id> <question id> <text>
// `save` reads the access token from HV_ACCESS_TOKEN (never from the
// command line, which other users of the machine can see). The warnings and
// errors of the call go to standard error ($HV_LOG sets other directives),
// so that a failed channel says why.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "logging/console.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "server_calls/calls.hpp"

namespace {

namespace answer = protocol::assignment::answer::v1;
using network_manager::NetworkManager;
using network_manager::StoredToken;
using network_manager::UtcTime;

int usage() {
  std::fprintf(stderr,
               "usage: hv-server-call ping\n"
               "       hv-server-call save <exam id> <student id> <question id> <text>\n");
  return 2;
}

asio::awaitable<int> ping() {
  auto manager = co_await NetworkManager::create();
  auto reply = co_await server_calls::ping_call(manager);
  if (!reply) {
    std::printf("ping failed: %s\n", display(reply.error()).c_str());
    co_return 1;
  }
  std::printf("ping ok\n");
  co_return 0;
}

asio::awaitable<int> save(answer::SaveTextualAnswerRequest request, std::string access_token) {
  auto manager = co_await NetworkManager::create();
  auto expiry = UtcTime::now().plus_seconds(3600);
  if (!expiry) co_return 1;  // not in this era
  StoredToken access{std::move(access_token), *expiry};
  StoredToken refresh{"", *expiry};
  auto set = co_await manager.set_assignment_tokens(std::move(access), std::move(refresh));
  if (!set) {
    std::printf("no authenticated client: %s\n", set.error().text().c_str());
    co_return 1;
  }
  auto saved = co_await server_calls::save_textual_answer_call(manager, request);
  if (!saved) {
    std::printf("save failed: %s\n", display(saved.error()).c_str());
    co_return 1;
  }
  const std::int64_t question = request.answer ? request.answer->question_id : 0;
  std::printf("answer saved: exam %lld, student %lld, question %lld\n", static_cast<long long>(request.exam_id),
              static_cast<long long>(request.student_id), static_cast<long long>(question));
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape): a test tool; a fault aborts it
  const std::vector<std::string> args(argv + 1, argv + argc);
  logging::log_to_stderr("warn");
  auto runtime = runtime::Runtime::create(2);
  if (!runtime) {
    std::fprintf(stderr, "%s\n", runtime.error().text().c_str());
    return 1;
  }
  if (args.size() == 1 && args[0] == "ping") return (*runtime)->block_on(ping());
  if (args.size() == 5 && args[0] == "save") {
    const char* token = std::getenv("HV_ACCESS_TOKEN");  // NOLINT(concurrency-mt-unsafe): read once, at start
    if (token == nullptr) {
      std::fprintf(stderr, "HV_ACCESS_TOKEN is not set\n");
      return 2;
    }
    answer::SaveTextualAnswerRequest request;
    try {
      request.exam_id = std::stoll(args[1]);
      request.student_id = std::stoll(args[2]);
      answer::TextualAnswer text;
      text.question_id = std::stoll(args[3]);
      text.answer_blocks.push_back({1, answer::AnswerBlockType::Html, args[4], 0});
      request.answer = std::move(text);
    } catch (const std::exception&) {
      return usage();
    }
    std::string access = token;
    return (*runtime)->block_on(save(std::move(request), std::move(access)));
  }
  return usage();
}
