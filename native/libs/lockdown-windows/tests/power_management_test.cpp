// Power requests and the power buttons' actions on the simulated machine.
#include "lockdown_windows/power_management.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "platform/sim/power_admin.hpp"
#include "platform/sim/test_machine.hpp"

namespace {

using namespace lockdown_windows::power_management;
namespace admin = platform::sim::admin;

constexpr char16_t kReason[] = u"exam in progress";
// The scheme the fixture reads and writes directly. The functions under test take no scheme and
// use the active one, so these tests depend on this being the machine's active scheme.
constexpr Guid kBalanced = platform::guid("381b4222-f694-41f0-9685-ff5bb260df2e");

// Checks requests from the machine's side, through its counts and its journal, as well as through
// the request's own flag.
class PowerRequests : public ::testing::Test {
 protected:
  // Maps a request kind to the number of requests in force. A kind with none is absent, so the
  // released state is an empty map and not a zero entry.
  std::map<platform::Dword, std::int64_t> counts() { return admin::power_request_counts(tm.machine()).value(); }
  // Searches the journal of every subsystem, because CloseHandle has to be found as well as the
  // power calls.
  std::size_t calls(const std::string& operation) {
    std::size_t n = 0;
    for (const auto& op : tm.operations()) n += op == operation;
    return n;
  }
  platform::sim::TestMachine tm;
};

TEST_F(PowerRequests, SettingTwiceSetsOnceAndOneClearReleases) {
  auto request = create_power_request(platform::kPowerRequestSystemRequired, kReason).value();
  EXPECT_FALSE(request.is_set());
  logging::LogCapture log;
  ASSERT_TRUE(set_power_request(request));
  // The second call succeeds but stops at the flag with a warning. If it reached the platform, the
  // count for kind 1 would rise to 2 and the single clear below would leave the machine held
  // awake.
  ASSERT_TRUE(set_power_request(request));
  EXPECT_EQ(calls("PowerSetRequest"), 1u);
  auto warnings = log->find("attempting to set power request that's already been set");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("self"),
            fmt::format("PowerRequest {{ handle: 0x{:x}, kind: 1, is_set: true }}", request.handle().value));
  EXPECT_EQ(counts(), (std::map<platform::Dword, std::int64_t>{{1, 1}}));
  ASSERT_TRUE(clear_power_request(request));
  EXPECT_FALSE(request.is_set());
  EXPECT_EQ(counts(), (std::map<platform::Dword, std::int64_t>{}));
}

TEST_F(PowerRequests, ClearingAnUnsetRequestCallsNothing) {
  auto request = create_power_request(platform::kPowerRequestDisplayRequired, kReason).value();
  // Clearing what is not set is a success, so callers may clear without checking first.
  ASSERT_TRUE(clear_power_request(request));
  EXPECT_EQ(calls("PowerClearRequest"), 0u);
}

TEST_F(PowerRequests, DestroyingASetRequestClearsItThenClosesItsHandle) {
  {
    auto display = create_power_request(platform::kPowerRequestDisplayRequired, kReason).value();
    auto system = create_power_request(platform::kPowerRequestSystemRequired, kReason).value();
    ASSERT_TRUE(set_power_request(display));
    ASSERT_TRUE(set_power_request(system));
    // The display request is kind 0 and the system request is kind 1; they are counted separately.
    EXPECT_EQ(counts(), (std::map<platform::Dword, std::int64_t>{{0, 1}, {1, 1}}));
    auto moved = std::move(system);  // the moved-from request releases nothing
  }
  EXPECT_EQ(counts(), (std::map<platform::Dword, std::int64_t>{}));
  auto ops = tm.operations("power");
  // Three objects are destroyed at the end of the block but there are only two handles, so two
  // clears and two closes are expected. A third of either would mean that the moved-from request
  // still acted as an owner.
  EXPECT_EQ(calls("PowerClearRequest"), 2u);
  EXPECT_EQ(calls("CloseHandle"), 2u);
  EXPECT_EQ(tm->open_handles(), 0u);
}

TEST_F(PowerRequests, DestroyingAnUnsetRequestOnlyClosesItsHandle) {
  { auto request = create_power_request(platform::kPowerRequestSystemRequired, kReason).value(); }
  EXPECT_EQ(calls("PowerClearRequest"), 0u);
  EXPECT_EQ(calls("CloseHandle"), 1u);
}

