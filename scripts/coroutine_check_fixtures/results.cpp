// Results that a co_await statement may not drop.
#include <asio/awaitable.hpp>

template <class T>
using HostResult = std::expected<T, std::error_code>;
using CommandResult = std::expected<Json, std::string>;
template <class T>
using IpcResult = base::Result<T, IpcError>;
using Answer = IpcResult<int>;

asio::awaitable<HostResult<int>> query(int n);
asio::awaitable<CommandResult> command(Args args);
asio::awaitable<Answer> ask();
asio::awaitable<void> notify(int n);
asio::awaitable<bool> ready();
asio::awaitable<std::optional<int>> maybe();
asio::awaitable<Result<void>> flush(Writer& w);
asio::awaitable<int> flush(Writer& w, int n);
auto fetch(int n) -> asio::awaitable<HostResult<int>>;
auto count(int n) -> asio::awaitable<int>;
struct OperationHandler {
  asio::awaitable<Result<void>> run(Operation op);
};
struct MonitorTask {
  asio::awaitable<void> run(Operation op);
};

asio::awaitable<void> body(Args args, Writer& w) {
  co_await query(1);  // expect: dropped-result
  co_await command(std::move(args));  // expect: dropped-result
  co_await ask();  // expect: dropped-result
  co_await client.ask();  // expect: dropped-result
  if (w.open()) co_await flush(w);  // expect: dropped-result
  // Used, or dropped on purpose.
  auto r = co_await query(1);
  if (!co_await ready()) co_return;
  (void)co_await ask();
  HV_CO_TRY_VOID(co_await flush(w));
  co_return co_await ask();
  // Results that carry no failure.
  co_await notify(1);
  co_await ready();
  co_await maybe();
  // The overload of another arity returns a plain value.
  co_await flush(w, 2);
  // Trailing return types, and a named lambda.
  co_await fetch(1);  // expect: dropped-result
  co_await count(1);
  auto step = [&w](int n) mutable -> asio::awaitable<Result<void>> { co_return co_await flush(w); };
  co_await step(1);  // expect: dropped-result
  auto tally = [](int n) -> asio::awaitable<int> { co_return n; };
  co_await tally(1);
  // A name and arity shared with a coroutine without a result.
  co_await handler.run(op);  // expect: dropped-result
  (void)co_await handler.run(op);
  // A bracketed operand.
  co_await (query(1));  // expect: dropped-result
  co_await ((client.ask()));  // expect: dropped-result
  (void)co_await (query(1));
  co_await (notify(1));
}
