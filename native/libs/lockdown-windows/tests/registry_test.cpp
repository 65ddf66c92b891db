// Registry access on the simulated machine: values and keys of every type and
// view, and the mapping of each Windows failure.
#include "lockdown_windows/registry.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "platform/reg_data.hpp"
#include "platform/sim/registry_admin.hpp"
#include "platform/sim/test_machine.hpp"

namespace {

using namespace lockdown_windows::registry;
using lockdown_windows::WindowsError;
using platform::kHkeyLocalMachine;
namespace admin = platform::sim::admin;

// Tests write through the registry functions and read back through the admin interface, or the
// other way round, so that the two sides check each other. Failures are armed on tm for a named
// Windows call, and the capture shows what was logged.
class RegistryTest : public ::testing::Test {
 protected:
  platform::sim::TestMachine tm;
  logging::LogCapture cap;

  // Covers the failure paths as well: a key opened before a later call fails must still be closed.
  void TearDown() override { EXPECT_EQ(tm->open_handles(), 0u) << "a key handle was left open"; }

  // Stores raw bytes under any type, past the functions under test. This is how a REG_DWORD of two
  // bytes or broken UTF-16 gets into the registry. Here path starts with the root, as in
  // "HKLM\\...".
  void put(std::string_view path, std::string_view name, platform::Dword type, std::vector<std::byte> data) {
    ASSERT_TRUE(admin::set_value(tm.machine(), path, name, type, data));
  }
};

// The match is exact: the abbreviation, lower case, a trailing backslash and HKEY_DYN_DATA, a name
// Windows itself knows, are all refused. The error carries the refused text so that the message
// can quote it.
TEST(ParseHkey, AcceptsExactlyTheFiveNames) {
  EXPECT_EQ(*parse_hkey("HKEY_CLASSES_ROOT"), platform::Hkey{0x80000000});
  EXPECT_EQ(*parse_hkey("HKEY_CURRENT_USER"), platform::Hkey{0x80000001});
  EXPECT_EQ(*parse_hkey("HKEY_LOCAL_MACHINE"), platform::Hkey{0x80000002});
  EXPECT_EQ(*parse_hkey("HKEY_USERS"), platform::Hkey{0x80000003});
  EXPECT_EQ(*parse_hkey("HKEY_CURRENT_CONFIG"), platform::Hkey{0x80000005});
  for (auto refused : {"HKLM", "hkey_local_machine", "HKEY_LOCAL_MACHINE\\", "", "HKEY_DYN_DATA"}) {
    auto r = parse_hkey(refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error(), WindowsError::InvalidHKey(refused));
  }
  EXPECT_EQ(display(parse_hkey("HKLM").error()), "Conversion error: 'HKLM' is not a valid HKEY.");
}

TEST_F(RegistryTest, SetCreatesMissingKeysAndWritesEachType) {
  // No step of this path below the policies key is set up by the test, so the first write has to
  // create what is missing. Later rows then write into the existing key.
  const std::string path = "SOFTWARE\\Policies\\Exam\\Deep\\Er";
  // The rows choose values that would show a wrong width or encoding: -1 becomes 0xFFFFFFFF, 1 <<
  // 40 does not fit in 32 bits, and the accented letter needs conversion between UTF-8 and UTF-16.
  struct Case {
    const char* name;
    RegistryValue value;
  } cases[] = {
      {"Dword", RegistryValue::dword(static_cast<std::uint32_t>(-1))},
      {"Qword", RegistryValue::qword(1ull << 40)},
      {"Sz", RegistryValue::string("h\u00e9llo")},
      {"ExpandSz", RegistryValue::expand_string("%SystemRoot%\\x")},
      {"MultiSz", RegistryValue::multi_string({"a", "b"})},
      {"Binary", RegistryValue::binary({std::byte{1}, std::byte{2}})},
      {"", RegistryValue::string("default")},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(set_registry_value(kHkeyLocalMachine, path, c.name, c.value)) << c.name;
    // Looks at the stored type and bytes directly before reading through the getter. A mistake
    // made alike in writing and reading would cancel out in a pure round trip.
    auto stored = admin::get_value(tm.machine(), "HKLM\\" + path, c.name);
    // The outer test covers the admin call itself, the inner one whether the value is there.
    ASSERT_TRUE(stored && *stored) << c.name;
    EXPECT_EQ((*stored)->type, c.value.type()) << c.name;
    EXPECT_EQ((*stored)->data, c.value.bytes()) << c.name;
    EXPECT_EQ(*get_registry_value(kHkeyLocalMachine, path, c.name), c.value) << c.name;
  }
  // REG_DWORD is 4 bytes little-endian; REG_SZ is UTF-16 with its NUL counted.
  EXPECT_EQ(RegistryValue::dword(0x01020304).bytes(),
            (std::vector<std::byte>{std::byte{4}, std::byte{3}, std::byte{2}, std::byte{1}}));
  // Two letters and the NUL are three UTF-16 units of 2 bytes each, hence 6.
  EXPECT_EQ(RegistryValue::string("ab").bytes().size(), 6u);
  EXPECT_EQ(*get_registry_u32(kHkeyLocalMachine, path, "Dword"), 0xFFFFFFFFu);
  EXPECT_EQ(*get_registry_string(kHkeyLocalMachine, path, "Sz"), "h\u00e9llo");
  // The text comes back with %SystemRoot% still in it: the getter accepts the expandable type but
  // does not expand it.
  EXPECT_EQ(*get_registry_string(kHkeyLocalMachine, path, "ExpandSz"), "%SystemRoot%\\x");
  EXPECT_EQ(*get_registry_string(kHkeyLocalMachine, path, ""), "default");
}

TEST_F(RegistryTest, ViewsAddressTheirOwnKeys) {
  // The same path and name are written once per view with different numbers, so each later read
  // shows which key it reached.
  ASSERT_TRUE(set_registry_value(kHkeyLocalMachine, "SOFTWARE\\Vendor", "bits", RegistryValue::dword(32),
                                 RegistryView::Wow64_32));
  ASSERT_TRUE(set_registry_value(kHkeyLocalMachine, "SOFTWARE\\Vendor", "bits", RegistryValue::dword(64),
                                 RegistryView::Wow64_64));
  EXPECT_EQ(*get_registry_u32(kHkeyLocalMachine, "SOFTWARE\\Vendor", "bits", RegistryView::Wow64_32), 32u);
  // Without a view argument the read returns 64, the value written through the 64-bit view.
  EXPECT_EQ(*get_registry_u32(kHkeyLocalMachine, "SOFTWARE\\Vendor", "bits"), 64u);
  // The 32-bit view is redirected to WOW6432Node, so spelling out that path in the default view
  // finds the 32 written above.
  EXPECT_EQ(*get_registry_u32(kHkeyLocalMachine, "SOFTWARE\\WOW6432Node\\Vendor", "bits"), 32u);
  // The view must also hold for deletion. If it were dropped, the 64-bit key would vanish and the
  // two existence checks below would swap their answers.
  ASSERT_TRUE(delete_registry_subkey(kHkeyLocalMachine, "SOFTWARE\\Vendor", RegistryView::Wow64_32));
  EXPECT_FALSE(*registry_key_exists(kHkeyLocalMachine, "SOFTWARE\\Vendor", RegistryView::Wow64_32));
  EXPECT_TRUE(*registry_key_exists(kHkeyLocalMachine, "SOFTWARE\\Vendor"));
  // Succeeds only if the 64-bit key kept its value through the deletion in the other view.
  ASSERT_TRUE(delete_registry_value(kHkeyLocalMachine, "SOFTWARE\\Vendor", "bits", RegistryView::Wow64_64));
}

TEST_F(RegistryTest, ReadsRefuseOtherTypesAndBadData) {
  const std::string key = "HKLM\\SOFTWARE\\Reads";
  put(key, "sz", platform::kRegSz, platform::reg_data::sz("7"));
  put(key, "dw", platform::kRegDword, platform::reg_data::dword(7));
  // A QWORD is accepted as a 32-bit number as long as it fits; 5 does.
  put(key, "q5", platform::kRegQword, platform::reg_data::qword(5));
  // 1 << 32 is the smallest number that no longer fits in 32 bits. It has to be refused, since
  // cutting it down would return 0.
  put(key, "q32", platform::kRegQword, platform::reg_data::qword(1ull << 32));
  // The type says DWORD but two bytes are stored, so a right type alone is not enough for the read
  // to succeed.
  put(key, "short", platform::kRegDword, {std::byte{1}, std::byte{2}});
  put(key, "long", platform::kRegBinary, std::vector<std::byte>(12));
  // The length 4 is given so that the two NULs become part of the data. The getter drops them and
  // returns "ab".
  put(key, "nuls", platform::kRegSz, platform::reg_data::sz(std::string("ab\0\0", 4)));
  // Little-endian 00 D8 is the unit 0xD800, a high surrogate, and the next unit is the terminating
  // NUL. Without its partner it has no valid conversion, hence the 0x80070459 in the table.
  std::vector<std::byte> lone = {std::byte{0x00}, std::byte{0xD8}, std::byte{0}, std::byte{0}};
  put(key, "lone", platform::kRegSz, lone);

  EXPECT_EQ(*get_registry_u32(kHkeyLocalMachine, "SOFTWARE\\Reads", "q5"), 5u);
  EXPECT_EQ(*get_registry_string(kHkeyLocalMachine, "SOFTWARE\\Reads", "nuls"), "ab");
  // as_text selects the getter. The codes are HRESULT forms of Win32 errors: 0x8007000D is invalid
  // data, 0x800700EA more data, 0x80070459 no Unicode translation and 0x80070002 not found.
  struct Case {
    const char* name;
    bool as_text;
    std::uint32_t code;  // the root Windows error
  } cases[] = {
      {"sz", false, 0x8007000D},     {"q32", false, 0x8007000D},
      {"short", false, 0x8007000D},  {"long", false, 0x800700EA},  // more than 8 bytes: the query's own error
      {"dw", true, 0x8007000D},      {"lone", true, 0x80070459},
      {"missing", true, 0x80070002}, {"missing", false, 0x80070002},
  };
  for (const auto& c : cases) {
    // error() is taken without a check first, so a row added to the table must describe a read
    // that fails.
    auto report = c.as_text ? get_registry_string(kHkeyLocalMachine, "SOFTWARE\\Reads", c.name).error()
                            : get_registry_u32(kHkeyLocalMachine, "SOFTWARE\\Reads", c.name).error();
    // The outer text is the same for all rows. What went wrong is told apart by the OsError held
    // inside the report.
    EXPECT_EQ(report.plain_text(), "failed to get registry value") << c.name;
    ASSERT_NE(report.find<platform::OsError>(), nullptr);
    EXPECT_EQ(static_cast<std::uint32_t>(report.find<platform::OsError>()->code()), c.code) << c.name;
  }
}

TEST_F(RegistryTest, DeletingWhatDoesNotExistFails) {
  auto value = delete_registry_value(kHkeyLocalMachine, "SOFTWARE\\Microsoft", "Nope");
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().plain_text(), "failed to delete registry value");
  auto key = delete_registry_subkey(kHkeyLocalMachine, "SOFTWARE\\Nope");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().plain_text(), "failed to delete subkey");
  // With the key itself missing, the failure comes from opening it, so the text differs from that
  // of a missing value in an existing key.
  auto no_key = delete_registry_value(kHkeyLocalMachine, "SOFTWARE\\Nope", "v");
  EXPECT_EQ(no_key.error().plain_text(), "failed to open registry key with name `SOFTWARE\\Nope`");

  // Gone holds a subkey with a value in it. Deleting Gone must remove the whole tree and not stop
  // at the child.
  ASSERT_TRUE(set_registry_value(kHkeyLocalMachine, "SOFTWARE\\Gone\\Sub", "v", RegistryValue::dword(1)));
  ASSERT_TRUE(delete_registry_subkey(kHkeyLocalMachine, "SOFTWARE\\Gone"));
  EXPECT_FALSE(*admin::key_exists(tm.machine(), "HKLM\\SOFTWARE\\Gone"));
}

