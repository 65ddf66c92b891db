// The environment checks on the simulated machine: files, exports,
// devices, adapter addresses, the BIOS serial and the virtual-machine tests,
// with the failures that must never pass for "absent".
#include "handler_fixture.hpp"
#include "platform/sim/bios_admin.hpp"
#include "platform/sim/modules_admin.hpp"
#include "platform/sim/processor_admin.hpp"
#include "platform/sim/trust_admin.hpp"

namespace lockdown_core::testing {
namespace {

namespace admin = platform::sim::admin;
using S = std::string;
using Texts = std::vector<std::string>;

// Each test feeds rows to check(), which runs the handler of a definition and compares the exact
// error text and the number of Started notices, so a changed message fails a row just as a changed
// verdict does.
class CheckHandlersTest : public HandlerTest {
 protected:
  // The rows rely on this file and its folder existing, while gone.txt is never created. A failed
  // write here is fatal and keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(admin::write_file(tm.machine(), u"C:\\Exam\\notes.txt", "notes")); }
  struct Case {
    std::int64_t definition;
    // Positional, in the order the definition takes them. Where a definition takes an expectation,
    // it is the last value.
    std::vector<ParamValue> values;
    std::string error;  // empty: success with Started
  };
  void check(const std::vector<Case>& cases) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      // Notices pile up over the rows of a test, so each row is measured against the count just
      // before it: after three successes, a fourth must give 4 and a failure must leave 3.
      auto started = notices.count<OperationStatus::Started>();
      EXPECT_EQ(error_text(run(*handler(c.definition), op(c.definition, c.values))), c.error) << i;
      EXPECT_EQ(notices.count<OperationStatus::Started>(), started + (c.error.empty() ? 1 : 0)) << i;
    }
  }
};

TEST_F(CheckHandlersTest, FilesExportsAndDevices) {
  // A list is held to the expectation entry by entry: notes.txt meets it, so the error names
  // gone.txt. The explicit length 3 keeps the text after the nul byte, which sits at zero-based
  // position 1.
  check({
      {4, {S("C:\\Exam\\notes.txt"), true}, ""},
      {4, {S("C:\\Exam"), true}, ""},  // a folder exists too
      {4, {S("C:\\Exam\\gone.txt"), false}, ""},
      {4, {S("C:\\Nowhere\\gone.txt"), false}, ""},
      {4,
       {S("C:\\Exam\\gone.txt"), true},
       "Operation failed: File existence check failed for file: C:\\Exam\\gone.txt"},
      {3, {S("kernel32.dll"), S("wine_get_unix_file_name"), false}, ""},
      {3, {S("kernel32.dll"), S("GetProcAddress"), true}, ""},
      {3,
       {S("kernel32.dll"), S("GetProcAddress"), false},
       "Operation failed: Exported function GetProcAddress in DLL kernel32.dll doesn't match the expectation false"},
      // A module that is not loaded is no answer, whatever is expected.
      {3,
       {S("wine.dll"), S("x"), false},
       "Operation failed: Failed to check if function 'x' is exported from DLL 'wine.dll': " +
           platform::display(platform::OsError::from_win32(platform::kErrorModNotFound))},
      {3,
       {S("kernel32.dll"), S(std::string("a\0b", 3)), false},
       "Operation failed: Failed to check if function '" + std::string("a\0b", 3) +
           "' is exported from DLL 'kernel32.dll': nul byte found in provided data at position: 1"},
      {2, {Texts{}, true}, ""},
      {2,
       {Texts{"C:\\Exam\\notes.txt", "C:\\Exam\\gone.txt"}, true},
       "Operation failed: Device C:\\Exam\\gone.txt accessibility doesn't match the expectation true"},
  });
  // Under an emulator that exports it, the built-in check fails.
  ASSERT_TRUE(admin::add_module_export(tm.machine(), "kernel32.dll", "wine_get_unix_file_name"));
  // The same row passed above; only the machine has changed since, so the handler has to look at
  // the exports again on each run.
  check({{3,
          {S("kernel32.dll"), S("wine_get_unix_file_name"), false},
          "Operation failed: Exported function wine_get_unix_file_name in DLL kernel32.dll doesn't match the "
          "expectation false"}});
}

