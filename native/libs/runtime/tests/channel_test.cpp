/*
 * Checks the one-shot, mpsc, broadcast and watch channels from both ends: delivery, a dropped
 * side, a full buffer and a slow reader. Where a receiver should already be waiting, a test spawns
 * it as a task and sleeps briefly before it sends. Moving one end into a local of an inner block
 * destroys it at the closing brace, which closes that side.
 */
#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "runtime/broadcast.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using runtime_test::eventually;

namespace {

TEST(Oneshot, DeliversValueOrReportsTheOtherSideDropped) {
  auto rt = runtime_test::make_runtime();
  {
    auto [tx, rx] = runtime::oneshot::channel<std::string>();
    auto h = runtime::spawn(rt->executor(),
                            runtime::co_lambda([rx = std::move(rx)]() mutable -> asio::awaitable<std::string> {
                              auto v = co_await rx.recv();
                              co_return v.value();
                            }));
    // Gives the task time to park in recv; if the value comes first, the result is the same.
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(tx.send("hello"));
    EXPECT_EQ(rt->block_on(h.join()).value(), "hello");
  }
  {
    auto [tx, rx] = runtime::oneshot::channel<int>();
    auto h = runtime::spawn(rt->executor(), runtime::co_lambda([rx = std::move(rx)]() mutable -> asio::awaitable<bool> {
                              auto v = co_await rx.recv();
                              co_return !v && v.error() == runtime::oneshot::RecvError::Closed;
                            }));
    std::this_thread::sleep_for(5ms);
    { auto dropped = std::move(tx); }
    EXPECT_TRUE(rt->block_on(h.join()).value());
  }
  {
    auto [tx, rx] = runtime::oneshot::channel<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto dropped = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    // A send that fails hands the value back as its error, so the caller doesn't lose it.
    auto back = tx.send(3);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error(), 3);
  }
}

TEST(Mpsc, BoundedChannelAppliesBackPressureAndDrainsAfterSendersLeave) {
  auto rt = runtime_test::make_runtime();
  auto [tx, rx] = runtime::mpsc::channel<int>(2);
  std::atomic<int> sent{0};
  // The task holds its own copy of the sender. With the original dropped below, the channel closes
  // when the producer ends, which lets the receiving loop finish.
  auto producer =
      runtime::spawn(rt->executor(), runtime::co_lambda([tx = tx, &sent]() mutable -> asio::awaitable<void> {
                       for (int i = 0; i < 5; ++i) {
                         auto r = co_await tx.send(i);
                         if (!r) co_return;
                         ++sent;
                       }
                     }));
  { auto gone = std::move(tx); }
  // With room for 2, the sends of 0 and 1 complete and the send of 2 waits, so the count stops at
  // 2.
  ASSERT_TRUE(eventually([&] { return sent.load() == 2; }));
  // Leaves time for a third send to slip through if the limit did not hold.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sent.load(), 2) << "a full channel holds the sender";
  std::vector<int> got;
  rt->block_on(runtime::co_lambda([&]() -> asio::awaitable<void> {
    while (auto v = co_await rx.recv()) got.push_back(*v);
  }));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  rt->block_on(producer.join());
}

TEST(Mpsc, UnboundedSendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = runtime::mpsc::unbounded_channel<int>();
  auto tx2 = tx;
  // Nothing is receiving yet, so a send that waited for room could not get through all 1000.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(i));
  EXPECT_EQ(rx.try_recv(), 0);
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx2.is_closed());
  auto r = tx2.send(7);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), 7);
}

TEST(Broadcast, EveryReceiverSeesEachValueAndLaggardsAreTold) {
  auto rt = runtime_test::make_runtime();
  auto [tx, rx1] = runtime::broadcast::channel<int>(2);
  auto rx2 = tx.subscribe();
  // The result of send is the number of receivers, here rx1 and rx2.
  EXPECT_EQ(tx.send(1).value(), 2u);
  EXPECT_EQ(rt->block_on(rx1.recv()).value(), 1);
  EXPECT_EQ(rt->block_on(rx2.recv()).value(), 1);
  // The channel keeps 2 values, so of 2, 3, 4 and 5 only 4 and 5 remain. rx1 is told it missed 2,
  // then reads on from 4.
  for (int i = 2; i <= 5; ++i) tx.send(i);
  auto lag = rt->block_on(rx1.recv());
  ASSERT_FALSE(lag);
  EXPECT_EQ(lag.error().kind, runtime::broadcast::RecvError::Kind::Lagged);
  EXPECT_EQ(lag.error().missed, 2u);
  EXPECT_EQ(display(lag.error()), "channel lagged by 2");
  EXPECT_EQ(rt->block_on(rx1.recv()).value(), 4);
  EXPECT_EQ(rt->block_on(rx1.recv()).value(), 5);
  EXPECT_FALSE(rx1.try_recv().has_value());
}

TEST(Watch, CountsVersionsAndWakesOnChange) {
  auto rt = runtime_test::make_runtime();
  auto [tx, rx] = runtime::watch::channel<std::string>("idle");
  EXPECT_EQ(tx.version(), 0u);
  EXPECT_FALSE(rx.has_changed());
  auto h = runtime::spawn(rt->executor(), runtime::co_lambda([rx = rx]() mutable -> asio::awaitable<std::string> {
                            auto r = co_await rx.changed();
                            if (!r) co_return "closed";
                            co_return rx.borrow_and_update();
                          }));
  std::this_thread::sleep_for(5ms);
  // The task may wake between the two sends or after both, so either value is accepted below.
  tx.send_replace("running");
  tx.send_replace("stopped");
  auto seen = rt->block_on(h.join()).value();
  EXPECT_TRUE(seen == "running" || seen == "stopped");
  EXPECT_EQ(tx.version(), 2u);
  // The task updated its own copy of the receiver; this one still has the change to see.
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), "stopped");
  EXPECT_FALSE(rx.has_changed());
}

}  // namespace