TEST_F(RegistryTest, OnlyAnEmptyKeyIsDeletedIfEmpty) {
  ASSERT_TRUE(set_registry_value(kHkeyLocalMachine, "SOFTWARE\\Made\\Leaf", "v", RegistryValue::dword(1)));
  // The dereferenced false means that the call worked and left the key alone; being non-empty is
  // not an error.
  EXPECT_FALSE(*delete_registry_key_if_empty(kHkeyLocalMachine, "SOFTWARE\\Made\\Leaf"));  // holds a value
  EXPECT_FALSE(*delete_registry_key_if_empty(kHkeyLocalMachine, "SOFTWARE\\Made"));        // holds a key
  // Order matters from here on: Leaf becomes empty once its value is gone, and Made becomes empty
  // once Leaf is gone.
  ASSERT_TRUE(delete_registry_value(kHkeyLocalMachine, "SOFTWARE\\Made\\Leaf", "v"));
  EXPECT_TRUE(*delete_registry_key_if_empty(kHkeyLocalMachine, "SOFTWARE\\Made\\Leaf"));
  EXPECT_TRUE(*delete_registry_key_if_empty(kHkeyLocalMachine, "SOFTWARE\\Made"));
  EXPECT_FALSE(*admin::key_exists(tm.machine(), "HKLM\\SOFTWARE\\Made"));
  EXPECT_FALSE(*delete_registry_key_if_empty(kHkeyLocalMachine, "SOFTWARE\\Made"));  // missing
  ASSERT_TRUE(admin::create_key(tm.machine(), "HKLM\\SOFTWARE\\Locked"));
  // Without the right to query, the function cannot tell whether the key is empty. It must return
  // an error, since false would claim that it had looked.
  ASSERT_TRUE(admin::deny_access(tm.machine(), "HKLM\\SOFTWARE\\Locked", platform::kKeyQueryValue));
  auto locked = delete_registry_key_if_empty(kHkeyLocalMachine, "SOFTWARE\\Locked");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().plain_text(), "failed to open registry key with name `SOFTWARE\\Locked`");
}

