// The EDID, kernel-object and NVRAM tests on simulated monitors, object
// directories and UEFI variables.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "lockdown_windows/vm_detection/firmware.hpp"
#include "logging/capture.hpp"
#include "platform/firmware_variables.hpp"
#include "platform/sim/firmware_admin.hpp"
#include "platform/sim/processes_admin.hpp"
#include "platform/sim/test_machine.hpp"

namespace {

using namespace lockdown_windows::vm_detection;
namespace admin = platform::sim::admin;

// Sets byte 127 so that the 128 bytes add up to a multiple of 256, as an EDID checksum must. If
// the first 127 bytes sum to 1000, then 1000 % 256 is 232 and the byte becomes 24, because 1000 +
// 24 = 4 * 256. The outer % 256 turns 256 into 0 when the sum is already a multiple. The block
// comes in by value, so the caller's copy is untouched, and it must hold at least 128 bytes.
std::vector<std::uint8_t> fixed_checksum(std::vector<std::uint8_t> e) {
  unsigned sum = 0;
  for (int i = 0; i < 127; ++i) sum += e[i];
  e[127] = static_cast<std::uint8_t>((256 - sum % 256) % 256);
  return e;
}

// Points add up per defect, so a block whose other defects are being counted is resealed with
// fixed_checksum first; a stale byte 127 would otherwise add a point of its own.
TEST(EdidScore, ScoresTheBlockAsDescribed) {
  auto good = admin::physical_edid();
  EXPECT_EQ(edid_score(good, true), 0);
  // The flag is worth one point by itself: the same intact block goes from 0 to 1 when it is
  // false.
  EXPECT_EQ(edid_score(good, false), 1);

  auto no_ids = good;
  // Bytes 10 to 15 are the two-byte product code followed by the four-byte serial number, and both
  // are wiped here.
  std::fill(no_ids.begin() + 10, no_ids.begin() + 16, 0);
  EXPECT_EQ(edid_score(fixed_checksum(no_ids), true), 1);  // intact, named: only the missing ids

  auto product_only_zero = good;
  // The serial number in bytes 12 to 15 stays, and the score stays 0: a missing id counts only
  // when product code and serial number are both zero.
  product_only_zero[10] = product_only_zero[11] = 0;
  EXPECT_EQ(edid_score(fixed_checksum(product_only_zero), true), 0);

  // Starts from the block without ids, so the three points are the ids, the manufacturer and the
  // checksum. The flag is true and the descriptors are untouched, so neither adds a fourth.
  auto bad = no_ids;
  bad[8] = bad[9] = 0;  // manufacturer letters 0
  bad[127] ^= 0x55;     // checksum off
  EXPECT_EQ(edid_score(bad, true), 3);
  EXPECT_EQ(edid_score(admin::virtual_edid(), true), 4);  // and no name

  auto range_first = good;  // a range-limits descriptor before the name
  // The first 18-byte descriptor covers bytes 54 to 71, and its type tag is the fourth byte, hence
  // 54 + 3. Ids are kept and the checksum is resealed, so of the two points one is the zeroed
  // manufacturer and the other comes from this descriptor.
  std::fill(range_first.begin() + 54, range_first.begin() + 72, 0);
  range_first[54 + 3] = 0xFD;
  range_first[8] = range_first[9] = 0;
  EXPECT_EQ(edid_score(fixed_checksum(range_first), true), 2);

  // Short blocks: never read past their end.
  std::vector<std::uint8_t> header_only(good.begin(), good.begin() + 8);
  // nullopt means the block could not be scored, which is different from a score of 0 for a block
  // without defects.
  EXPECT_EQ(edid_score(header_only, true), std::nullopt);
  std::vector<std::uint8_t> sixteen(good.begin(), good.begin() + 16);
  EXPECT_EQ(edid_score(sixteen, true), 2);  // too short for a checksum, and so for a name
  auto wrong_header = good;
  wrong_header[0] = 1;
  EXPECT_EQ(edid_score(wrong_header, true), std::nullopt);
}

// The scan stops at the first monitor that looks virtual, while a monitor whose EDID is unusable
// is logged and skipped without counting as virtual.
TEST(EdidTest, PhysicalMonitorsPassAndAMadeUpOneIsCaughtAtOnce) {
  platform::sim::TestMachine tm;
  EXPECT_FALSE(check_edid());
  auto good = admin::MonitorRecord{admin::physical_edid(), "DELL P2419H", "Generic PnP Monitor"};
  ASSERT_TRUE(
      admin::set_monitors(tm.machine(), {{admin::virtual_edid(), std::nullopt, "Generic Non-PnP Monitor"}, good}));
  // The journal is emptied after the set-up so that the operations counted below belong to one
  // check_edid call.
  ASSERT_TRUE(tm->clear_journal());
  EXPECT_TRUE(check_edid());
  auto ops = tm.operations("display");
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "SetupDiOpenDevRegKey"), 1);  // the second monitor is never looked at
  // The device list has to be released on the early return too, so its destruction must be the
  // last display operation.
  EXPECT_EQ(ops.back(), "SetupDiDestroyDeviceInfoList");

  logging::LogCapture capture;
  // Three bytes cannot hold the eight-byte EDID header, and the next record has no EDID at all.
  // Each leads to its own message, and with a physical monitor last the answer stays false.
  std::vector<std::uint8_t> short_block = {0x00, 0xFF, 0xFF};
  ASSERT_TRUE(admin::set_monitors(tm.machine(), {{short_block, "A", "B"}, {{}, "No EDID", "B"}, good}));
  EXPECT_FALSE(check_edid());
  EXPECT_TRUE(capture->contains("EDID header doesn't match"));
  EXPECT_TRUE(capture->contains("failed to fetch EDID"));

  // A query that cannot even start answers false: a failure is not taken as a sign of a virtual
  // machine.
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
  // Names must match whole and in the same case, so an added X or lower case letters answer false.
  // A zero length, an odd length or a pointer outside the buffer does not hide VmGid, because the
  // name can still be recovered from the string stored after the record. With no strings there is
  // nothing to recover, and the entry is logged as unreadable.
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
    // Null comes first, so the walk has to go past an ordinary device before it meets the entry
    // under test.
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
  // The last two arguments are how many calls fail and how many go through before that, so the
  // first query succeeds and the second is refused. VmGid is in the directory, yet the answer is
  // false because the failure ends the walk before a match.
  tm.fail_next_hresult("objects", "NtQueryDirectoryObject", platform::hresult_from_nt(platform::kStatusAccessDenied), 1,
                       1);
  EXPECT_FALSE(check_kernel_objects());
  EXPECT_TRUE(capture->contains("failed to query directory object"));
}

