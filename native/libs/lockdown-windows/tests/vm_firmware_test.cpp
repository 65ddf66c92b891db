// The EDID and kernel-object tests on simulated monitors and object directories.
#include <gtest/gtest.h>

#include "lockdown_windows/vm_detection/firmware.hpp"
#include "logging/capture.hpp"
#include "platform/sim/firmware_admin.hpp"
#include "platform/sim/test_machine.hpp"

namespace {

using namespace lockdown_windows::vm_detection;
namespace admin = platform::sim::admin;

std::vector<std::uint8_t> fixed_checksum(std::vector<std::uint8_t> e) {
  unsigned sum = 0;
  for (int i = 0; i < 127; ++i) sum += e[i];
  e[127] = static_cast<std::uint8_t>((256 - sum % 256) % 256);
  return e;
}

TEST(EdidScore, ScoresTheBlockAsDescribed) {
  auto good = admin::physical_edid();
  EXPECT_EQ(edid_score(good, true), 0);
  EXPECT_EQ(edid_score(good, false), 1);

  auto no_ids = good;
  std::fill(no_ids.begin() + 10, no_ids.begin() + 16, 0);
  EXPECT_EQ(edid_score(fixed_checksum(no_ids), true), 1);  // intact, named: only the missing ids

  auto product_only_zero = good;
  product_only_zero[10] = product_only_zero[11] = 0;
  EXPECT_EQ(edid_score(fixed_checksum(product_only_zero), true), 0);

  auto bad = no_ids;
  bad[8] = bad[9] = 0;  // manufacturer letters 0
  bad[127] ^= 0x55;     // checksum off
  EXPECT_EQ(edid_score(bad, true), 3);
  EXPECT_EQ(edid_score(admin::virtual_edid(), true), 4);  // and no name

  auto range_first = good;  // a range-limits descriptor before the name
  std::fill(range_first.begin() + 54, range_first.begin() + 72, 0);
  range_first[54 + 3] = 0xFD;
  range_first[8] = range_first[9] = 0;
  EXPECT_EQ(edid_score(fixed_checksum(range_first), true), 2);

  // Short blocks: never read past their end.
  std::vector<std::uint8_t> header_only(good.begin(), good.begin() + 8);
  EXPECT_EQ(edid_score(header_only, true), std::nullopt);
  std::vector<std::uint8_t> sixteen(good.begin(), good.begin() + 16);
  EXPECT_EQ(edid_score(sixteen, true), 2);  // too short for a checksum, and so for a name
  auto wrong_header = good;
  wrong_header[0] = 1;
  EXPECT_EQ(edid_score(wrong_header, true), std::nullopt);
}

TEST(EdidTest, PhysicalMonitorsPassAndAMadeUpOneIsCaughtAtOnce) {
  platform::sim::TestMachine tm;
  EXPECT_FALSE(check_edid());
  auto good = admin::MonitorRecord{admin::physical_edid(), "DELL P2419H", "Generic PnP Monitor"};
  ASSERT_TRUE(admin::set_monitors(tm.machine(), {{admin::virtual_edid(), std::nullopt, "Generic Non-PnP Monitor"}, good}));
  tm->clear_journal();
  EXPECT_TRUE(check_edid());
  auto ops = tm.operations("display");
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "SetupDiOpenDevRegKey"), 1);  // the second monitor is never looked at
  EXPECT_EQ(ops.back(), "SetupDiDestroyDeviceInfoList");

  logging::LogCapture capture;
  std::vector<std::uint8_t> short_block = {0x00, 0xFF, 0xFF};
  ASSERT_TRUE(admin::set_monitors(tm.machine(), {{short_block, "A", "B"}, {{}, "No EDID", "B"}, good}));
  EXPECT_FALSE(check_edid());
  EXPECT_TRUE(capture->contains("EDID header doesn't match"));
  EXPECT_TRUE(capture->contains("failed to fetch EDID"));

  tm.fail_next("display", "SetupDiGetClassDevsW", platform::kErrorAccessDenied);
  EXPECT_FALSE(check_edid());
  EXPECT_TRUE(capture->contains("failed to setup monitor query"));
}

TEST(KernelObjects, TheGenerationCounterMarksAVirtualMachine) {
  platform::sim::TestMachine tm;
  EXPECT_FALSE(check_kernel_objects());
  struct Case {
    const char16_t* name;
    admin::EntryForm form;
    bool expected;
  };
  const Case cases[] = {
      {u"VmGenerationCounter", admin::EntryForm::Proper, true},
      {u"VmGid", admin::EntryForm::Proper, true},
      {u"VmGenerationCounterX", admin::EntryForm::Proper, false},
      {u"vmgid", admin::EntryForm::Proper, false},
      {u"VmGid", admin::EntryForm::ZeroLength, true},
      {u"VmGid", admin::EntryForm::OddLength, true},
      {u"VmGid", admin::EntryForm::OutsideBuffer, true},
      {u"VmGid", admin::EntryForm::NoStrings, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.form));
    ASSERT_TRUE(admin::set_directory_entries(tm.machine(), u"\\Device", {{u"Null"}, {c.name, u"Device", c.form}}));
    logging::LogCapture capture;
    EXPECT_EQ(check_kernel_objects(), c.expected);
    EXPECT_EQ(capture->contains("failed to read name"), c.form == admin::EntryForm::NoStrings);
  }
  logging::LogCapture capture;
  tm.fail_next_hresult("objects", "NtOpenDirectoryObject", platform::hresult_from_nt(platform::kStatusAccessDenied));
  EXPECT_FALSE(check_kernel_objects());
  EXPECT_TRUE(capture->contains("failed to open directory"));
  ASSERT_TRUE(admin::set_directory_entries(tm.machine(), u"\\Device", {{u"Null"}, {u"VmGid"}}));
  tm.fail_next_hresult("objects", "NtQueryDirectoryObject", platform::hresult_from_nt(platform::kStatusAccessDenied), 1, 1);
  EXPECT_FALSE(check_kernel_objects());
  EXPECT_TRUE(capture->contains("failed to query directory object"));
}

TEST(KernelObjects, EntryNamesNeverReadPastTheBuffer) {
  std::vector<std::byte> buffer(40, std::byte{0});
  auto address = reinterpret_cast<std::uint64_t>(buffer.data());
  EXPECT_EQ(directory_entry_name({buffer.data(), 16}, address), std::nullopt);
  // A name pointer into the record itself, and no string after it.
  std::uint16_t length = 4;
  std::memcpy(buffer.data(), &length, 2);
  std::memcpy(buffer.data() + 8, &address, 8);
  EXPECT_EQ(directory_entry_name(buffer, address), std::nullopt);
  // A string after the record without its NUL.
  buffer[32] = std::byte{'A'};
  buffer[34] = std::byte{'B'};
  buffer[36] = std::byte{'C'};
  buffer[38] = std::byte{'D'};
  EXPECT_EQ(directory_entry_name(buffer, address), std::nullopt);
  buffer[38] = std::byte{0};
  EXPECT_EQ(directory_entry_name(buffer, address), u"ABC");
}

}  // namespace
