// The verification thread: answers in request order, its cache of verdicts,
// check errors that do not end it, and its ends.
#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "handlers/windows/verification_thread.hpp"
#include "logging/capture.hpp"
#include "runtime/time.hpp"

namespace lockdown_core::testing {
namespace {

using namespace handlers::windows;
using lockdown_windows::WindowsError;
using namespace std::chrono_literals;

// A check that counts its calls and answers by path.
struct CountingCheck {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  SignatureCheck check() const {
    return [calls = calls](std::uint32_t, std::optional<std::u16string> path,
                           const lockdown_windows::wmi::WmiConnection*) -> signing::CheckResult {
      ++*calls;
      if (!path) return signing::CheckOutcome(signing::SignatureVerdict::Inaccessible());
      if (*path == u"C:\\Apps\\broken.exe") return std::unexpected(WindowsError::CodeSignVerificationFailed("x"));
      return signing::CheckOutcome(signing::SignatureVerdict::NotSigned(*path));
    };
  }
};

class VerificationThreadTest : public ::testing::Test {
 protected:
  logging::LogCapture cap;
  std::unique_ptr<runtime::Runtime> rt = make_runtime(2);
  CountingCheck counting;
  std::optional<VerificationChannels> channels{spawn_verification_thread(counting.check())};

  ~VerificationThreadTest() override {
    channels.reset();
    EXPECT_TRUE(eventually([&] { return cap->contains("process verification thread shutting down"); }));
    rt->shutdown();
  }
  void request(std::uint32_t pid, std::uint64_t st, std::optional<std::u16string> path) {
    ASSERT_TRUE(channels->requests->send({pid, st, std::move(path)}));
  }
  std::optional<VerificationResult> next() {
    auto got = rt->block_on(runtime::timeout(5s, channels->results.recv()));
    EXPECT_TRUE(got) << "no result in time";
    return got ? std::move(*got) : std::nullopt;
  }
};

TEST_F(VerificationThreadTest, TheCacheAnswersTheSameProcessAndFileOnce) {
  request(10, 1, u"C:\\Apps\\tool.exe");
  request(10, 1, u"C:/Apps/tool.exe");  // the same path, other separators
  request(10, 1, u"C:\\apps\\tool.exe");  // another letter case: another file
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(next());
  EXPECT_EQ(*counting.calls, 2);
  EXPECT_EQ(cap->find("cache hit").size(), 1u);

  // A reused pid (another start time) and a request without a path are
  // checked again; the one without a path is never cached and drops the entry.
  request(10, 2, u"C:\\apps\\tool.exe");
  request(10, 2, std::nullopt);
  request(10, 2, u"C:\\apps\\tool.exe");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(next());
  EXPECT_EQ(*counting.calls, 5);
  EXPECT_EQ(cap->find("cache hit").size(), 1u);
}

TEST_F(VerificationThreadTest, ACheckErrorIsAnsweredAndTheThreadGoesOn) {
  request(20, 1, u"C:\\Apps\\broken.exe");
  request(20, 1, u"C:\\Apps\\broken.exe");  // an error is not cached
  request(21, 1, u"C:\\Apps\\tool.exe");
  auto first = next();
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->outcome);
  EXPECT_EQ(first->outcome.error().kind(), WindowsError::Kind::CodeSignVerificationFailed);
  EXPECT_EQ(first->path, u"C:\\Apps\\broken.exe");
  ASSERT_TRUE(next());
  auto third = next();
  ASSERT_TRUE(third && third->outcome);
  EXPECT_EQ(third->pid, 21u);
  EXPECT_EQ(*counting.calls, 3);
  EXPECT_EQ(cap->find("process verification returned error").size(), 2u);
}

TEST_F(VerificationThreadTest, AGoneMonitorEndsTheThreadAfterAFullChannel) {
  for (std::uint32_t pid = 1; pid <= kVerificationResultCapacity + 1; ++pid) request(pid, 1, u"C:\\Apps\\tool.exe");
  // 64 answers wait; the thread waits with the 65th.
  EXPECT_TRUE(eventually([&] { return *counting.calls == static_cast<int>(kVerificationResultCapacity) + 1; }));
  channels->results.close();  // as when the monitor drops it
  EXPECT_TRUE(eventually([&] { return cap->contains("verification result channel was closed"); }));
}

}  // namespace
}  // namespace lockdown_core::testing
