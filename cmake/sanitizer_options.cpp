// The sanitizers' settings, built into each sanitized test program so that
// every run of it (CTest's test listing too) stops at the first report and
// knows what the system libraries keep until exit (scripts/sanitize/).
// Settings in the environment come after these and override them.

// The runtimes look these up by name.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {

const char* __asan_default_options() {
  return "detect_leaks=1:alloc_dealloc_mismatch=1:halt_on_error=1" HV_ASAN_MORE_OPTIONS;
}

const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1:suppressions=" HV_UBSAN_SUPPRESSIONS;
}

const char* __lsan_default_options() { return "suppressions=" HV_LSAN_SUPPRESSIONS ":print_suppressions=0"; }

}  // extern "C"
// NOLINTEND(bugprone-reserved-identifier)
