// Coroutine declarations: a defaulted class-type parameter is found, a
// defaulted scalar, enum, pointer or trivially copyable one is not.
#include <asio/awaitable.hpp>

enum class Mode { Fast, Slow };
using Count = std::uint32_t;
struct Routes {
  std::string pipe;
};

asio::awaitable<int> check(std::string channel, Routes routes = {});  // expect: defaulted-parameter
asio::awaitable<int> start(
    std::optional<Signal> listening = std::nullopt) const;  // expect: defaulted-parameter
asio::awaitable<void> named(const std::string& text = "x");  // expect: defaulted-parameter
asio::awaitable<void> scalars(int a = 1, bool b = false, Mode m = Mode::Fast, Count c = 0, const char* p = nullptr,
                              std::chrono::seconds s = std::chrono::seconds(5), runtime::Duration d = kLimit,
                              std::string_view v = "");
asio::awaitable<std::vector<int>> Holder::member(Routes routes);
// Not functions: a member of function type and a variable.
std::function<asio::awaitable<int>(Routes)> maker = nullptr;
asio::awaitable<void> task = make_task();
// A plain function may default anything.
Routes plain(Routes routes = {});
