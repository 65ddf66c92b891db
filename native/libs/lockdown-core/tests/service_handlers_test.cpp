// The service handlers on the simulated machine's services: the checks,
// start and stop with their undo, and the failures of each step.
#include "handler_fixture.hpp"
#include "platform/sim/services_admin.hpp"

namespace lockdown_core::testing {
namespace {

namespace admin = platform::sim::admin;
using S = std::string;

// Gives the tests one service in each of four states, named after that state, so a table row can
// choose its starting point by name.
class ServiceHandlersTest : public HandlerTest {
 protected:
  void SetUp() override {
    // SERVICE_STOPPED 1, START_PENDING 2, STOP_PENDING 3, RUNNING 4.
    put("Stopped", 1);
    put("Running", 4);
    put("Starting", 2);
    put("Stopping", 3);
  }
  void put(const std::string& name, platform::Dword state) {
    // A fatal assertion in a helper leaves only the helper, so SetUp would go on to the next
    // service. The failure is still recorded, and gtest then skips the test body.
    ASSERT_TRUE(admin::put_service(tm.machine(), {.name = name, .display_name = name, .state = state}));
  }
  platform::Dword state_of(const std::string& name) {
    const auto all = admin::services(tm.machine()).value();
    for (const auto& s : all)
      if (s.name == name) return s.state;
    // Zero stands for no such service. The service states start at 1, so it cannot be mistaken for
    // one.
    return 0;
  }
};

TEST_F(ServiceHandlersTest, ChecksAnswerAsTheServicesAre) {
  struct Case {
    std::int64_t definition;
    std::vector<ParamValue> values;
    std::string error;
  };
  // Definition 18 takes a name and whether it should exist, definition 20 a name and a status.
  // Status names match without regard to case, as "running" does, but "Start Pending" with a space
  // is refused below.
  const std::vector<Case> cases = {
      {18, {S("Running"), true}, ""},
      {18, {S("Nope"), false}, ""},
      {18, {S("Nope"), true}, "Operation failed: Service Nope expected to exist, but it does not"},
      {18, {S("Running"), false}, "Operation failed: Service Running expected to not exist, but it does"},
      {20, {S("Running"), S("running")}, ""},
      {20,
       {S("Starting"), S("Running")},
       "Operation failed: Service 'Starting' does not have the expected status 'Running'"},
      {20, {S("Starting"), S("startpending")}, ""},
      {20, {S("Nope"), S("Running")}, "Windows error: Failed to open service: IO error in winapi call"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(error_text(run(*handler(c.definition), op(c.definition, c.values))), c.error) << i;
  }
  // A status that is no state name is refused before any service call.
  ASSERT_TRUE(tm->clear_journal());
  auto ran = run(*handler(20), op(20, {S("Running"), S("Start Pending")}));
  EXPECT_EQ(error_text(ran),
            "Operation failed: Failed to parse 'Start Pending' as a valid service status: Invalid status");
  EXPECT_TRUE(tm.calls("services").empty());
}

TEST_F(ServiceHandlersTest, AServiceThatCannotBeOpenedIsNoAnswerOfTheExistenceCheck) {
  // Both expectations are tried because false is the risky one: if a failed open were taken for a
  // missing service, that check would succeed.
  for (bool exists : {true, false}) {
    tm.fail_next("services", "OpenServiceW", platform::kErrorAccessDenied);
    auto ran = run(*handler(18), op(18, {S("Running"), exists}));
    EXPECT_EQ(error_text(ran),
              "Operation failed: Failed to check whether service Running exists: Failed to open service: IO error in "
              "winapi call: Access is denied. (0x80070005)");
  }
}

TEST_F(ServiceHandlersTest, StartAndStopRollBackIntoEachOther) {
  struct Case {
    std::int64_t definition;  // 19 starter, 21 stopper
    std::string service;
    std::optional<std::string> undo;  // the rollback's definition name
    platform::Dword after_run;
    std::string error;
  };
  // The rows share one machine and their order matters. The second row starts Stopped and its undo
  // stops it again, which the later stopper row relies on when it expects no undo and state 1.
  const std::vector<Case> cases = {
      {19, "Running", std::nullopt, 4, ""},
      {19, "Stopped", "ServiceStopper", 4, ""},
      // A pending state is sent the control all the same; the machine refuses it.
      {19, "Starting", "ServiceStopper", 2,
       "Operation failed: Failed to start service: Failed to start service: IO error in winapi call"},
      {21, "Stopped", std::nullopt, 1, ""},
      {21, "Running", "ServiceStarter", 1, ""},
      {21, "Stopping", std::nullopt, 3,
       "Operation failed: Failed to stop service: Failed to stop service: IO error in winapi call"},
  };
  std::int64_t id = 0;
  for (const auto& c : cases) {
    auto h = handler(c.definition);
    auto operation = op(c.definition, {c.service}, ++id);
    // Must come before the run, as the choice of undo depends on the state found. Starting a
    // service that already runs yields none, so a later rollback does not stop a service that this
    // operation never started.
    auto undo = rollback(*h, operation);
    ASSERT_TRUE(undo) << c.service;
    ASSERT_EQ(undo->has_value(), c.undo.has_value()) << c.service;
    EXPECT_EQ(error_text(run(*h, operation)), c.error) << c.service;
    EXPECT_EQ(state_of(c.service), c.after_run) << c.service;
    // A row without an undo ends here, and so does one whose run failed. Starting has an undo, but
    // its service never left state 2, so there is no change to reverse.
    if (!*undo || !c.error.empty()) continue;
    EXPECT_EQ((*undo)->definition_name, *c.undo);
    EXPECT_EQ((*undo)->id, -id);
    // The undo names its own handler: one built by the starter (19) is run by the stopper (21),
    // and the other way round.
    ASSERT_TRUE(run(*handler((*undo)->definition_id), **undo)) << c.service;
    EXPECT_NE(state_of(c.service), c.after_run) << c.service;
  }
}

TEST_F(ServiceHandlersTest, RollbackFailures) {
  auto undo = rollback(*handler(19), op(19, {S("Nope")}));
  EXPECT_EQ(error_text(undo),
            "Operation failed: Failed to get service status: Failed to open service: IO error in winapi call");
  // The starter finds its counterpart by name while building the undo. With the entry gone a
  // stopped service fails, but a running one still succeeds, because no undo is needed and the
  // name is not looked up.
  by_name.erase("ServiceStopper");
  undo = rollback(*handler(19), op(19, {S("Stopped")}));
  EXPECT_EQ(error_text(undo), "Operation definition not found by name: ServiceStopper");
  undo = rollback(*handler(19), op(19, {S("Running")}));
  ASSERT_TRUE(undo);
  EXPECT_FALSE(*undo);
}

TEST_F(ServiceHandlersTest, AStartWhoseNoticeFailsKeepsItsUndo) {
  notices.deliver = false;
  auto ran = run(*handler(19), op(19, {S("Stopped")}));
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error()->is<LockdownCoreError::IpcError>());
  EXPECT_TRUE(ran.error().contains<MachineChanged>());
  // The service runs although the operation reported an error, so dropping the undo on that error
  // would leave it running.
  EXPECT_EQ(state_of("Stopped"), 4u);
  // The default stop with an unreachable or a refusing pipe.
  EXPECT_TRUE(stop(*handler(19), op(19, {S("Stopped")})).error()->is<LockdownCoreError::IpcError>());
  notices.deliver = true;
  notices.answer = lockdown_ipc::IpcResponse::Error("no");
  // A refused stop notice is reported as an operation failure, while an undeliverable one stays an
  // IpcError.
  EXPECT_EQ(error_text(stop(*handler(19), op(19, {S("Stopped")}))), "Operation failed: no");
}

}  // namespace
}  // namespace lockdown_core::testing