TEST(KernelObjects, EntryNamesNeverReadPastTheBuffer) {
  // 40 bytes are one 32-byte record, made of two 16-byte string descriptors, and room for four
  // UTF-16 units behind it.
  std::vector<std::byte> buffer(40, std::byte{0});
  // The record holds absolute pointers, so the function needs the buffer's own address to tell
  // whether a pointer lies inside it.
  auto address = reinterpret_cast<std::uint64_t>(buffer.data());
  // 16 bytes are less than one record, so no field may be read.
  EXPECT_EQ(directory_entry_name({buffer.data(), 16}, address), std::nullopt);
  // A name pointer into the record itself, and no string after it.
  std::uint16_t length = 4;
  std::memcpy(buffer.data(), &length, 2);
  // The length is at offset 0 and the pointer at offset 8. The pointer leads back to the start of
  // the record, where no string can be.
  std::memcpy(buffer.data() + 8, &address, 8);
  EXPECT_EQ(directory_entry_name(buffer, address), std::nullopt);
  // A string after the record without its NUL.
  buffer[32] = std::byte{'A'};
  buffer[34] = std::byte{'B'};
  buffer[36] = std::byte{'C'};
  buffer[38] = std::byte{'D'};
  EXPECT_EQ(directory_entry_name(buffer, address), std::nullopt);
  // The last unit becomes the NUL and the text is accepted. It is read from offset 32 up to that
  // NUL: the length field still says 4 bytes, which would be two letters, and the result has
  // three.
  buffer[38] = std::byte{0};
  EXPECT_EQ(directory_entry_name(buffer, address), u"ABC");
}

using Variables = std::vector<admin::FirmwareVariableRecord>;

// Gives a pointer into the vector, valid until the vector grows or shrinks, or nullptr if the name
// is absent. The cases below dereference it directly, so the physical set must contain the names
// they change.
admin::FirmwareVariableRecord* find(Variables& vars, std::u16string_view name) {
  for (auto& v : vars)
    if (v.name == name) return &v;
  return nullptr;
}
void remove(Variables& vars, std::u16string_view name) {
  std::erase_if(vars, [&](const auto& v) { return v.name == name; });
}
std::vector<std::uint8_t> text(std::string_view t) { return {t.begin(), t.end()}; }

