// The removable disks, batteries and input state of the simulated machine.
#include <gtest/gtest.h>

#include <fstream>

#include "linux/host_battery.hpp"
#include "linux/host_disks.hpp"
#include "platform/backends.hpp"
#include "platform/sim/battery_admin.hpp"
#include "platform/sim/disks_admin.hpp"
#include "platform/sim/keyboard_admin.hpp"
#include "platform/sim/test_machine.hpp"
#include "platform/utf16.hpp"
#include "tool_support.hpp"

namespace {

using platform::sim::TestMachine;
namespace admin = platform::sim::admin;

// The tests work from two sides: the simulated ones change a TestMachine through admin calls or
// the command-line tool and look at the outcome through the platform facilities or the tool's
// output, while the host ones hand small made-up system folders to the Linux readers. A test that
// needs a TestMachine builds it first, because the facilities come from the backend set installed
// at that moment. The write helper creates missing parent folders, so a tree can be laid out file
// by file.
void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(SimDisks, InsertedStickIsListedWithItsFilesAndEjectTakesItAway) {
  TestMachine m;
  auto exam = m.dir() / "exam-source";
  write(exam / "exams" / "exam.hve", "{}");
  // The source folder's tree shows up under the returned root with its relative paths, so
  // exam-source/exams/exam.hve is found at root/exams/exam.hve.
  auto root = admin::insert_disk(m.machine(), {"e", "EXAM KEY", true, false, exam});
  ASSERT_TRUE(root) << platform::display(root.error());
  EXPECT_TRUE(std::filesystem::exists(*root / "exams" / "exam.hve"));

  auto disks = platform::disks()->list_disks();
  ASSERT_TRUE(disks);
  // The machine starts with a fixed C: disk, listed first, so the stick is entry 1. Its letter was
  // given as "e" and comes back as "E:\".
  ASSERT_EQ(disks->size(), 2u);
  EXPECT_EQ((*disks)[0].mount_path, "C:\\");
  EXPECT_FALSE((*disks)[0].removable);
  EXPECT_EQ((*disks)[1].mount_path, "E:\\");
  EXPECT_EQ((*disks)[1].label, "EXAM KEY");
  EXPECT_TRUE((*disks)[1].removable);
  EXPECT_EQ((*disks)[1].root, *root);

  EXPECT_FALSE(admin::insert_disk(m.machine(), {"E:\\", "OTHER"}));  // already mounted there
  ASSERT_TRUE(admin::eject_disk(m.machine(), "E"));
  disks = platform::disks()->list_disks();
  ASSERT_TRUE(disks);
  EXPECT_EQ(disks->size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(*root)) << "the stick's files went with it";
  // Ejecting an empty drive is an error, not a silent success.
  EXPECT_FALSE(admin::eject_disk(m.machine(), "E"));
}

TEST(SimDisks, ListingIsJournaledAndFaultable) {
  TestMachine m;
  // The fault covers one call only: the first listing fails and the second works. Both are in the
  // journal, so a failed call is recorded too.
  m.fail_next("disks", "ListDisks", platform::kErrorNotReady);
  EXPECT_FALSE(platform::disks()->list_disks());
  EXPECT_TRUE(platform::disks()->list_disks());
  EXPECT_EQ(m.operations("disks"), (std::vector<std::string>{"ListDisks", "ListDisks"}));
}

TEST(HostDisks, MountinfoGivesBlockDevicesWithRemovableFlagLabelAndReadOnly) {
  TestMachine m;
  auto sys = m.dir() / "sys";
  // The removable flag belongs to the whole disk sdb; the partition folder sdb1 has none. The
  // reader has to get from the partition to its disk to find it.
  write(sys / "sdb" / "removable", "1\n");
  std::filesystem::create_directories(sys / "sdb" / "sdb1");
  write(sys / "sdb" / "sdb1" / "partition", "1\n");
  std::filesystem::create_directories(sys / "sda" / "sda2");
  write(sys / "sda" / "removable", "0\n");
  write(sys / "sda" / "sda2" / "partition", "2\n");
  // These links put the partitions at the top level under their device names, and their targets
  // lead back into the folder of the disk that holds the flag.
  std::filesystem::create_directory_symlink(sys / "sdb" / "sdb1", sys / "sdb1");
  std::filesystem::create_directory_symlink(sys / "sda" / "sda2", sys / "sda2");
  auto labels = m.dir() / "by-label";
  std::filesystem::create_directories(labels);
  // Two escapes are in play: the label link writes a space as \x20, mountinfo writes it as \040.
  // Both must come out as a plain space.
  std::filesystem::create_symlink(sys / "sdb1", labels / "EXAM\\x20KEY");
  std::string mountinfo =
      "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
      "40 22 0:5 / /proc rw - proc proc rw\n"
      "61 22 8:17 / /media/exam\\040key ro,nosuid shared:30 - vfat /dev/sdb1 ro\n";
  auto disks = platform::linux_host::disks_from_mountinfo(mountinfo, sys, labels);
  // Three mounts give two disks, because proc has no block device behind it.
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].mount_path, "/");
  EXPECT_FALSE(disks[0].removable);
  EXPECT_EQ(disks[1].mount_path, "/media/exam key");
  EXPECT_TRUE(disks[1].removable);
  EXPECT_TRUE(disks[1].read_only);
  EXPECT_EQ(disks[1].label, "EXAM KEY");
}