TEST_F(RegistryTest, KeyExistenceSeparatesMissingFromUnreadable) {
  EXPECT_TRUE(*registry_key_exists(kHkeyLocalMachine, "SOFTWARE\\Microsoft"));
  EXPECT_FALSE(*registry_key_exists(kHkeyLocalMachine, "SOFTWARE\\Nope"));
  ASSERT_TRUE(admin::create_key(tm.machine(), "HKLM\\SOFTWARE\\Locked"));
  ASSERT_TRUE(admin::deny_access(tm.machine(), "HKLM\\SOFTWARE\\Locked", platform::kKeyQueryValue));
  // A missing key gives false, a key that refuses access gives an error. Otherwise a caller would
  // take a locked key for an absent one.
  auto locked = registry_key_exists(kHkeyLocalMachine, "SOFTWARE\\Locked");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), WindowsError::OpenKeyError("Access is denied. (0x80070005)"));
  EXPECT_EQ(display(locked.error()), "Failed to open registry key: Access is denied. (0x80070005)");
}

// Each Windows call that fails maps to its own context.
TEST_F(RegistryTest, EachFailingCallMapsToItsContext) {
  // The starting value is 1 and the failing writes below try 2, so the last check can tell whether
  // one of them got through.
  ASSERT_TRUE(set_registry_value(kHkeyLocalMachine, "SOFTWARE\\Map", "v", RegistryValue::dword(1)));
  struct Case {
    const char* operation;
    std::function<std::optional<std::string>()> run;  // the plain text of the failure
    const char* text;
  };
  // A call that succeeds gives nullopt. The comparison with the expected text then fails cleanly,
  // without touching an error that is not there.
  auto plain = [](const auto& r) -> std::optional<std::string> {
    if (r) return std::nullopt;
    return r.error().plain_text();
  };
  // The calls are wrapped in lambdas because they must run after the failure has been armed in the
  // loop. Setting a value opens its key through RegCreateKeyExW, so that row carries the same text
  // as the failed RegOpenKeyExW.
  const Case cases[] = {
      {"RegCreateKeyExW",
       [&] { return plain(set_registry_value(kHkeyLocalMachine, "SOFTWARE\\Map", "v", RegistryValue::dword(2))); },
       "failed to open registry key with name `SOFTWARE\\Map`"},
      {"RegSetValueExW",
       [&] { return plain(set_registry_value(kHkeyLocalMachine, "SOFTWARE\\Map", "v", RegistryValue::dword(2))); },
       "failed to set registry value"},
      {"RegOpenKeyExW", [&] { return plain(get_registry_u32(kHkeyLocalMachine, "SOFTWARE\\Map", "v")); },
       "failed to open registry key with name `SOFTWARE\\Map`"},
      {"RegQueryValueExW", [&] { return plain(get_registry_string(kHkeyLocalMachine, "SOFTWARE\\Map", "v")); },
       "failed to get registry value"},
      {"RegDeleteValueW", [&] { return plain(delete_registry_value(kHkeyLocalMachine, "SOFTWARE\\Map", "v")); },
       "failed to delete registry value"},
      {"RegDeleteTreeW", [&] { return plain(delete_registry_subkey(kHkeyLocalMachine, "SOFTWARE\\Map")); },
       "failed to delete subkey"},
  };
  for (const auto& c : cases) {
    tm.fail_next("registry", c.operation, platform::kErrorAccessDenied);
    EXPECT_EQ(c.run(), c.text) << c.operation;
  }
  // Existence turns just "not found" into false; another failure of the same call, here an invalid
  // handle, is passed on as an error.
  tm.fail_next("registry", "RegOpenKeyExW", platform::kErrorInvalidHandle);
  auto odd = registry_key_exists(kHkeyLocalMachine, "SOFTWARE\\Map");
  EXPECT_EQ(odd.error(), WindowsError::OpenKeyError("The handle is invalid. (0x80070006)"));
  // Nothing was changed by the failed calls.
  EXPECT_EQ(*get_registry_u32(kHkeyLocalMachine, "SOFTWARE\\Map", "v"), 1u);
}