// Whether this process can still read a variable (the privilege is enabled).
bool can_read_variables() {
  // The read succeeds only while the privilege is enabled, which makes it a probe for a privilege
  // left behind. length goes in as the buffer size, and 64 bytes are ample for SecureBoot's short
  // value.
  std::byte buffer[64];
  platform::Dword length = sizeof buffer, attributes = 0;
  return platform::firmware_variables()
      ->query_value(u"SecureBoot", platform::kEfiGlobalVariable, buffer, &length, &attributes)
      .has_value();
}

TEST(Nvram, PhysicalAndVirtualFirmwareAndThePrivilegeIsGivenBack) {
  platform::sim::TestMachine tm;
  EXPECT_FALSE(check_nvram());
  EXPECT_FALSE(can_read_variables()) << "the privilege stays enabled after the test";
  ASSERT_TRUE(admin::set_firmware_variables(tm.machine(), admin::virtual_firmware_variables()));
  logging::LogCapture capture;
  EXPECT_TRUE(check_nvram());
  EXPECT_FALSE(can_read_variables());

  // Registers the test's own process as not elevated while the virtual variables are still
  // installed. The answer turns from true to false, so the missing rights decide before the
  // variables can.
  ASSERT_TRUE(admin::register_real_process(tm.machine(), static_cast<platform::Dword>(getpid()), {.elevated = false}));
  EXPECT_FALSE(check_nvram());
  EXPECT_TRUE(capture->contains("user is not admin!"));
}

