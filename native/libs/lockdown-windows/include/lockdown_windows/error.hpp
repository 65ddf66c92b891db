// WindowsError: the error of the Windows layer, shared by every facility.
// Variants keep their order and texts; a variant with a payload carries the
// display text of the failure beneath it.
#pragma once

#include <cstdint>
#include <string>

#include "base/must_use.hpp"

namespace lockdown_windows {

// X(variant, payload kind, display text); payload kinds: NONE, TEXT, SERIAL.
#define HV_WINDOWS_ERROR_VARIANTS(X)                                                            \
  X(Registry, NONE, "registry operation failed")                                                \
  X(InvalidHKey, TEXT, "Conversion error: '{}' is not a valid HKEY.")                           \
  X(OpenKeyError, TEXT, "Failed to open registry key: {}")                                      \
  X(QueryValueError, TEXT, "Failed to query registry value: {}")                                \
  X(DeleteValueError, TEXT, "Failed to delete registry value: {}")                              \
  X(DeleteKeyError, TEXT, "Failed to delete registry key: {}")                                  \
  X(CreateKeyError, TEXT, "Failed to create registry key: {}")                                  \
  X(SetValueError, TEXT, "Failed to set registry value: {}")                                    \
  X(GetEnvError, TEXT, "Failed to get environment variable: {}")                                \
  X(NoValueName, NONE, "No value name")                                                         \
  X(InvalidValueType, NONE, "Invalid value type")                                               \
  X(InvalidValueData, NONE, "Invalid value data")                                               \
  X(OpenServiceManagerError, TEXT, "Failed to open service manager: {}")                        \
  X(OpenServiceError, TEXT, "Failed to open service: {}")                                       \
  X(QueryServiceStatusError, TEXT, "Failed to query service status: {}")                        \
  X(StartServiceError, TEXT, "Failed to start service: {}")                                     \
  X(StopServiceError, TEXT, "Failed to stop service: {}")                                       \
  X(OpenProcessFailed, TEXT, "Failed to open process: {}")                                      \
  X(SystemDirectoriesNotFound, TEXT, "Cannot find system directories: {}")                      \
  X(CodeSignVerificationFailed, TEXT, "Failed to verify code sign: {}")                         \
  X(CodeSignVerificationCreationFailed, TEXT, "Failed to create code sign verifier: {}")        \
  X(ProcessStartFailed, TEXT, "Failed to start process: {}")                                    \
  X(ProcessTerminateFailed, TEXT, "Failed to terminate process: {}")                            \
  X(ProcessCheckFailed, TEXT, "Failed to check process: {}")                                    \
  X(ProcessesTerminateFailed, TEXT, "Failed to terminate processes: {}")                        \
  X(SystemProcessTerminationAttempt, TEXT, "An attempt to terminate a system process: {}")      \
  X(CloseHandleFailed, TEXT, "Failed to close process handle: {}")                              \
  X(ResetCoreGraphicsFailed, TEXT, "failed to reset CoreGraphics: {}")                          \
  X(CreateToolhelp32SnapshotFailed, TEXT, "Failed to create toolhelp snapshot, with error: {}") \
  X(EventTapCreation, NONE, "Failed to create event tap")                                       \
  X(RunLoopSourceCreation, NONE, "Failed to create runloop source")                             \
  X(KeyNotFound, TEXT, "Failed to find key {} in EVENT_KEYS_MAP")                               \
  X(KeycodeEmpty, TEXT, "There is no keycode in hotkey {}")                                     \
  X(HotkeyBlockerStopSignalFailed, NONE, "Failed to send hotkey blocker stop signal")           \
  X(ProcessHandleWithoutExe, NONE, "Process handle doesn't have an executable path")            \
  X(ComInitializationFailed, TEXT, "COM initialization failed: {}")                             \
  X(ComOperationFailed, TEXT, "COM operation failed: {}")                                       \
  X(UpdateOperationFailed, TEXT, "Windows update operation failed: {}")                         \
  X(SerialCheckError, SERIAL, "Serial {} doesn't match the expectation {}")                     \
  X(UserTokenError, TEXT, "user token operation failed: {}")                                    \
  X(EnvironmentBlockError, TEXT, "environment block operation failed: {}")                      \
  X(WmiError, TEXT, "windows management instrumentation operation failed: {}")                  \
  X(PowerManagementError, TEXT, "power management operation failed: {}")                        \
  X(WindowError, TEXT, "window operation failed: {}")                                           \
  X(RequiresAdmin, NONE, "operation requires the calling process to be running with administrative privileges")

// A failure as a small value: which variant it is, plus the payload that its text needs. The
// variant list above is the single source for both the enumerators and the factories, so a new row
// yields both without further edits here. Values are made through the factories alone, which ties
// each variant to the payload kind given in its row.
class WindowsError {
 public:
// Takes just the name from each row; the payload kind and the text are dropped.
#define HV_WINDOWS_ERROR_KIND(name, payload, text) name,
  // Numbered by position in the list: Registry is 0, InvalidHKey 1, and RequiresAdmin, the last,
  // 44. Inserting or moving a row therefore renumbers the variants after it. The enum is scoped,
  // so an enumerator and a factory can share a name, as Kind::OpenKeyError and OpenKeyError(text)
  // do.
  enum class Kind : std::uint8_t { HV_WINDOWS_ERROR_VARIANTS(HV_WINDOWS_ERROR_KIND) };
#undef HV_WINDOWS_ERROR_KIND

