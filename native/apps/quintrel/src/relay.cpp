#include "relay.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <variant>

#include <fmt/format.h>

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

// The system's description of an errno value, as I/O errors show it.
std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::error_code(code, std::system_category()).message(), code);
}

// Writes all of `bytes`, repeating partial writes; the errno of a failure.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// The one failure line of a run; the run then ends with 1.
int fail(std::string_view fixed_text, std::string_view description) {
  std::string line;
  line.reserve(fixed_text.size() + description.size() + 1);
  line += fixed_text;
  line += description;
  line += '\n';
  write_all(STDERR_FILENO, line);
  return 1;
}

}  // namespace

std::expected<std::string, std::string> read_request_line(int fd) {
  // One byte at a time: standard input may be shared with the caller or
  // with a program after the relay, and what follows the line is theirs.
  std::string line;
  for (;;) {
    char byte = 0;
    auto n = ::read(fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error_text(errno));
    if (n == 0) break;
    if (byte == '\n') {
      line += '\n';
      break;
    }
    if (line.size() == kMaxRequestLine)
      return std::unexpected(fmt::format("request line longer than {} bytes", kMaxRequestLine));
    line += byte;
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

std::expected<void, std::string> write_relay_response(int fd, std::string_view member,
                                                      const std::optional<std::string>& text) {
  std::string json;
  json.reserve(16 + (text ? text->size() : 0));
  json += '{';
  strict_json::append_string(json, member);
  json += ':';
  if (text) strict_json::append_string(json, *text);
  else json += "null";
  json += '}';
  if (int code = write_all(fd, json); code != 0) return std::unexpected(os_error_text(code));
  return {};
}

asio::awaitable<int> relay_main() {
  auto line = read_request_line(STDIN_FILENO);
  if (!line) co_return fail(kReadFailed, line.error());
  auto request = parse_stdin_request(*line);
  if (!request) co_return fail(kReadFailed, request.error().text());
  if (auto refused = refusal_of(*request)) co_return fail(kReadFailed, *refused);

  std::string endpoint(settings::kToolboxPipeName);
  auto client = co_await connect(std::move(endpoint), settings::phase_timeout());
  if (!client) co_return fail(kConnectFailed, client.error().text());
  auto answer = co_await lockdown_ipc::send_request(*client, *request);
  if (!answer) co_return fail(kSendFailed, answer.error().text());

  auto written = write_relay_response(STDOUT_FILENO, answer->success ? "Ok" : "Err", answer->text);
  if (!written) co_return fail(kWriteFailed, written.error());
  co_return 0;
}

int relay_program_main() {
  // A reader that went away makes the answer's write fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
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
