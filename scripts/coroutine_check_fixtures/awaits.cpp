// What a co_await expression may and may not hold.
#include <asio/awaitable.hpp>

asio::awaitable<Result> take(std::string name, int n);
asio::awaitable<void> view(std::string_view name);
asio::awaitable<bool> ready();
constexpr std::string_view kPipe = "pipe";
inline constexpr const char* kOther = "other";
constexpr int kCount = 3;

asio::awaitable<void> body(std::string s, Routes routes) {
  co_await take(std::string("x"), 1);  // expect: constructed-temporary, dropped-result
  co_await take(std::to_string(2), 1);  // expect: constructed-temporary, dropped-result
  co_await take(fmt::format("{}", 2), 1);  // expect: constructed-temporary, dropped-result
  co_await take("", 1);  // expect: string-literal-argument, dropped-result
  co_await take("a" + s, 1);  // expect: string-literal-argument, dropped-result
  co_await take(kPipe, kCount);  // expect: string-literal-argument, dropped-result
  co_await take(names::kOther, 1);  // expect: string-literal-argument, dropped-result
  co_await send(Token{1, 2});  // expect: constructed-temporary
  co_await send(Token(1, 2));  // expect: constructed-temporary
  co_await send(routes, {});  // expect: constructed-temporary
  co_await runtime::spawn_blocking([s] { return s.size(); });  // expect: capturing-lambda
  co_await runtime::spawn_blocking([=] {  // expect: capturing-lambda
    return s.size();
  });
  co_await runtime::spawn_blocking([&s, n = s.size()] { return n; });  // expect: capturing-lambda
  use(co_await take(s, 1));  // expect: result-bound-in-expression
  if (!co_await take(s, 1)) co_return;  // expect: result-bound-in-expression

  // Named values, moved or copied, are the sound form.
  auto name = std::string("x");
  auto r = co_await take(std::move(name), 1);
  (void)co_await take(s, 1);
  auto work = [s] { return s.size(); };
  co_await runtime::spawn_blocking(std::move(work));
  co_await runtime::spawn_blocking([] { return 1; });
  co_await park(state, [&] { return s.empty(); });
  co_await park(state, [&s, this] { return s.empty(); });
  while (auto got = co_await take(s, 1)) use(got);
  if (auto got = co_await take(s, 1); got) use(got);
  // Trivially copyable values, scalars and literals for views.
  co_await view("literal");
  co_await view(kPipe);
  co_await view(std::string_view(s));
  co_await runtime::sleep(std::chrono::seconds(1));
  co_await runtime::sleep(Duration(5));
  if (co_await ready()) use(1);
  // The try macros name the awaited result, but still see the call.
  HV_CO_TRY(got, co_await take(s, 1));
  HV_CO_TRY_VOID(co_await take(s, 1));
  HV_CO_TRY(got, co_await take(std::string("x"), 1));  // expect: constructed-temporary
  HV_CO_TRY_VOID(co_await take("", 1));  // expect: string-literal-argument
  HV_CO_TRY(got, use(co_await take(s, 1)));  // expect: result-bound-in-expression
  HV_CO_TRY_VOID(!co_await take(s, 1));  // expect: result-bound-in-expression
  OTHER_MACRO(co_await take(s, 1));  // expect: result-bound-in-expression
  co_return co_await take(s, kCount);
  // Member calls are not constructions, nor is text in comments or
  // strings: co_await take(std::string("x"), 1);
  (void)co_await take(s, routes.count());
  log("co_await take(std::string(\"x\"), 1)");
  co_await asio::async_write(socket, asio::buffer(data), asio::use_awaitable);
}
