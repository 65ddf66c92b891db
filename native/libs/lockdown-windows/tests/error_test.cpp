/*
 * Checks that WindowsError values turn into exact texts, and that those texts survive when the
 * errors travel inside a base::Report. One table pairs an instance of each variant with its
 * display text, and also ties the variant's position to its numeric kind. The other tests cover
 * payloads with special characters, the debug form, equality and the chain of contexts in a
 * report. The expected strings are compared in full, so a changed word or capital letter in an
 * error text fails here.
 */
#include "lockdown_windows/error.hpp"

#include <gtest/gtest.h>

#include "base/report.hpp"

namespace {

using lockdown_windows::WindowsError;

// The table is ordered like the Kind enumeration. A new variant needs a row at the matching
// position, and a moved one needs its row moved too.
TEST(WindowsError, EveryVariantRendersItsText) {
  struct Case {
    // Variants with a payload get a short sample, mostly "e", so the fixed part of the text stands
    // out. Variants without one are built with no argument.
    WindowsError error;
    const char* text;
  } cases[] = {
      {WindowsError::Registry(), "registry operation failed"},
      {WindowsError::InvalidHKey("HKLM"), "Conversion error: 'HKLM' is not a valid HKEY."},
      {WindowsError::OpenKeyError("e"), "Failed to open registry key: e"},
      {WindowsError::QueryValueError("e"), "Failed to query registry value: e"},
      {WindowsError::DeleteValueError("e"), "Failed to delete registry value: e"},
      {WindowsError::DeleteKeyError("e"), "Failed to delete registry key: e"},
      {WindowsError::CreateKeyError("e"), "Failed to create registry key: e"},
      {WindowsError::SetValueError("e"), "Failed to set registry value: e"},
      {WindowsError::GetEnvError("e"), "Failed to get environment variable: e"},
      {WindowsError::NoValueName(), "No value name"},
      {WindowsError::InvalidValueType(), "Invalid value type"},
      {WindowsError::InvalidValueData(), "Invalid value data"},
      {WindowsError::OpenServiceManagerError("e"), "Failed to open service manager: e"},
      {WindowsError::OpenServiceError("e"), "Failed to open service: e"},
      {WindowsError::QueryServiceStatusError("e"), "Failed to query service status: e"},
      {WindowsError::StartServiceError("e"), "Failed to start service: e"},
      {WindowsError::StopServiceError("e"), "Failed to stop service: e"},
      {WindowsError::OpenProcessFailed("e"), "Failed to open process: e"},
      {WindowsError::SystemDirectoriesNotFound("e"), "Cannot find system directories: e"},
      {WindowsError::CodeSignVerificationFailed("e"), "Failed to verify code sign: e"},
      {WindowsError::CodeSignVerificationCreationFailed("e"), "Failed to create code sign verifier: e"},
      {WindowsError::ProcessStartFailed("e"), "Failed to start process: e"},
      {WindowsError::ProcessTerminateFailed("e"), "Failed to terminate process: e"},
      {WindowsError::ProcessCheckFailed("e"), "Failed to check process: e"},
      {WindowsError::ProcessesTerminateFailed("e"), "Failed to terminate processes: e"},
      {WindowsError::SystemProcessTerminationAttempt("e"), "An attempt to terminate a system process: e"},
      {WindowsError::CloseHandleFailed("e"), "Failed to close process handle: e"},
      {WindowsError::ResetCoreGraphicsFailed("e"), "failed to reset CoreGraphics: e"},
      {WindowsError::CreateToolhelp32SnapshotFailed("e"), "Failed to create toolhelp snapshot, with error: e"},
      {WindowsError::EventTapCreation(), "Failed to create event tap"},
      {WindowsError::RunLoopSourceCreation(), "Failed to create runloop source"},
      {WindowsError::KeyNotFound("F13"), "Failed to find key F13 in EVENT_KEYS_MAP"},
      {WindowsError::KeycodeEmpty("ctrl+"), "There is no keycode in hotkey ctrl+"},
      {WindowsError::HotkeyBlockerStopSignalFailed(), "Failed to send hotkey blocker stop signal"},
      {WindowsError::ProcessHandleWithoutExe(), "Process handle doesn't have an executable path"},
      {WindowsError::ComInitializationFailed("e"), "COM initialization failed: e"},
      {WindowsError::ComOperationFailed("e"), "COM operation failed: e"},
      {WindowsError::UpdateOperationFailed("e"), "Windows update operation failed: e"},
      {WindowsError::SerialCheckError("ABC123", false), "Serial ABC123 doesn't match the expectation false"},
      {WindowsError::UserTokenError("e"), "user token operation failed: e"},
      {WindowsError::EnvironmentBlockError("e"), "environment block operation failed: e"},
      {WindowsError::WmiError("Not found"), "windows management instrumentation operation failed: Not found"},
      {WindowsError::PowerManagementError("e"), "power management operation failed: e"},
      {WindowsError::WindowError("e"), "window operation failed: e"},
      {WindowsError::RequiresAdmin(),
       "operation requires the calling process to be running with administrative privileges"},
  };
  // Stops the test if the number of rows and the declared number of variants differ, so a variant
  // cannot be added without a text being checked for it. ASSERT ends the test at once, because
  // with a missing row the position check below would compare shifted entries.
  ASSERT_EQ(std::size(cases), static_cast<std::size_t>(lockdown_windows::kWindowsErrorVariants));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Kinds count from zero in table order: Registry is 0, InvalidHKey is 1, OpenKeyError is 2.
    EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind()), i);  // variants keep their order
    EXPECT_EQ(display(cases[i].error), cases[i].text);
  }
}

TEST(WindowsError, PayloadsAreInsertedUnchangedAndDebugFormsNameTheVariant) {
  // Braces in a payload are not taken as a format placeholder, and quotes are not escaped in the
  // display form.
  EXPECT_EQ(display(WindowsError::OpenKeyError("a {} b \"q\"")), "Failed to open registry key: a {} b \"q\"");
  // The boolean is written as a word. The table covers false, this line covers true.
  EXPECT_EQ(display(WindowsError::SerialCheckError("X", true)), "Serial X doesn't match the expectation true");
  // The debug form is the variant's name with its payload in parentheses: strings are quoted,
  // booleans are not, and a variant without payload has no parentheses.
  EXPECT_EQ(debug_text(WindowsError::OpenKeyError("msg")), "OpenKeyError(\"msg\")");
  EXPECT_EQ(debug_text(WindowsError::RequiresAdmin()), "RequiresAdmin");
  EXPECT_EQ(debug_text(WindowsError::SerialCheckError("S", false)), "SerialCheckError(\"S\", false)");
  // Equality looks at the payload of separately built values, and the kind counts too: the same
  // "x" under another variant is unequal.
  EXPECT_EQ(WindowsError::WmiError("x"), WindowsError::WmiError("x"));
  EXPECT_NE(WindowsError::WmiError("x"), WindowsError::ComOperationFailed("x"));
}

TEST(WindowsError, ReportTextsUseTheNewestContext) {
  // Builds a report with two contexts, "inner" below and "outer" on top, and an attachment between
  // them.
  auto report = base::Report(WindowsError::ComOperationFailed("inner"))
                    .attach("detail")
                    .change_context(WindowsError::UpdateOperationFailed("outer"));
  // The plain text is the newest context alone.
  EXPECT_EQ(report.plain_text(), "Windows update operation failed: outer");
  // The alternate text joins the contexts with ": ", newest first. The attachment "detail" appears
  // in neither form.
  EXPECT_EQ(report.alternate_text(), "Windows update operation failed: outer: COM operation failed: inner");
}

}  // namespace