TEST(SimBattery, SeededNotebookBatteryAndItsChanges) {
  TestMachine m;
  auto battery = platform::batteries();
  ASSERT_TRUE(battery->create_manager());
  auto list = battery->batteries();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  ASSERT_TRUE((*list)[0]);
  EXPECT_DOUBLE_EQ((*list)[0]->state_of_charge(), 0.8);

  // The last value is an error code, which turns the battery into an error entry. The list keeps
  // its size of 1, so an unreadable battery differs from having none.
  ASSERT_TRUE(admin::set_batteries(m.machine(), {{0, 50, platform::BatteryState::Full, platform::kEFail}}));
  // The facility object fetched earlier sees the change, so it need not be fetched again.
  list = battery->batteries();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_FALSE((*list)[0]) << "an unreadable battery is an error entry";
  ASSERT_TRUE(admin::set_batteries(m.machine(), {}));
  EXPECT_TRUE(battery->batteries()->empty());
}

TEST(SimBattery, StateOfChargeOfAZeroFullEnergy) {
  EXPECT_DOUBLE_EQ((platform::BatteryInfo{5, 0, {}}.state_of_charge()), 1.0);
  auto none = platform::BatteryInfo{0, 0, {}}.state_of_charge();
  // Only NaN differs from itself, so 0 of 0 must give NaN, while 5 of 0 counts as full.
  EXPECT_NE(none, none);
  // 60 of 50 would be 1.2 and is capped at 1.0.
  EXPECT_DOUBLE_EQ((platform::BatteryInfo{60, 50, {}}.state_of_charge()), 1.0);
}

TEST(HostBattery, PowerSupplyFolderGivesBatteriesOnly) {
  TestMachine m;
  auto ps = m.dir() / "power_supply";
  write(ps / "AC" / "type", "Mains\n");
  write(ps / "BAT0" / "type", "Battery\n");
  write(ps / "BAT0" / "energy_now", "30000000\n");
  write(ps / "BAT0" / "energy_full", "40000000\n");
  write(ps / "BAT0" / "status", "Charging\n");
  write(ps / "BAT1" / "type", "Battery\n");
  auto list = platform::linux_host::host_batteries(ps);
  ASSERT_EQ(list.size(), 2u);
  ASSERT_TRUE(list[0]);
  // 30000000 / 40000000 = 0.75. The AC entry is left out because its type is Mains.
  EXPECT_DOUBLE_EQ(list[0]->state_of_charge(), 0.75);
  EXPECT_EQ(list[0]->state, platform::BatteryState::Charging);
  EXPECT_FALSE(list[1]) << "a battery without energies cannot be read";
}

