/*
 * Runs the relay program for one request and turns what it prints into a response. The path is
 * found, the child started and its input pipe split off; exchange_with_relay then writes, reads
 * both outputs and waits for the exit side by side, and parse_relay_answer decodes standard
 * output. Failures travel as values with a text, or as an empty optional once logged.
 */
#include "command/relay.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "base/os_error_text.hpp"
#include "base/utf8.hpp"
#include "logging/log.hpp"

namespace app_lib::command {
namespace {

constexpr const char* kRelayTarget = "app_lib::command::updater";

asio::awaitable<std::expected<std::string, std::string>> read_to_end(platform::ChildPipe& from) {
  auto out = co_await from.read_to_end();
  if (!out) co_return std::unexpected(out.error().message());
  co_return std::move(*out);
}

asio::awaitable<std::expected<void, std::string>> write_line(std::unique_ptr<platform::ChildPipe> to,
                                                             std::string line) {
  // The relay reads to the end of its input.
  auto written = co_await to->write_and_close(std::move(line));
  if (!written) co_return std::unexpected(written.error().message());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<int, std::string>> wait_for(RelayProcess& child) {
  auto code = co_await child.wait();
  if (!code) co_return std::unexpected(base::os_error_text(code.error()));
  co_return *code;
}

asio::awaitable<std::expected<RelayOutput, std::string>> collect(RelayProcess& child) {
  using namespace asio::experimental::awaitable_operators;
  // The reads and the wait run together because a child whose output pipe is full blocks until
  // someone reads, and would then not exit. A failed step returns its error as a value instead of
  // throwing it, so && does not cancel the others.
  auto [out, err, code] = co_await (read_to_end(child.output()) && read_to_end(child.error()) && wait_for(child));
  // When several steps fail, the wait's error is reported before those of the two outputs.
  if (!code) co_return std::unexpected(std::move(code.error()));
  if (!out) co_return std::unexpected(std::move(out.error()));
  if (!err) co_return std::unexpected(std::move(err.error()));
  co_return RelayOutput{*code, std::move(*out), std::move(*err)};
}

}  // namespace

std::optional<std::filesystem::path> relay_program_path() {
  auto self = platform::own_program_path();
  if (!self) {
    HV_ERROR(kRelayTarget, "failed to find halvarin path", {"err", self.error().message()});
    return std::nullopt;
  }
  if (!self->has_parent_path()) {
    HV_ERROR(kRelayTarget, "failed to find halvarin parent folder");
    return std::nullopt;
  }
  return self->parent_path() / kRelayProgram;
}

std::optional<StartedRelay> start_relay(const std::filesystem::path& program, const asio::any_io_executor& executor) {
  auto child = platform::start_child(program, executor);
  if (!child) {
    HV_ERROR(kRelayTarget, "failed to start proxy binary", {"err", base::os_error_text(child.error())});
    return std::nullopt;
  }
  StartedRelay started;
  // The input is taken before the child is moved out, since the move leaves *child null.
  started.stdin_pipe = (*child)->take_input();
  started.child = std::move(*child);
  return started;
}

asio::awaitable<RelayExchange> exchange_with_relay(RelayProcess& child, std::unique_ptr<platform::ChildPipe> stdin_pipe,
                                                   std::string line) {
  using namespace asio::experimental::awaitable_operators;
  // A write error still lets the output be collected, so the caller can look at the relay's
  // standard error. The child is held by reference and must outlive the exchange.
  auto [written, output] = co_await (write_line(std::move(stdin_pipe), std::move(line)) && collect(child));
  co_return RelayExchange{std::move(written), std::move(output)};
}

std::string stderr_text(std::string_view bytes) {
  // One bad byte replaces the whole text.
  return base::is_valid_utf8(bytes) ? std::string(bytes) : std::string("[invalid utf-8]");
}

std::expected<lockdown_ipc::IpcResponse, std::string> parse_relay_answer(std::string_view text) {
  // Exceptions are off, so bad JSON, including extra text after the value, comes back as
  // discarded.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::unexpected(std::string("not one JSON value"));
  if (!value.is_object() || value.size() != 1)
    return std::unexpected(std::string("expected an object with the single key Ok or Err"));
  auto [key, payload] = *value.items().begin();
  if (key != "Ok" && key != "Err") return std::unexpected("unknown variant `" + key + "`, expected `Ok` or `Err`");
  if (!payload.is_null() && !payload.is_string())
    return std::unexpected(std::string("expected a string or null under ") + key);
  std::optional<std::string> message;
  if (payload.is_string()) message = payload.get<std::string>();
  // {"Ok":null} gives Success without a text and {"Err":"busy"} gives Error with "busy". Both are
  // well-formed answers; the unexpected side is for malformed input.
  return key == "Ok" ? lockdown_ipc::IpcResponse::Success(std::move(message))
                     : lockdown_ipc::IpcResponse::Error(std::move(message));
}

}  // namespace app_lib::command
