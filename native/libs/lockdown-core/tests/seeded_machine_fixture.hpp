// What the handler and monitor tests stand on: a fresh seeded simulated
// machine, the log at trace level, a runtime, a recorder of what handlers
// send to the notify pipe (installed for the test) and the built-in
// definitions.
#pragma once

#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "lockdown_core/model.hpp"
#include "logging/capture.hpp"
#include "notification_recorder.hpp"
#include "platform/sim/test_machine.hpp"

namespace lockdown_core::testing {

class SeededMachineTest : public ::testing::Test {
 protected:
  platform::sim::TestMachine tm;
  logging::LogCapture cap{logging::Level::Trace};
  std::unique_ptr<runtime::Runtime> rt = make_runtime(4);
  NotificationRecorder notices;
  handlers::ScopedNotificationSender installed{notices.sender()};
  DefinitionsById definitions = build_default_operation_definitions();
};

}  // namespace lockdown_core::testing