TEST_F(PowerRequests, FailuresArePowerManagementErrors) {
  // The failure is injected for one call, so the creation further down succeeds.
  tm.fail_next("power", "PowerCreateRequest", 8);
  auto failed = create_power_request(platform::kPowerRequestSystemRequired, kReason);
  ASSERT_FALSE(failed);
  EXPECT_EQ(display(failed.error()),
            "power management operation failed: Not enough memory resources are available to process this command. "
            "(0x80070008)");
  auto request = create_power_request(platform::kPowerRequestSystemRequired, kReason).value();
  tm.fail_next("power", "PowerSetRequest", 5);
  EXPECT_FALSE(set_power_request(request));
  // The flag follows what the platform accepted. Had the failed set turned it on, the retry on the
  // next line would be taken for a repeat and skipped.
  EXPECT_FALSE(request.is_set());
  ASSERT_TRUE(set_power_request(request));
  tm.fail_next("power", "PowerClearRequest", 5);
  EXPECT_FALSE(clear_power_request(request));
  // After a failed clear the request still counts as set, which is what makes the destructor try
  // the clear again.
  EXPECT_TRUE(request.is_set());
  // Destroying it now: the clear fails again, is logged, and the handle still
  // closes, which ends the request.
  tm.fail_next("power", "PowerClearRequest", 5);
  logging::LogCapture log;
  { auto gone = std::move(request); }
  EXPECT_EQ(log->find("failed to clear power request").size(), 1u);
  // No clear ever succeeded here, so the empty map comes from closing the handle.
  EXPECT_EQ(counts(), (std::map<platform::Dword, std::int64_t>{}));
}

class PowerButtons : public ::testing::Test {
 protected:
  // The first `value()` is for the admin call, the second for the setting being present; either
  // one throws and fails the test when it is missing.
  admin::PowerValueIndexes stored(const Guid& setting) {
    return admin::power_setting(tm.machine(), kBalanced, kSystemButtonSubgroup, setting).value().value();
  }
  // The assertions return from this helper only, so a failed store is recorded but the calling
  // test runs on.
  void store(const PowerButtonActions& a) {
    ASSERT_TRUE(admin::set_power_setting(tm.machine(), kBalanced, kSystemButtonSubgroup, kLidSwitchAction,
                                         {a.lid_ac, a.lid_dc}));
    ASSERT_TRUE(admin::set_power_setting(tm.machine(), kBalanced, kSystemButtonSubgroup, kPowerButtonAction,
                                         {a.power_button_ac, a.power_button_dc}));
    ASSERT_TRUE(admin::set_power_setting(tm.machine(), kBalanced, kSystemButtonSubgroup, kSleepButtonAction,
                                         {a.sleep_button_ac, a.sleep_button_dc}));
  }
  // The order is lid, power button, sleep button, with AC before DC in each pair; the six-number
  // lists in the tests below use it too.
  PowerButtonActions stored_actions() {
    auto lid = stored(kLidSwitchAction), power = stored(kPowerButtonAction), sleep = stored(kSleepButtonAction);
    return {lid.ac, lid.dc, power.ac, power.dc, sleep.ac, sleep.dc};
  }
  platform::sim::TestMachine tm;
};

TEST_F(PowerButtons, ReadsTheSixActionsOfTheActiveScheme) {
  // The seeded scheme: the lid sleeps, the power button shuts down.
  EXPECT_EQ(read_button_actions().value(), (PowerButtonActions{1, 1, 3, 3, 1, 1}));
}

TEST_F(PowerButtons, DisableThenRestoreLeavesEveryActionAsItWas) {
  // AC and DC differ for each button, so a swapped pair would show up. The sleep button's DC value
  // is already 0, the disabled value, and has to come back as 0.
  const PowerButtonActions before{1, 2, 3, 4, 2, 0};
  store(before);
  auto saved = disable_button_actions();
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, before);
  EXPECT_EQ(stored_actions(), PowerButtonActions{});
  // Values written to a scheme take effect once it is made active again, so this call has to
  // follow the writes.
  EXPECT_EQ(tm.operations("power").back(), "PowerSetActiveScheme");

  // The settings belong to the machine: another opening sees them disabled.
  auto reopened = platform::sim::Machine::open(tm.dir());
  EXPECT_EQ(admin::power_setting(*reopened, kBalanced, kSystemButtonSubgroup, kPowerButtonAction).value(),
            (admin::PowerValueIndexes{0, 0}));

  ASSERT_TRUE(restore_button_actions(*saved));
  EXPECT_EQ(stored_actions(), before);
}

