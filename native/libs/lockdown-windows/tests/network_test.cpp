// Adapter address prefixes: parsing and the adapter walk on the simulated machine.
#include "lockdown_windows/network.hpp"

#include <gtest/gtest.h>

#include "platform/sim/network_admin.hpp"
#include "platform/sim/test_machine.hpp"

namespace {

using namespace lockdown_windows::network;
namespace admin = platform::sim::admin;

// Tests address prefixes in two steps: parse_address_prefix turns text into three bytes or an
// error kind, and find_mac_addresses compares such prefixes with the hardware addresses of the
// machine's adapters. The adapter tests each create their own machine and change its adapter list
// or inject failures before the lookup, which takes no machine argument. The lookup has three
// outcomes, true, false and an error, and the tests keep false apart from an error throughout.
platform::IpAdapterInfo adapter_with(std::string_view address) { return *admin::with_hardware_address({}, address); }

std::vector<std::string> texts(std::initializer_list<const char*> items) { return {items.begin(), items.end()}; }

// At least three bytes are needed, and the parts after the third are checked but not kept:
// "00:0c:29:ff:ff:ff" gives three bytes, while "00:0C:29:zz" fails.
TEST(MacPrefix, ParsesHexBytesAndRejectsEverythingElse) {
  struct Case {
    const char* text;
    std::optional<std::array<std::uint8_t, 3>> prefix;
    NetworkError::Kind error = NetworkError::Kind::Empty;
  };
  // Each part is read as a hex number, so a leading plus and extra zeros are accepted: "+52" is
  // 0x52 and "0000" is 0. "100" is 256 and overflows a byte, and a lone "+" is an invalid digit
  // rather than empty.
  const Case cases[] = {
      {"08:00:27", std::array<std::uint8_t, 3>{0x08, 0x00, 0x27}},
      {"8:0:27", std::array<std::uint8_t, 3>{0x08, 0x00, 0x27}},
      {"00:0C:29", std::array<std::uint8_t, 3>{0x00, 0x0C, 0x29}},
      {"00:0c:29:ff:ff:ff", std::array<std::uint8_t, 3>{0x00, 0x0C, 0x29}},
      {"+52:+54:0000", std::array<std::uint8_t, 3>{0x52, 0x54, 0x00}},
      {"08-00-27", std::nullopt, NetworkError::Kind::InvalidDigit},
      {"", std::nullopt, NetworkError::Kind::Empty},
      {":00:27", std::nullopt, NetworkError::Kind::Empty},
      {"08:00:", std::nullopt, NetworkError::Kind::Empty},
      {"08::27", std::nullopt, NetworkError::Kind::Empty},
      {"08:+:27", std::nullopt, NetworkError::Kind::InvalidDigit},
      {"08:-1:27", std::nullopt, NetworkError::Kind::InvalidDigit},
      {"08:g0:27", std::nullopt, NetworkError::Kind::InvalidDigit},
      {"08:100:27", std::nullopt, NetworkError::Kind::PosOverflow},
      {"00:0C", std::nullopt, NetworkError::Kind::TooFewBytes},
      {"00:0C:29:zz", std::nullopt, NetworkError::Kind::InvalidDigit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_address_prefix(c.text);
    if (c.prefix) {
      ASSERT_TRUE(parsed) << parsed.error().text();
      EXPECT_EQ(*parsed, *c.prefix);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error()->kind(), c.error);
    }
  }
  EXPECT_EQ(parse_address_prefix("08-00-27").error().plain_text(), "invalid digit found in string");
}

TEST(MacAddresses, TheSeededPhysicalPcHasNoVirtualAdapter) {
  platform::sim::TestMachine tm;
  auto vm_prefixes = texts({"08:00:27", "00:0C:29", "00:50:56", "00:05:69", "00:1C:14", "00:15:5D", "52:54:00"});
  EXPECT_EQ(find_mac_addresses(vm_prefixes), false);
  EXPECT_EQ(find_mac_addresses(texts({})), false);
  // A prefix the seeded machine does have, so the false results above do not come from an empty
  // adapter list.
  EXPECT_EQ(find_mac_addresses(texts({"00:1b:21"})), true);
}

TEST(MacAddresses, MatchesOnlySixByteAddressesOnTheFirstThreeBytes) {
  platform::sim::TestMachine tm;
  // The 8-byte address comes first, so the walk has to step over it and go on to the next adapter.
  ASSERT_TRUE(admin::set_network_adapters(
      tm.machine(), {adapter_with("00:00:00:00:00:00:00:e0"), adapter_with("08:00:27:5a:11:02")}));
  EXPECT_EQ(find_mac_addresses(texts({"08:00:27"})), true);
  EXPECT_EQ(find_mac_addresses(texts({"8:0:27:ff:ff:ff"})), true);
  EXPECT_EQ(find_mac_addresses(texts({"00:00:00"})), false);  // only the 8-byte tunnel has it
  // A later text that does not parse fails even though an earlier one matches.
  auto failed = find_mac_addresses(texts({"08:00:27", "08-00-27"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error()->kind(), NetworkError::Kind::InvalidDigit);
}

TEST(MacAddresses, SeveralAdaptersTakeTheSecondCallWithTheReportedSize) {
  platform::sim::TestMachine tm;
  ASSERT_TRUE(admin::set_network_adapters(
      tm.machine(),
      {adapter_with("00:1b:21:00:00:01"), adapter_with("00:1b:21:00:00:02"), adapter_with("52:54:00:12:34:56")}));
  // Starts the journal afresh, so that the two calls counted below belong to this lookup.
  ASSERT_TRUE(tm->clear_journal());
  // The match is the last of three adapters, so the walk has to follow the list to its end.
  EXPECT_EQ(find_mac_addresses(texts({"52:54:00"})), true);
  auto calls = tm.calls("network");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].result, platform::hresult_from_win32(platform::kErrorBufferOverflow));
  EXPECT_EQ(calls[0].detail, "size 704");
  // Three adapters at 704 bytes each make 2112. The first call offers room for one, overflows and
  // reports the size that the second call then uses.
  EXPECT_EQ(calls[1].detail, "size 2112");
  EXPECT_EQ(calls[1].result, platform::kSOk);
}

TEST(MacAddresses, NoAdaptersIsFalseAndAnUnreadableListFailsClosed) {
  platform::sim::TestMachine tm;
  ASSERT_TRUE(admin::set_network_adapters(tm.machine(), {}));
  // No data: no adapter can match, and the texts are not looked at.
  EXPECT_EQ(find_mac_addresses(texts({"not a prefix"})), false);

  ASSERT_TRUE(admin::set_network_adapters(tm.machine(), {adapter_with("08:00:27:5a:11:02")}));
  // The adapter on the machine would match, so without the injected failure the answer would be
  // true. The error keeps an unreadable list from passing for no match.
  tm.fail_next("network", "GetAdaptersInfo", platform::kErrorGenFailure);
  auto failed = find_mac_addresses(texts({"08:00:27"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error()->kind(), NetworkError::Kind::AdapterList);
  // A second overflow (the list grew between the calls) is no answer either.
  tm.fail_next("network", "GetAdaptersInfo", platform::kErrorBufferOverflow, 2);
  EXPECT_FALSE(find_mac_addresses(texts({"08:00:27"})));
}

TEST(MacAddresses, HostInterfacesCanSeedTheAdapterList) {
  platform::sim::TestMachine tm;
  ASSERT_TRUE(admin::seed_network_adapters_from_host(tm.machine()));
  auto adapters = admin::network_adapters(tm.machine());
  ASSERT_TRUE(adapters);
  // The adapters depend on the host, so only the absence of the loopback interface is checked, and
  // an empty list passes too.
  for (const auto& a : *adapters) EXPECT_NE(a.adapter_name, "lo");
}

}  // namespace
