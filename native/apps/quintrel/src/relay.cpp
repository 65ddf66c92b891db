#include "relay.hpp"

#include <cstdio>
#include <cstdlib>
#include <variant>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/os_error_text.hpp"
#include "lockdown_ipc/texts.hpp"
#include "runtime/runtime.hpp"
#include "settings.hpp"
#include "strict_json/utf8.hpp"
#include "strict_json/writer.hpp"
#include "toolbox_client.hpp"

namespace quintrel {

namespace {

constexpr std::string_view kReadFailed = "failed to read message from stdin: ";
constexpr std::string_view kConnectFailed = "failed to connect to toolbox service: ";
constexpr std::string_view kSendFailed = "failed to send request: ";
constexpr std::string_view kWriteFailed = "failed to write response to stdout: ";

// The one failure line of a run; the run then ends with 1.
int fail(std::string_view fixed_text, std::string_view description) {
  std::string line;
  line.reserve(fixed_text.size() + description.size() + 1);
  line += fixed_text;
  line += description;
  line += '\n';
  (void)platform::StreamHandle::standard_error().write_all(line);
  return 1;
}

}  // namespace

std::expected<std::string, std::string> read_request_line(platform::StreamHandle in) {
  // One byte at a time: standard input may be shared with the caller or
  // with a program after the relay, and what follows the line is theirs.
  std::string line;
  for (;;) {
    std::uint8_t byte = 0;
    auto n = in.read(std::span(&byte, 1));
    if (!n) return std::unexpected(base::os_error_text(n.error()));
    if (*n == 0) break;
    if (byte == '\n') {
      line += '\n';
      break;
    }
    if (line.size() == kMaxRequestLine)
      return std::unexpected(fmt::format("request line longer than {} bytes", kMaxRequestLine));
    line += static_cast<char>(byte);
  }
  if (!strict_json::is_valid_utf8(line)) return std::unexpected("stream did not contain valid UTF-8");
  return line;
}

strict_json::Expected<lockdown_ipc::IpcRequest> parse_stdin_request(std::string_view line) {
  return lockdown_ipc::parse_ipc_request_json(line);
}

std::optional<std::string> refusal_of(const lockdown_ipc::IpcRequest& request) {
  using lockdown_ipc::InstallerRequest;
  std::string what(lockdown_ipc::kind_name(request.kind()));
  if (const InstallerRequest* installer = request.installer()) {
    const auto& value = installer->value;
    if (std::holds_alternative<InstallerRequest::CheckVersion>(value) ||
        std::holds_alternative<InstallerRequest::AutoUpdate>(value))
      return std::nullopt;
    what += ' ';
    what += lockdown_ipc::kInstallerRequestNames[value.index()];
  }
  return "the relay forwards only the installer requests CheckVersion and AutoUpdate, not " + what;
}

std::expected<void, std::string> write_relay_response(platform::StreamHandle out, std::string_view member,
                                                      const std::optional<std::string>& text) {
  std::string json;
  json.reserve(16 + (text ? text->size() : 0));
  json += '{';
  strict_json::append_string(json, member);
  json += ':';
  if (text) strict_json::append_string(json, *text);
  else json += "null";
  json += '}';
  if (auto written = out.write_all(json); !written) return std::unexpected(base::os_error_text(written.error()));
  return {};
}

asio::awaitable<int> relay_main() {
  auto line = read_request_line(platform::StreamHandle::standard_input());
  if (!line) co_return fail(kReadFailed, line.error());
  auto request = parse_stdin_request(*line);
  if (!request) co_return fail(kReadFailed, request.error().text());
  if (auto refused = refusal_of(*request)) co_return fail(kReadFailed, *refused);

  std::string endpoint(settings::kToolboxPipeName);
  auto client = co_await connect(std::move(endpoint), settings::phase_timeout());
  if (!client) co_return fail(kConnectFailed, client.error().text());
  auto answer = co_await lockdown_ipc::send_request(*client, *request);
  if (!answer) co_return fail(kSendFailed, answer.error().text());

  auto written =
      write_relay_response(platform::StreamHandle::standard_output(), answer->success ? "Ok" : "Err", answer->text);
  if (!written) co_return fail(kWriteFailed, written.error());
  co_return 0;
}

int relay_program_main() {
  // A reader that went away makes the answer's write fail, not end the process.
  platform::keep_running_on_closed_pipes();
  // OpenSSL loads its configuration on its first use, here on the main
  // thread: the peer check hashes on a blocking-pool thread, and the error
  // state that loading leaves on such a thread is never freed when the pool
  // ends at exit (a leak under LeakSanitizer).
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  auto runtime = runtime::Runtime::create(2);
  if (!runtime) {
    std::fprintf(stderr, "%s\n", runtime.error().text().c_str());
    std::abort();
  }
  int code = (*runtime)->block_on(relay_main());
  (*runtime)->shutdown();
  return code;
}

}  // namespace quintrel
