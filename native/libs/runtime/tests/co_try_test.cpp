// HV_CO_TRY and HV_CO_TRY_VOID in coroutines on the runtime: the value goes
// on, an error goes back with its whole report, and nothing is destroyed
// twice or left behind.
#include <string>

#include <gtest/gtest.h>

#include "base/co_try.hpp"
#include "base/report.hpp"
#include "test_support.hpp"

namespace {

int live = 0;

// A value whose copies are counted; long enough to live on the heap.
struct Counted {
  explicit Counted(std::string t) : text(std::move(t)) { ++live; }
  Counted(const Counted& other) : text(other.text) { ++live; }
  Counted(Counted&& other) noexcept : text(std::move(other.text)) { ++live; }
  ~Counted() { --live; }
  std::string text;
};

struct Failure {
  std::string text;
};
std::string display(const Failure& f) { return f.text; }

using Text = base::Result<Counted, Failure>;
using Done = base::Result<void, Failure>;

Text make_text(bool ok) {
  if (!ok) return std::unexpected(base::Report(Failure{"no text"}).attach("while making"));
  return Counted(std::string(40, 'x'));
}

asio::awaitable<Text> read_text(bool ok) { co_return make_text(ok); }

asio::awaitable<Done> flush(bool ok) {
  if (!ok) co_return base::fail(Failure{"flush failed"});
  co_return Done{};
}

// Each step's outcome decides how far the coroutine gets.
struct Steps {
  bool read = true;
  bool made = true;
  bool flushed = true;
};

asio::awaitable<base::Result<std::size_t, Failure>> run(Steps steps, int& reached) {
  HV_CO_TRY(read, co_await read_text(steps.read));
  reached = 1;
  HV_CO_TRY(made, make_text(steps.made));
  reached = 2;
  HV_CO_TRY_VOID(co_await flush(steps.flushed));
  reached = 3;
  co_return read->text.size() + made->text.size();
}

TEST(CoTry, PassesTheValueOnAndReturnsTheErrorWithItsReport) {
  struct Case {
    Steps steps;
    int reached;
    std::string error;
  };
  const Case cases[] = {
      {{}, 3, ""},
      {{.read = false}, 0, "while making: no text"},
      {{.made = false}, 1, "while making: no text"},
      {{.flushed = false}, 2, "flush failed"},
  };
  auto rt = runtime_test::make_runtime(1);
  for (const auto& c : cases) {
    int reached = 0;
    auto r = rt->block_on(run(c.steps, reached));
    EXPECT_EQ(reached, c.reached);
    if (c.error.empty()) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, 80u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
    EXPECT_EQ(live, 0) << "reached " << c.reached;
  }
}

// The dispatcher's form: std::expected with a text error.
asio::awaitable<std::expected<int, std::string>> parse(std::string text) {
  if (text.empty()) co_return std::unexpected(std::string("empty"));
  co_return static_cast<int>(text.size());
}

asio::awaitable<std::expected<int, std::string>> twice(std::string text) {
  HV_CO_TRY(n, co_await parse(std::move(text)));
  co_return *n * 2;
}

TEST(CoTry, WorksOnPlainExpected) {
  auto rt = runtime_test::make_runtime(1);
  std::string text = "abc", empty;
  EXPECT_EQ(rt->block_on(twice(std::move(text))), 6);
  EXPECT_EQ(rt->block_on(twice(std::move(empty))).error(), "empty");
}

}  // namespace