TEST(Nvram, VariableSetsAnswerAsDescribed) {
  struct Case {
    const char* what;
    void (*change)(Variables&);
    bool expected;
  };
  // Each row starts from the physical set, which answers false, so a true is owed to the row's
  // change. Rows that expect false pair a change that would fire with a setting that switches its
  // rule off.
  const Case cases[] = {
      {"a hypervisor's name",
       [](Variables& v) {
         v.push_back({platform::kEfiGlobalVariable, u"VMMState", {1}});
       },
       true},
      {"no dbxDefault", [](Variables& v) { remove(v, u"dbxDefault"); }, true},
      {"no lock with secure boot", [](Variables& v) { remove(v, u"MemoryOverwriteRequestControlLock"); }, true},
      {"no lock without secure boot",
       [](Variables& v) {
         // The lock variable is demanded only while secure boot is on; the row above removes it
         // with secure boot left on and fires.
         remove(v, u"MemoryOverwriteRequestControlLock");
         find(v, u"SecureBoot")->value = {0};
       },
       false},
      {"active key one byte off", [](Variables& v) { find(v, u"PK")->value.back() ^= 1; }, true},
      {"active key off without secure boot",
       [](Variables& v) {
         find(v, u"PK")->value.back() ^= 1;
         // SetupMode 1 is enough to turn the key comparison off, although SecureBoot itself is not
         // changed.
         find(v, u"SetupMode")->value = {1};
       },
       false},
      {"board maker missing from the active key", [](Variables& v) { find(v, u"KEK")->value = text("Microsoft KEK"); },
       true},
      {"active key missing", [](Variables& v) { remove(v, u"PK"); }, true},
      {"red hat default without secure boot",
       [](Variables& v) {
         // A Red Hat default key fires even with secure boot off, unlike the comparison of default
         // and active keys.
         find(v, u"PKDefault")->value = text("RED HAT test key");
         find(v, u"SecureBoot")->value = {0};
       },
       true},
      {"secure boot of two bytes, keys off",
       [](Variables& v) {
         // A value of two bytes is not read as secure boot being on, even though its first byte is
         // 1, so the altered PK is not compared.
         find(v, u"SecureBoot")->value = {1, 0};
         find(v, u"PK")->value.back() ^= 1;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::sim::TestMachine tm;
    auto vars = admin::physical_firmware_variables();
    c.change(vars);
    ASSERT_TRUE(admin::set_firmware_variables(tm.machine(), vars));
    EXPECT_EQ(check_nvram(), c.expected);
  }
}

TEST(Nvram, KeysComparedAsWideAndNarrowText) {
  // Spells text as UTF-16 with the low byte first, so "P" becomes 0x50 0x00.
  auto wide = [](std::u16string_view t) {
    std::vector<std::uint8_t> out;
    for (char16_t u : t) {
      out.push_back(static_cast<std::uint8_t>(u));
      out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
  };
  FirmwareValues same{{u"PKDefault", text("plain key")}, {u"PK", text("plain key")}};
  EXPECT_FALSE(check_default_against_active(same, u"PKDefault", u"PK"));
  // With neither key present there is nothing to compare, and the answer is false.
  EXPECT_FALSE(check_default_against_active({}, u"PKDefault", u"PK"));
  FirmwareValues wide_maker{{u"PKDefault", wide(u"Gigabyte PK")}, {u"PK", wide(u"GIGABYTE PK")}};
  EXPECT_TRUE(check_default_against_active(wide_maker, u"PKDefault", u"PK")) << "same maker, other bytes";
  // The maker is stored as Micro-Star but logged as micro-star, so the search works on lower-case
  // text and also finds it in wide characters.
  FirmwareValues maker_gone{{u"PKDefault", wide(u"Micro-Star PK")}, {u"PK", wide(u"Some PK")}};
  logging::LogCapture capture;
  EXPECT_TRUE(check_default_against_active(maker_gone, u"PKDefault", u"PK"));
  EXPECT_TRUE(capture->contains("NVRAM: PKDefault contains vendor 'micro-star' but missing from active PK"));
}

TEST(Nvram, FailedCallsAnswerFalse) {
  platform::sim::TestMachine tm;
  logging::LogCapture capture;
  tm.fail_next_hresult("firmware", "NtEnumerateSystemEnvironmentValuesEx",
                       platform::hresult_from_nt(platform::kStatusNotImplemented));
  EXPECT_FALSE(check_nvram());
  EXPECT_TRUE(capture->contains("failed to query UEFI vars"));
  // The privilege must be given back on the failure path as well.
  EXPECT_FALSE(can_read_variables());

  tm.fail_next("security", "LookupPrivilegeValueW", platform::kErrorNoSuchPrivilege);
  EXPECT_FALSE(check_nvram());
  // One token open goes through before the refusal, so the failure lands on the step that adjusts
  // the privileges.
  tm.fail_next("security", "OpenProcessToken", platform::kErrorAccessDenied, 1, 1);  // the second open: ours
  EXPECT_FALSE(check_nvram());
  EXPECT_TRUE(capture->contains("failed to open current process token to adjust privileges"));
}

// A name list entry: next offset, vendor, name with its NUL.
std::vector<std::byte> entry(std::uint32_t next, std::u16string_view name, std::size_t pad = 0) {
  std::vector<std::byte> out(platform::kVariableNameHeaderSize);
  std::memcpy(out.data(), &next, 4);
  for (char16_t u : name) {
    out.push_back(static_cast<std::byte>(u));
    out.push_back(static_cast<std::byte>(u >> 8));
  }
  out.insert(out.end(), 2 + pad, std::byte{0});
  return out;
}
// Offsets are not adjusted: the next value in a must already equal the size of a for the walk to
// land on b.
std::vector<std::byte> join(std::vector<std::byte> a, const std::vector<std::byte>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Nvram, NameListsEndOrBreakWithoutReadingPastThem) {
  auto first = entry(32, u"PK", 6);  // 20 + 6 + 6 = 32 bytes
  struct Case {
    const char* what;
    std::vector<std::byte> list;
    std::size_t entries;
    bool malformed;
  };
  // A complete header with offset 0, followed by four units of 0x4141 and no terminator.
  std::vector<std::byte> no_nul(platform::kVariableNameHeaderSize, std::byte{0});
  no_nul.insert(no_nul.end(), 8, std::byte{'A'});
  auto tiny_area = entry(0, u"");
  tiny_area.pop_back();  // a name area of one byte: an empty name
  // A remainder too short for a header, or an offset past the end, ends the walk quietly; a
  // complete header without a usable name marks the list malformed. The entry with offset 400 is
  // not counted itself. Offset 20 equals the header size and leaves no bytes for a name. Entries
  // read before a break are kept, so the fifth row still reports one.
  const Case cases[] = {
      {"two entries", join(first, entry(0, u"KEK")), 2, false},
      {"a header cut short", join(first, std::vector<std::byte>(12)), 1, false},
      {"an offset past the end", entry(400, u"PK"), 0, false},
      {"an offset inside the header", join(entry(20, u""), entry(0, u"PK")), 0, true},
      {"a last entry without a name area", join(first, std::vector<std::byte>(20)), 1, true},
      {"a name without a NUL", no_nul, 0, true},
      {"a name area of one byte", tiny_area, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto walk = parse_variable_names(c.list);
    EXPECT_EQ(walk.entries.size(), c.entries);
    EXPECT_EQ(walk.malformed, c.malformed);
  }
  // The count alone would not show where the second name was read from, so this checks that offset
  // 32 led to it.
  auto two = parse_variable_names(join(first, entry(0, u"KEK")));
  EXPECT_EQ(two.entries[1].name, u"KEK");
}

}  // namespace