TEST_F(RegistryTest, AFailedCloseIsLoggedAndChangesNothing) {
  // The write is finished by the time the key is closed, so the failed close must not turn the
  // success into an error. It leaves one log entry.
  tm.fail_next("registry", "RegCloseKey", platform::kErrorInvalidHandle);
  ASSERT_TRUE(set_registry_value(kHkeyLocalMachine, "SOFTWARE\\Close", "v", RegistryValue::dword(1)));
  EXPECT_EQ(cap->find("winapi call failed").size(), 1u);
  EXPECT_EQ(tm->open_handles(), 1u);  // the simulated close failed, so the key stays open
  // Close it for real so the fixture finds nothing left.
  auto reg = platform::registry();
  // Tries the 64 values 0x100, 0x104 up to 0x1FC and ignores the results, since the leaked
  // handle's value is not known here. The armed failure is used up by now, so the close works. A
  // handle outside this range would stay open and fail TearDown.
  for (std::uint64_t h = 0x100; h < 0x200; h += 4) (void)reg->close_key(platform::Hkey{h});
}

TEST_F(RegistryTest, SetIsTracedAndItsFailureLoggedInTheSpan) {
  tm.fail_next("registry", "RegSetValueExW", platform::kErrorAccessDenied);
  ASSERT_FALSE(set_registry_value(kHkeyLocalMachine, "SOFTWARE\\Trace", "v", RegistryValue::dword(5)));
  auto spans = cap->spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "set_registry_value");
  EXPECT_EQ(spans[0].level, logging::Level::Debug);
  // The root is logged by its name, not by its number.
  EXPECT_EQ(spans[0].field("hkey"), "HKEY_LOCAL_MACHINE");
  EXPECT_EQ(spans[0].field("subkey"), "SOFTWARE\\Trace");
  EXPECT_EQ(spans[0].field("value_name"), "v");
  EXPECT_EQ(spans[0].field("data"), "Dword(5)");
  auto failed = cap->find("set_registry_value failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, logging::Level::Error);
  // The error must be logged while the span is still open, or the entry would lose the key and
  // value names attached to it.
  EXPECT_TRUE(failed[0].in_span("set_registry_value"));
  // This form joins the context and the Windows cause, whereas plain_text gives the context alone.
  EXPECT_EQ(failed[0].field("error"), "failed to set registry value: Access is denied. (0x80070005)");
}

// The debug form names the type and quotes the content, with bytes as two upper-case hex digits:
// 0x0A gives "0A". A type number without a name, such as 99, is printed as it is.
TEST(RegistryValueText, DebugFormsNameTheType) {
  EXPECT_EQ(debug_text(RegistryValue::string("x")), "String(\"x\")");
  EXPECT_EQ(debug_text(RegistryValue::multi_string({"a", "b"})), "MultiString([\"a\", \"b\"])");
  EXPECT_EQ(debug_text(RegistryValue::binary({std::byte{0x0A}})), "Binary(\"0A\")");
  EXPECT_EQ(debug_text(RegistryValue::raw(99, {})), "Value(99, \"\")");
  EXPECT_EQ(display(RegistryError::OpenKey("A\\B")), "failed to open registry key with name `A\\B`");
  EXPECT_EQ(display(RegistryError::Token()), "failed to acquire user token");
  EXPECT_EQ(display(RegistryError::SidError()), "failed to get SID");
  // The debug form shows the variant and its field, while display gives the sentence meant for a
  // reader.
  EXPECT_EQ(debug_text(RegistryError::OpenKey("K")), "OpenKey { key_name: \"K\" }");
}

}  // namespace
