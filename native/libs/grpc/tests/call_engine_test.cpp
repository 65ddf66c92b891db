// The calls' completion queue thread: a step that throws is failed alone and
// the thread goes on with the next one.
#include "call_engine.hpp"

#include <grpcpp/alarm.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include "logging/capture.hpp"
#include "runtime/task.hpp"

namespace {

using server_calls::detail::CallEngine;
using namespace std::chrono_literals;

// Carries the exception's text from the queue thread to the test through the promise. A promise
// can be set only once, so a second fail() would throw inside a noexcept function and end the
// process.
struct ThrowingStep final : CallEngine::Step {
  std::promise<std::string> failed;
  void proceed(bool) override { throw std::runtime_error("step broke"); }
  void fail(std::exception_ptr fault) noexcept override { failed.set_value(runtime::exception_text(fault)); }
};

// Ignores failure on purpose: if this step failed, the promise would stay unset and the test would
// stop at its timeout.
struct RecordingStep final : CallEngine::Step {
  std::promise<bool> proceeded;
  void proceed(bool ok) override { proceeded.set_value(ok); }
  void fail(std::exception_ptr) noexcept override {}
};

// The conversion to Step& comes before the one to void*, so the tag is the address of the Step
// base and not merely of the derived object.
void* tag_of(CallEngine::Step& step) { return &step; }

TEST(CallEngine, AStepThatThrowsIsFailedAndTheThreadGoesOn) {
  logging::LogCapture capture;
  ThrowingStep throwing;
  auto failed = throwing.failed.get_future();
  grpc::Alarm first;
  // An alarm due now puts the tag on the engine's queue without any network call.
  first.Set(&CallEngine::instance().queue(), std::chrono::system_clock::now(), tag_of(throwing));
  ASSERT_EQ(failed.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(failed.get(), "step broke");

  RecordingStep next;
  auto proceeded = next.proceeded.get_future();
  grpc::Alarm second;
  second.Set(&CallEngine::instance().queue(), std::chrono::system_clock::now(), tag_of(next));
  // The first step has already failed by now, so this result proves the thread outlived the
  // exception.
  ASSERT_EQ(proceeded.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(proceeded.get());
  const auto logged = capture->find("call step failed");
  // Exactly one entry: the throwing step was logged once and the second step not at all.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("err"), "step broke");
}

}  // namespace
