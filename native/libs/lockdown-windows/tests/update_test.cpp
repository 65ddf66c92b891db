// Windows Update control on the simulated machine: pause, resume, the pause
// state, and each failure with its text.
#include "lockdown_windows/update.hpp"

#include <gtest/gtest.h>

#include "lockdown_windows/com.hpp"
#include "logging/capture.hpp"
#include "platform/sim/test_machine.hpp"
#include "platform/sim/windows_update_admin.hpp"

namespace {

using namespace lockdown_windows::update;
using lockdown_windows::WindowsError;
namespace admin = platform::sim::admin;

class UpdateTest : public ::testing::Test {
 protected:
  // The update functions run on the test's own thread, so COM must be ready there before the first
  // call.
  void SetUp() override { lockdown_windows::com::init_com(false); }
  platform::sim::TestMachine tm;
};

// The state is read both through the library and straight from the machine, so a wrong reader
// cannot hide a wrong writer.
TEST_F(UpdateTest, PauseResumeAndThePauseState) {
  EXPECT_FALSE(*updates_paused());
  ASSERT_TRUE(pause_updates());
  EXPECT_TRUE(*admin::updates_paused(tm.machine()));
  EXPECT_TRUE(*updates_paused());
  ASSERT_TRUE(pause_updates());  // pausing paused updates is no failure
  ASSERT_TRUE(resume_updates());
  EXPECT_FALSE(*admin::updates_paused(tm.machine()));
  // Each call made its own object and released it.
  int created = 0, released = 0;
  for (const auto& op : tm.operations("windows_update")) {
    // Each comparison adds 0 or 1. Five library calls were made above: two reads of the state, two
    // pauses and one resume. The admin reads create no object and do not count.
    created += op == "CoCreateInstance";
    released += op == "IUnknown::Release";
  }
  EXPECT_EQ(created, 5);
  EXPECT_EQ(released, 5);
  EXPECT_EQ(tm->open_handles(), 0u);
}

TEST_F(UpdateTest, FailuresGiveTheirTexts) {
  using Call = base::Result<void, WindowsError> (*)();
  struct Case {
    const char* operation;
    // A plain function pointer fits pause_updates and resume_updates directly. updates_paused
    // returns a bool, so a lambda without captures wraps it, drops the value and passes on only
    // the error.
    Call call;
    const char* text;
  } cases[] = {
      {"CoCreateInstance", pause_updates, "Failed to create AutomaticUpdates instance: "},
      {"CoCreateInstance", resume_updates, "Failed to create AutomaticUpdates instance: "},
      {"IAutomaticUpdates::Pause", pause_updates, "Failed to pause updates: "},
      {"IAutomaticUpdates::Resume", resume_updates, "Failed to resume updates: "},
      {"AutomaticUpdatesPaused",
       []() -> base::Result<void, WindowsError> {
         auto paused = updates_paused();
         if (!paused) return std::unexpected(paused.error());
         return {};
       },
       "Failed to read the update pause state: "},
  };
  for (const auto& c : cases) {
    // The fault is given as a Win32 error, yet the text must end in its HRESULT form, 0x80070005.
    tm.fail_next("windows_update", c.operation, platform::kErrorAccessDenied);
    auto r = c.call();
    ASSERT_FALSE(r) << c.operation;
    EXPECT_EQ(r.error().current().kind(), WindowsError::Kind::UpdateOperationFailed);
    auto text = r.error().plain_text();
    EXPECT_TRUE(text.starts_with(std::string("Windows update operation failed: ") + c.text)) << text;
    EXPECT_TRUE(text.ends_with("(0x80070005)")) << text;
  }
  // A failed creation never reaches Pause.
  tm.fail_next("windows_update", "CoCreateInstance", platform::kErrorAccessDenied);
  // The rows above left their calls in the journal. Clearing it leaves only this pause attempt,
  // while the fault set just before remains armed.
  ASSERT_TRUE(tm->clear_journal());
  EXPECT_FALSE(pause_updates());
  EXPECT_EQ(tm.operations("windows_update"), (std::vector<std::string>{"CoCreateInstance"}));
  EXPECT_FALSE(*admin::updates_paused(tm.machine()));

  // A refused release is logged by the object's owner; the pause stands.
  logging::LogCapture cap;
  // The release comes after the pause has taken effect, so its failure is logged and does not
  // change the returned success.
  tm.fail_next("windows_update", "IUnknown::Release", platform::kErrorAccessDenied);
  ASSERT_TRUE(pause_updates());
  EXPECT_TRUE(*admin::updates_paused(tm.machine()));
  auto events = cap->find("winapi call failed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("err"), "Access is denied. (0x80070005)");
}

}  // namespace
