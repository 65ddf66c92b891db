/*
 * Checks the logging library from the outside: what a capture records, which calls are filtered
 * out, how directives are resolved and how spans relate to threads. The captures act on the
 * process-wide default subscriber, so these tests must not run at the same time in one process.
 */
#include "logging/capture.hpp"
#include "logging/log.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace {

using logging::Level;

TEST(Logging, CaptureRecordsEventsWithFieldsAndSpans) {
  logging::LogCapture cap;
  {
    logging::Span span(Level::Info, "lockdown_core::handler", "run_operation", {{"id", 7}});
    auto g = span.enter();
    HV_ERROR("lockdown_core::handler", "failed to run operation", {"err", std::string("boom")}, {"id", 7});
    span.record({"status", "failed"});
  }
  // The inner block has ended, which released the scope and then the span, so the close is already
  // recorded.
  auto events = cap->find("failed to run operation");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::Error);
  EXPECT_EQ(events[0].target, "lockdown_core::handler");
  EXPECT_EQ(events[0].field("err"), "boom");
  EXPECT_EQ(events[0].field("id"), "7");
  EXPECT_TRUE(events[0].in_span("run_operation"));
  auto spans = cap->spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_TRUE(spans[0].closed);
  EXPECT_EQ(spans[0].field("status"), "failed");
}

TEST(Logging, DisabledWhenNoSubscriberOrFilteredOut) {
  // Holds only while no earlier test has left a default subscriber behind.
  EXPECT_FALSE(logging::enabled(Level::Error, "x"));
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  HV_ERROR("x", "nobody listens", {"n", count()});
  // The macro must not evaluate field expressions for a disabled event; otherwise the counter
  // would be 1.
  EXPECT_EQ(evaluated, 0);

  logging::LogCapture cap(Level::Warn);
  HV_INFO("x", "too low", {"n", count()});
  EXPECT_EQ(evaluated, 0);
  HV_WARN("x", "kept", {"n", count()});
  EXPECT_EQ(evaluated, 1);
  EXPECT_FALSE(cap->contains("too low"));
  EXPECT_TRUE(cap->contains("kept"));
  logging::Span span(Level::Debug, "x", "low_span");
  EXPECT_TRUE(span.is_disabled());
}

TEST(Logging, FilterDirectives) {
  // The longest matching target decides: trace on "lockdown_core::recovery_log" falls under
  // `lockdown_core=debug` and is off, while "lockdown_corex" matches no directive and gets the
  // default warn.
  auto f = logging::Filter::parse("warn,lockdown_core=debug,lockdown_core::handler=trace,noisy=off");
  ASSERT_TRUE(f);
  struct Case {
    Level level;
    const char* target;
    bool on;
  } cases[] = {
      {Level::Info, "app_lib", false},
      {Level::Warn, "app_lib", true},
      {Level::Debug, "lockdown_core", true},
      {Level::Debug, "lockdown_core::recovery_log", true},
      {Level::Trace, "lockdown_core::recovery_log", false},
      {Level::Trace, "lockdown_core::handler", true},
      {Level::Debug, "lockdown_corex", false},
      {Level::Error, "noisy::inner", false},
  };
  for (const auto& c : cases) EXPECT_EQ(f->enabled(c.level, c.target), c.on) << c.target;
  EXPECT_FALSE(logging::Filter::parse("x=loud"));
}

TEST(Logging, SpanScopeIsPerThread) {
  logging::LogCapture cap;
  logging::Span span(Level::Info, "t", "outer");
  auto g = span.enter();
  // The new thread starts without a current span. Joining at once makes sure its event is recorded
  // before the capture is searched.
  std::thread([] { HV_INFO("t", "other thread"); }).join();
  HV_INFO("t", "this thread");
  EXPECT_FALSE(cap->find("other thread")[0].in_span("outer"));
  EXPECT_TRUE(cap->find("this thread")[0].in_span("outer"));
}

}  // namespace