TEST_F(PowerButtons, WritesRefusedByPolicyCountAsWrittenWithOneWarningEach) {
  // A count of -1 makes the failure permanent, so neither an AC nor a DC write gets through in
  // this test.
  tm.fail_next("power", "PowerWriteACValueIndex", platform::kErrorAccessDisabledByPolicy, -1);
  tm.fail_next("power", "PowerWriteDCValueIndex", platform::kErrorAccessDisabledByPolicy, -1);
  logging::LogCapture log;
  auto saved = disable_button_actions();
  ASSERT_TRUE(saved);
  auto warnings = log->find("system policy prevents us from changing power settings");
  // Three settings with two indexes each give six refused writes. The call still succeeds and
  // returns the saved actions, although the stored values below have not changed.
  ASSERT_EQ(warnings.size(), 6u);
  EXPECT_EQ(warnings[0].field("setting"), platform::guid_text(kLidSwitchAction));
  EXPECT_EQ(warnings[0].field("value"), "0");
  EXPECT_EQ(stored_actions(), (PowerButtonActions{1, 1, 3, 3, 1, 1}));
}

TEST_F(PowerButtons, AMissingSettingFailsTheReadAndNothingIsWritten) {
  ASSERT_TRUE(admin::remove_power_setting(tm.machine(), kBalanced, kSystemButtonSubgroup, kSleepButtonAction));
  logging::LogCapture log;
  auto read = read_button_actions();
  ASSERT_FALSE(read);
  EXPECT_EQ(display(read.error()),
            "power management operation failed: The system cannot find the file specified. (0x80070002)");
  auto events = log->find("failed to read value index");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("setting"), platform::guid_text(kSleepButtonAction));
  // All six values are read before the first write. The sleep button is read last, so a version
  // that wrote as it read would already have changed the lid and the power button.
  EXPECT_FALSE(disable_button_actions());
  // "Write" matches both the AC and the DC operation.
  for (const auto& op : tm.operations("power")) EXPECT_EQ(op.find("Write"), std::string::npos) << op;
}

TEST_F(PowerButtons, AFailedWriteRestoresTheEarlierOnesAndTheSchemeIsNotApplied) {
  struct Case {
    const char* operation;
    // `after` matching calls go through first, then `count` of them fail.
    int count, after;              // the injected write failures
    PowerButtonActions left;       // what the machine holds afterwards
    std::size_t restore_failures;  // logged by the restore
  };
  // Writes go lid AC, lid DC, power AC, power DC, sleep AC, sleep DC. In the last case the lid's
  // DC write passes and the power button's DC write fails; the restore then begins, and its first
  // DC write, the lid's, takes the second failure. The lid's DC value therefore stays at the 0
  // already written, which gives {1, 0, 3, 3, 1, 1}.
  const Case cases[] = {
      // The power button's DC index fails; lid and power button AC go back.
      {"PowerWriteDCValueIndex", 1, 1, {1, 1, 3, 3, 1, 1}, 0},
      // The sleep button's AC index fails.
      {"PowerWriteACValueIndex", 1, 2, {1, 1, 3, 3, 1, 1}, 0},
      // The lid's DC index fails again while restoring: logged, the rest go back.
      {"PowerWriteDCValueIndex", 2, 1, {1, 0, 3, 3, 1, 1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.operation << " x" << c.count << " after " << c.after);
    // Puts the same starting values back, whatever the case before has left.
    store({1, 1, 3, 3, 1, 1});
    tm.fail_next("power", c.operation, 5, c.count, c.after);
    logging::LogCapture log;
    auto failed = disable_button_actions();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), lockdown_windows::WindowsError::Kind::PowerManagementError);
    // Failed writes made while restoring are logged here as well, so the total equals the injected
    // count: 2 in the last case.
    EXPECT_EQ(log->find("failed to write value index").size(), static_cast<std::size_t>(c.count));
    EXPECT_EQ(log->find("failed to restore power button action").size(), c.restore_failures);
    EXPECT_EQ(stored_actions(), c.left);
    // The journal runs across the cases, so a scheme applied in an earlier one would be caught
    // too.
    for (const auto& op : tm.operations("power")) EXPECT_NE(op, "PowerSetActiveScheme");
  }
}

TEST_F(PowerButtons, NoActiveSchemeIsAnError) {
  tm.fail_next("power", "PowerGetActiveScheme", 2);
  logging::LogCapture log;
  // The argument is all zeros, so a write would be visible. The stored values stay as seeded,
  // which shows that the scheme is looked up before anything is written.
  EXPECT_FALSE(restore_button_actions({}));
  EXPECT_EQ(log->find("failed to get active power scheme").size(), 1u);
  EXPECT_EQ(stored_actions(), (PowerButtonActions{1, 1, 3, 3, 1, 1}));
}

}  // namespace
