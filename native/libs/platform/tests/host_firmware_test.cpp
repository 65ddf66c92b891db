// This host's monitors and UEFI variables as the readers give them, on
// folders laid out like sysfs and efivarfs.
#include <gtest/gtest.h>

#include <fstream>

#include "linux/host_firmware.hpp"
#include "platform/firmware_variables.hpp"
#include "platform/sim/test_machine.hpp"

namespace {

namespace host = platform::linux_host;

// Creates the parent folders first, so a test can name a file several levels deep. The length is
// passed explicitly and the mode is binary, so contents with NUL bytes, such as an EDID or a
// variable's attributes, are written whole.
void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(HostFirmware, ConnectorsWithAnEdidAreTheMonitors) {
  platform::sim::TestMachine m;
  auto drm = m.dir() / "drm";
  // The length 8 is given because the literal starts with a NUL byte. Built from the pointer
  // alone, the string would be empty and this connector would look like the unplugged one.
  write_file(drm / "card0-HDMI-A-1" / "edid", std::string("\x00\xFF\xFF\xFF\xFF\xFF\xFF\x00", 8));
  write_file(drm / "card0-DP-1" / "edid", "");  // nothing plugged in
  // A folder with no edid file at all, unlike DP-1, whose file is there but empty. Neither may
  // count as a monitor.
  std::filesystem::create_directories(drm / "card0");
  auto monitors = host::host_monitors(drm);
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].connector, "card0-HDMI-A-1");
  EXPECT_EQ(monitors[0].edid.size(), 8u);
  EXPECT_TRUE(host::host_monitors(m.dir() / "no-such-folder").empty());
}

TEST(HostFirmware, VariablesAreFilesOfAttributesAndValue) {
  platform::sim::TestMachine m;
  auto vars = m.dir() / "efivars";
  auto global = platform::guid_text(platform::kEfiGlobalVariable);
  // Four little-endian attribute bytes come first, then the value: 06 00 00 00 reads as 6, and the
  // single byte left is the value 1.
  write_file(vars / ("SecureBoot-" + global), std::string("\x06\x00\x00\x00\x01", 5));
  write_file(vars / ("Short-" + global), std::string("\x07\x00\x00", 3));
  write_file(vars / "not-a-variable", "x");

  auto names = host::host_variable_names(vars);
  ASSERT_TRUE(names);
  // Listing goes by the form of the file name, a name and a vendor GUID, so Short counts although
  // reading it fails below, and not-a-variable does not.
  ASSERT_EQ(names->size(), 2u);
  EXPECT_EQ((*names)[0].name, u"SecureBoot");
  EXPECT_EQ((*names)[0].vendor, platform::kEfiGlobalVariable);
  EXPECT_FALSE(host::host_variable_names(m.dir() / "no-uefi"));

  auto secure_boot = host::read_host_variable(platform::kEfiGlobalVariable, u"SecureBoot", vars);
  ASSERT_TRUE(secure_boot);
  EXPECT_EQ(secure_boot->attributes, 6u);
  ASSERT_EQ(secure_boot->value.size(), 1u);
  EXPECT_EQ(secure_boot->value[0], std::byte{1});

  auto status = [&](std::u16string_view name) {
    auto r = host::read_host_variable(platform::kEfiGlobalVariable, name, vars);
    // The mask clears bit 28, which marks an NTSTATUS carried inside an HRESULT: 0xD000003E
    // becomes 0xC000003E. A successful read gives 0, which matches neither expected status.
    return r ? 0u : static_cast<std::uint32_t>(r.error().code()) & ~0x10000000u;
  };
  EXPECT_EQ(status(u"Short"), 0xC000003Eu) << "shorter than its attributes";
  EXPECT_EQ(status(u"Missing"), platform::kStatusVariableNotFound);
}

}  // namespace