TEST_F(CheckHandlersTest, AFileThatCannotBeQueriedIsNoAnswer) {
  // The row expects "absent", so a handler that took the failed query for a missing file would
  // wrongly pass. Win32 error 5 appears in the text as 0x80070005.
  tm.fail_next("files", "GetFileAttributesW", platform::kErrorAccessDenied);
  check({{4,
          {S("C:\\Exam\\secret.txt"), false},
          "Operation failed: Failed to check whether file C:\\Exam\\secret.txt exists: Access is denied. "
          "(0x80070005)"}});
}

TEST_F(CheckHandlersTest, AdapterAddresses) {
  // The seeded adapters are physical ones.
  const Texts vm_prefixes{"00:16:3E", "08:00:27", "00:50:56"};
  // A mismatch and a check that could not be made have different texts. The malformed "zz" gives
  // the second, although no adapter matches and false would otherwise be met.
  check({
      {6, {vm_prefixes, false}, ""},
      {6,
       {vm_prefixes, true},
       "Operation failed: Mac address check failed: [\"00:16:3E\", \"08:00:27\", \"00:50:56\"]"},
      {6, {Texts{"08:00:27", "zz"}, false}, "Operation failed: Failed to check mac addresses: [\"08:00:27\", \"zz\"]"},
  });
  // An adapter list that cannot be read fails the check; no adapters at all answers "none".
  tm.fail_next("network", "GetAdaptersInfo", platform::kErrorAccessDenied);
  check({{6,
          {vm_prefixes, false},
          "Operation failed: Failed to check mac addresses: [\"00:16:3E\", \"08:00:27\", \"00:50:56\"]"}});
  tm.fail_next("network", "GetAdaptersInfo", 232);
  // Same values as the row before, opposite result: the handler must tell this error code from
  // other failures of the call.
  check({{6, {vm_prefixes, false}, ""}});
}

TEST_F(CheckHandlersTest, BiosSerials) {
  ASSERT_TRUE(admin::set_bios(tm.machine(), {{.serial_number = "5CG1234XYZ"}}));
  // Matching is case-sensitive, and an empty list has nothing to contradict the expectation. In
  // the last row "VMware" meets false, so the error names the second serial.
  check({
      {17, {Texts{}, false}, ""},
      {17, {Texts{"VMware"}, false}, ""},
      {17, {Texts{"5CG1234XYZ"}, true}, ""},
      {17,
       {Texts{"5cg1234xyz"}, true},
       "Operation failed: COM operation failed: Serial 5cg1234xyz doesn't match the expectation true"},
      {17,
       {Texts{"VMware", "5CG1234XYZ"}, false},
       "Operation failed: COM operation failed: Serial 5CG1234XYZ doesn't match the expectation false"},
  });
}

TEST_F(CheckHandlersTest, TheVmDetectorFailsWithTheTestThatFired) {
  check({{28, {}, ""}});
  EXPECT_TRUE(cap->contains("no VMs detected"));
  ASSERT_TRUE(admin::set_processor(tm.machine(), admin::virtual_processor()));
  // Run directly, not through check(), because the expected text depends on which test fires.
  auto ran = run(*handler(28), op(28, {}));
  ASSERT_FALSE(ran);
  auto detected = cap->find("VM detected");
  // Exactly one detection may be logged; the fatal check also guards the index below.
  ASSERT_EQ(detected.size(), 1u);
  EXPECT_EQ(error_text(ran), "Operation failed: VM detected: " + detected[0].field("check_name").value_or("?"));
  // The one notice is from the passing run at the top; the failed run added none.
  EXPECT_EQ(notices.count<OperationStatus::Started>(), 1u);
}

}  // namespace
}  // namespace lockdown_core::testing
