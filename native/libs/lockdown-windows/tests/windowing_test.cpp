// Window class registrations shared by owners of one process.
#include "lockdown_windows/windowing.hpp"

#include <gtest/gtest.h>

#include "platform/backends.hpp"
#include "platform/sim/test_machine.hpp"

namespace {

using namespace lockdown_windows::windowing;

class WindowClasses : public ::testing::Test {
 protected:
  std::size_t calls(const std::string& operation) {
    std::size_t n = 0;
    for (const auto& call : tm.calls("windows")) n += call.operation == operation;
    return n;
  }
  // Whether the machine still knows the class: a window of it can be made.
  bool class_registered(const char16_t* name) {
    auto window = platform::window_messages()->create_window_ex(0, name, u"", 0, 0, 0, 0, 0, platform::kHwndMessage, {},
                                                                {}, nullptr);
    if (window) destroy_window(*window);
    return window.has_value();
  }

  platform::sim::TestMachine tm;
};

TEST_F(WindowClasses, TheClassStaysUntilItsLastOwnerGoes) {
  auto first = register_window_class(u"Shared").value();
  {
    // Another owner of the name, however it is cased: no second registration.
    auto second = register_window_class(u"SHARED").value();
    EXPECT_EQ(calls("RegisterClassExW"), 1u);
  }
  EXPECT_EQ(calls("UnregisterClassW"), 0u);
  EXPECT_TRUE(class_registered(u"Shared"));

  { auto gone = std::move(first); }
  EXPECT_EQ(calls("UnregisterClassW"), 1u);
  EXPECT_FALSE(class_registered(u"Shared"));

  // A later owner registers it again.
  auto again = register_window_class(u"Shared").value();
  EXPECT_EQ(calls("RegisterClassExW"), 2u);
  EXPECT_TRUE(class_registered(u"Shared"));
}

TEST_F(WindowClasses, TwoWindowsOfOneClassEndInEitherOrder) {
  auto first = create_message_only_window(u"TwoWindows").value();
  {
    auto second = create_message_only_window(u"TwoWindows").value();
    EXPECT_NE(first.window().value, second.window().value);
  }
  EXPECT_EQ(calls("UnregisterClassW"), 0u);
  EXPECT_TRUE(class_registered(u"TwoWindows"));
}

TEST_F(WindowClasses, AFailedRegistrationOwnsNothing) {
  tm.fail_next("windows", "RegisterClassExW", 8);
  EXPECT_FALSE(register_window_class(u"Failing"));
  auto registered = register_window_class(u"Failing").value();
  EXPECT_EQ(calls("RegisterClassExW"), 2u);
  EXPECT_TRUE(class_registered(u"Failing"));
}

}  // namespace