TEST(SimKeyboardLayouts, LoadingALayoutMakesItActiveAndSetsTheDefault) {
  TestMachine m;
  auto input = platform::keyboard_layouts();
  // A null buffer with count 0 asks how many entries there are; with room for 2 of the 3, the next
  // call fills and returns 2.
  auto n = input->enum_enabled_layout_or_tip(nullptr, 0);
  ASSERT_EQ(n, 3u);
  std::vector<platform::LayoutOrTipProfile> entries(n);
  ASSERT_EQ(input->enum_enabled_layout_or_tip(entries.data(), 2), 2u);
  EXPECT_EQ(platform::from_utf16_lossy(entries[1].sz_id.data()), "0407:00000407");

  auto layout = input->load_keyboard_layout(u"00000407", platform::kKlfActivate);
  ASSERT_TRUE(layout);
  ASSERT_TRUE(input->set_default_input_language(*layout));
  auto state = admin::input_state(m.machine());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->active_layout, "00000407");
  EXPECT_EQ(state->default_layout, "00000407");
  EXPECT_EQ(state->language_tag, "de-DE");
  // Eight hex digits and the terminating zero.
  std::array<char16_t, 9> name{};
  ASSERT_TRUE(input->get_keyboard_layout_name(name));
  EXPECT_EQ(platform::from_utf16_lossy(name.data()), "00000407");
  EXPECT_FALSE(input->load_keyboard_layout(u"0000ffff", platform::kKlfActivate)) << "not installed";
}

TEST(SimKeyboardLayouts, OnlyAnEnabledProfileActivates) {
  TestMachine m;
  auto input = platform::keyboard_layouts();
  auto clsid = *platform::parse_guid("03b5835f-f03c-411b-9ce2-aa23e1171e36");
  auto profile = *platform::parse_guid("a76c93d9-5523-4e90-aafa-4db112f9ac76");
  EXPECT_TRUE(input->activate_profile(platform::kTfProfileTypeInputProcessor, 0x0411, clsid, profile, 0));
  EXPECT_EQ(admin::input_state(m.machine())->language_tag, "ja-JP");
  // The same class and profile ids are refused under 0x0409: a profile is enabled for a language,
  // here 0x0411, not for the ids alone.
  auto other = input->activate_profile(platform::kTfProfileTypeInputProcessor, 0x0409, clsid, profile, 0);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code(), platform::kEFail);
}

TEST(DeviceTool, DiskBatteryAndLayoutCommands) {
  TestMachine m;
  auto inserted = platform_test::tool("disk insert F --label 'MY DISK'");
  ASSERT_EQ(inserted.exit_code, 0) << inserted.out;
  auto listed = platform_test::tool("disk list");
  EXPECT_NE(listed.out.find("F:\\"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("MY DISK"), std::string::npos) << listed.out;
  EXPECT_EQ(platform_test::tool("disk eject F").exit_code, 0);
  EXPECT_NE(platform_test::tool("disk eject F").exit_code, 0);

  EXPECT_EQ(platform_test::tool("battery set 87 --state charging").exit_code, 0);
  auto battery = platform_test::tool("battery list");
  EXPECT_NE(battery.out.find("87.0%  charging"), std::string::npos) << battery.out;
  // A charge above 100 percent is refused with exit code 2.
  EXPECT_EQ(platform_test::tool("battery set 101").exit_code, 2);

  EXPECT_EQ(platform_test::tool("layout enable 0409:00000409").exit_code, 0);
  auto layouts = platform_test::tool("layout list");
  EXPECT_NE(layouts.out.find("keyboard  0409:00000409"), std::string::npos) << layouts.out;
  // The seeded machine has a 0407 layout, so its absence shows that enabling a layout replaces the
  // enabled list and does not add to it.
  EXPECT_EQ(layouts.out.find("0407"), std::string::npos) << layouts.out;
}

}  // namespace