  // One constructor per variant, named after it: WindowsError::OpenKeyError(text).
#define HV_WINDOWS_ERROR_NONE(name) \
  static WindowsError name() { return WindowsError(Kind::name, {}, false); }
// The text is the failure beneath, already rendered by the caller. It is taken by value and moved
// on, so passing a temporary costs no copy.
#define HV_WINDOWS_ERROR_TEXT(name) \
  static WindowsError name(std::string text) { return WindowsError(Kind::name, std::move(text), false); }
// The only payload with two parts, for the two pairs of braces in its display text: the serial
// fills the text field and the expectation goes in the flag, which the other factories set to
// false.
#define HV_WINDOWS_ERROR_SERIAL(name)                             \
  static WindowsError name(std::string serial, bool expected) {   \
    return WindowsError(Kind::name, std::move(serial), expected); \
  }
// Pastes the payload kind onto the macro name to pick one of the three factories above. The row
// X(KeyNotFound, TEXT, ...) becomes HV_WINDOWS_ERROR_TEXT(KeyNotFound), which defines
// KeyNotFound(std::string). A kind without a macro of its own does not compile.
#define HV_WINDOWS_ERROR_FACTORY(name, payload, text) HV_WINDOWS_ERROR_##payload(name)
  // The helper macros have to stay defined up to this point, since they are expanded here and not
  // where they are written. They are undefined straight afterwards so that the names do not leak
  // into including files.
  HV_WINDOWS_ERROR_VARIANTS(HV_WINDOWS_ERROR_FACTORY)
#undef HV_WINDOWS_ERROR_FACTORY
#undef HV_WINDOWS_ERROR_NONE
#undef HV_WINDOWS_ERROR_TEXT
#undef HV_WINDOWS_ERROR_SERIAL

  Kind kind() const { return kind_; }
  // The text payload (the serial text of SerialCheckError); empty without one.
  const std::string& text() const { return text_; }
  // SerialCheckError's expected flag.
  bool expected() const { return expected_; }

  // Compares the variant, the text and the flag, so OpenKeyError("a") and OpenKeyError("b")
  // differ. To test for the variant alone, compare kind(). Two errors without a payload are equal
  // when their variants are, because their other fields hold the same defaults.
  friend bool operator==(const WindowsError&, const WindowsError&) = default;

 private:
  // Private, and the only constructor besides copy and move: there is no default error, and no
  // caller can pair a variant with a payload that its display text has no place for.
  WindowsError(Kind kind, std::string text, bool expected) : kind_(kind), text_(std::move(text)), expected_(expected) {}

  Kind kind_;
  // Empty for a NONE variant, but a TEXT variant can be given an empty text too, so emptiness does
  // not tell the two apart.
  std::string text_;
  // Means something for SerialCheckError alone; a false on another variant is filler.
  bool expected_;
};

// Written by hand, not derived from the list, so it must be changed along with the rows. The 45
// rows give the kinds 0 to 44, which makes this the exclusive upper bound for a loop over them.
inline constexpr int kWindowsErrorVariants = 45;

// The variant's display text with its payload in place of the braces.
std::string display(const WindowsError& error);
// The variant's name, with its payload in parentheses: OpenKeyError("...").
std::string debug_text(const WindowsError& error);
// The variant's name alone.
std::string_view variant_name(WindowsError::Kind kind);

// The result of a fallible call of the layer. Must be used: a call whose
// failure is of no interest says so, `(void)f();  // why`.
template <class T>
using WindowsResult = base::Expected<T, WindowsError>;

}  // namespace lockdown_windows
