// The registry facility of the simulated machine behaves as the Reg* calls do.
#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/backends.hpp"
#include "platform/reg_data.hpp"
#include "platform/sim/registry_admin.hpp"
#include "platform/sim/test_machine.hpp"
#include "platform/utf16.hpp"

namespace {

using namespace platform;

class SimRegistryTest : public ::testing::Test {
 protected:
  // Declared before reg, so the registry is asked for only once the test's machine is in place.
  sim::TestMachine tm;
  std::shared_ptr<Registry> reg = platform::registry();

  // Records a failure without stopping the test, since ASSERT cannot be used in a function that
  // returns a value. The caller then gets an empty key.
  Hkey open(Hkey root, std::u16string_view path, Dword access = kKeyRead) {
    auto k = reg->open_key(root, path, 0, access);
    EXPECT_TRUE(k) << (k ? "" : display(k.error()));
    return k.value_or(Hkey{});
  }
  // Like open(), but with full access by default, and it drops the disposition. A test that needs
  // to know whether the key was new calls create_key itself.
  Hkey create(Hkey root, std::u16string_view path, Dword access = kKeyAllAccess) {
    auto k = reg->create_key(root, path, 0, access);
    EXPECT_TRUE(k) << (k ? "" : display(k.error()));
    return k ? k->key : Hkey{};
  }
  // Turns success into kSOk, so one EXPECT_EQ can check a result and show the code it got.
  static Hresult code_of(const OsResult<void>& r) { return r ? kSOk : r.error().code(); }
};

TEST_F(SimRegistryTest, CreateMakesEveryMissingKeyAndReportsDisposition) {
  // One call makes A, B and C, since only SOFTWARE exists. The lower-case path below then finds
  // the same key, because key names are compared without regard to case.
  auto first = reg->create_key(kHkeyLocalMachine, u"SOFTWARE\\A\\B\\C", 0, kKeyWrite);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->disposition, kRegCreatedNewKey);
  auto again = reg->create_key(kHkeyLocalMachine, u"software\\a\\b\\c", 0, kKeyWrite);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->disposition, kRegOpenedExistingKey);
  EXPECT_TRUE(reg->close_key(first->key));
  EXPECT_TRUE(reg->close_key(again->key));
  // Names keep the case they were created with.
  auto listing = sim::admin::list_key(tm.machine(), "HKLM\\SOFTWARE\\A");
  ASSERT_TRUE(listing);
  // The second, lower-case create must not rename anything, so the key is still listed as B and
  // not b.
  EXPECT_EQ(listing->sub_keys, std::vector<std::string>{"B"});
  EXPECT_EQ(tm->open_handles(), 0u);
}

TEST_F(SimRegistryTest, PathAndHiveErrorsUseWindowsCodes) {
  // Each row is one call: create picks create_key or open_key, and error is the Win32 code
  // expected from it.
  struct Case {
    Hkey root;
    std::u16string path;
    bool create;
    Dword error;
  } cases[] = {
      {kHkeyLocalMachine, u"SOFTWARE\\Missing", false, kErrorFileNotFound},
      {kHkeyLocalMachine, u"SOFTWARE\\\\Double", true, kErrorBadPathname},
      {kHkeyLocalMachine, u"NewHive", true, kErrorAccessDenied},  // no new hives below HKLM
      {kHkeyLocalMachine, u"NewHive\\Deeper\\Still", true, kErrorAccessDenied},
      {kHkeyUsers, u"S-1-5-21-1-2-3-4", true, kErrorAccessDenied},
      {kHkeyUsers, u"S-1-5-21-1-2-3-4\\Software", true, kErrorAccessDenied},
      {Hkey{0x12345}, u"X", false, kErrorInvalidHandle},
      {Hkey{0x80000004}, u"X", false, kErrorInvalidHandle},  // HKEY_PERFORMANCE_DATA
  };
  for (const auto& c : cases) {
    // A failing call is made twice, first to see that it fails and then for its code. That works
    // because a refused call changes nothing, so the second attempt meets the same state.
    Hresult got = c.create ? (reg->create_key(c.root, c.path, 0, kKeyWrite)
                                  ? kSOk
                                  : reg->create_key(c.root, c.path, 0, kKeyWrite).error().code())
                           : (reg->open_key(c.root, c.path, 0, kKeyRead)
                                  ? kSOk
                                  : reg->open_key(c.root, c.path, 0, kKeyRead).error().code());
    // The table holds plain Win32 codes while errors carry HRESULTs, so the code is wrapped first:
    // 5 becomes 0x80070005.
    EXPECT_EQ(got, hresult_from_win32(c.error)) << from_utf16_lossy(c.path);
  }
  // A case that succeeded by mistake would leave a key open and show up here too.
  EXPECT_EQ(tm->open_handles(), 0u);
}

TEST_F(SimRegistryTest, QueryFollowsTheTwoCallProtocol) {
  Hkey key = create(kHkeyLocalMachine, u"SOFTWARE\\Q");
  auto text = reg_data::sz("hello");
  ASSERT_TRUE(reg->set_value(key, u"Greeting", kRegSz, text));

  Dword type = 0, size = 0;
  // With no data buffer the call succeeds and gives only the type and size, which is how a caller
  // learns how much to allocate.
  ASSERT_TRUE(reg->query_value(key, u"greeting", &type, nullptr, &size));  // names are case-blind
  EXPECT_EQ(type, kRegSz);
  EXPECT_EQ(size, 12u);  // five units and the NUL

  std::vector<std::byte> small(4);
  Dword small_size = 4;
  // 4 bytes are too few for 12, so the call fails with kErrorMoreData, yet it still sets the size
  // needed. small_size is a variable of its own, which leaves size at 12 for the full read.
  auto more = reg->query_value(key, u"Greeting", &type, small.data(), &small_size);
  ASSERT_FALSE(more);
  EXPECT_TRUE(more.error().is_win32(kErrorMoreData));
  EXPECT_EQ(small_size, 12u);

  std::vector<std::byte> full(size);
  ASSERT_TRUE(reg->query_value(key, u"Greeting", &type, full.data(), &size));
  EXPECT_EQ(full, text);

  EXPECT_EQ(code_of(reg->query_value(key, u"Nope", &type, nullptr, &size)), hresult_from_win32(kErrorFileNotFound));
  // The empty name stands for the key's default value. It does not exist until it is set, and
  // after that it is read like any other value.
  EXPECT_EQ(code_of(reg->query_value(key, u"", &type, nullptr, &size)),
            hresult_from_win32(kErrorFileNotFound));  // no default value yet
  ASSERT_TRUE(reg->set_value(key, u"", kRegDword, reg_data::dword(7)));
  ASSERT_TRUE(reg->query_value(key, u"", &type, nullptr, &size));
  EXPECT_EQ(type, kRegDword);
  EXPECT_TRUE(reg->close_key(key));
}

TEST_F(SimRegistryTest, HandleRightsAndDeniedKeysAreEnforced) {
  // The handle keeps the rights it was opened with, even though the same call created the key.
  Hkey read_only = create(kHkeyLocalMachine, u"SOFTWARE\\R", kKeyRead);
  EXPECT_EQ(code_of(reg->set_value(read_only, u"v", kRegDword, reg_data::dword(1))), kEAccessDenied);
  // The value v was never written, so access denied and not file not found shows that the rights
  // are checked before the value is looked up.
  EXPECT_EQ(code_of(reg->delete_value(read_only, u"v")), kEAccessDenied);
  EXPECT_TRUE(reg->close_key(read_only));

  ASSERT_TRUE(sim::admin::create_key(tm.machine(), "HKLM\\SOFTWARE\\Locked"));
  // Both rights are denied because the two calls below need different ones: opening asks for read,
  // deleting the tree for delete.
  ASSERT_TRUE(sim::admin::deny_access(tm.machine(), "HKLM\\SOFTWARE\\Locked", kKeyRead | kDeleteAccess));
  auto denied = reg->open_key(kHkeyLocalMachine, u"SOFTWARE\\Locked", 0, kKeyRead);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code(), kEAccessDenied);
  EXPECT_EQ(code_of(reg->delete_tree(kHkeyLocalMachine, u"SOFTWARE\\Locked")), kEAccessDenied);
  // Neither refused call may leave a handle behind.
  EXPECT_EQ(tm->open_handles(), 0u);
}

TEST_F(SimRegistryTest, DeleteTreeRemovesTheKeyOrOnlyWhatIsBeneath) {
  // Setting a value through the admin functions also makes the missing keys, so this line creates
  // T, A and B.
  ASSERT_TRUE(sim::admin::set_value(tm.machine(), "HKLM\\SOFTWARE\\T\\A\\B", "x", kRegDword, reg_data::dword(1)));
  ASSERT_TRUE(sim::admin::set_value(tm.machine(), "HKLM\\SOFTWARE\\T", "top", kRegDword, reg_data::dword(1)));
  Hkey t = open(kHkeyLocalMachine, u"SOFTWARE\\T", kKeyAllAccess);
  // An empty path means the key of the handle itself, so its subkeys and values go while T stays
  // and the handle remains usable.
  ASSERT_TRUE(reg->delete_tree(t, u""));  // everything beneath, not the key
  auto listing = sim::admin::list_key(tm.machine(), "HKLM\\SOFTWARE\\T");
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->sub_keys.empty());
  EXPECT_TRUE(listing->values.empty());

  // Named from its parent, the key itself goes too, even though t is still open on it.
  ASSERT_TRUE(reg->delete_tree(kHkeyLocalMachine, u"SOFTWARE\\T"));
  // The handle now names a deleted key.
  EXPECT_EQ(code_of(reg->set_value(t, u"v", kRegDword, reg_data::dword(1))), hresult_from_win32(kErrorKeyDeleted));
  // A handle to a deleted key is still an open handle and has to be closed like any other.
  EXPECT_TRUE(reg->close_key(t));
  EXPECT_EQ(code_of(reg->delete_tree(kHkeyLocalMachine, u"SOFTWARE\\T")), hresult_from_win32(kErrorFileNotFound));
  // Hives stay.
  EXPECT_EQ(code_of(reg->delete_tree(kHkeyLocalMachine, u"SOFTWARE")), kEAccessDenied);
  EXPECT_EQ(code_of(reg->delete_tree(kHkeyUsers, u".DEFAULT")), kEAccessDenied);
  // Emptying a root would take its hives: refused the same way.
  for (Hkey root : {kHkeyLocalMachine, kHkeyUsers}) {
    // Tried on the predefined root and then on an opened handle to it, since an empty path given
    // to open() yields a real handle that reaches the same key.
    EXPECT_EQ(code_of(reg->delete_tree(root, u"")), kEAccessDenied);
    Hkey opened = open(root, u"", kKeyAllAccess);
    EXPECT_EQ(code_of(reg->delete_tree(opened, u"")), kEAccessDenied);
    EXPECT_TRUE(reg->close_key(opened));
  }
  EXPECT_TRUE(*sim::admin::key_exists(tm.machine(), "HKLM\\SOFTWARE"));
  EXPECT_TRUE(*sim::admin::key_exists(tm.machine(), "HKU\\.DEFAULT"));
}

TEST_F(SimRegistryTest, ThirtyTwoBitViewIsRedirectedBelowSoftware) {
  // With the 32-bit flag the path is redirected to SOFTWARE\WOW6432Node\Vendor. The two checks by
  // admin path below show that the key is there and that the plain path has none.
  Hkey k32 = create(kHkeyLocalMachine, u"SOFTWARE\\Vendor", kKeyWrite | kKeyWow64_32Key);
  ASSERT_TRUE(reg->set_value(k32, u"bits", kRegDword, reg_data::dword(32)));
  EXPECT_TRUE(reg->close_key(k32));
  EXPECT_TRUE(*sim::admin::key_exists(tm.machine(), "HKLM\\SOFTWARE\\WOW6432Node\\Vendor"));
  EXPECT_FALSE(*sim::admin::key_exists(tm.machine(), "HKLM\\SOFTWARE\\Vendor"));
  EXPECT_FALSE(reg->open_key(kHkeyLocalMachine, u"SOFTWARE\\Vendor", 0, kKeyRead | kKeyWow64_64Key));

  // A key opened in the 32-bit view keeps it for keys opened below it.
  Hkey software32 = open(kHkeyLocalMachine, u"SOFTWARE", kKeyRead | kKeyWow64_32Key);
  // No view is asked for here, so it has to come from software32. Without that, the lookup would
  // go to the plain SOFTWARE\Vendor, which does not exist.
  auto vendor = reg->open_key(software32, u"Vendor", 0, kKeyRead);
  ASSERT_TRUE(vendor);
  EXPECT_TRUE(reg->close_key(*vendor));
  EXPECT_TRUE(reg->close_key(software32));
  // Outside SOFTWARE both views are one.
  EXPECT_TRUE(reg->close_key(open(kHkeyLocalMachine, u"SYSTEM\\CurrentControlSet", kKeyRead | kKeyWow64_32Key)));
}

TEST_F(SimRegistryTest, PredefinedRootsMapToTheirKeys) {
  ASSERT_TRUE(
      sim::admin::set_value(tm.machine(), "HKLM\\SOFTWARE\\Classes\\.exam", "", kRegSz, reg_data::sz("examfile")));
  Dword type = 0, size = 0;
  // HKEY_CLASSES_ROOT has no storage of its own here: the value set under HKLM\SOFTWARE\Classes is
  // found through it.
  Hkey classes = open(kHkeyClassesRoot, u".exam");
  EXPECT_TRUE(reg->query_value(classes, u"", &type, nullptr, &size));
  EXPECT_TRUE(reg->close_key(classes));
  // HKEY_CURRENT_CONFIG is tested in the other direction: the key is created through the root and
  // then looked up at its real place below HKLM\SYSTEM.
  Hkey config = create(kHkeyCurrentConfig, u"Software\\Fonts");
  EXPECT_TRUE(reg->close_key(config));
  EXPECT_TRUE(*sim::admin::key_exists(tm.machine(),
                                      "HKLM\\SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current\\Software\\Fonts"));
  // Closing a predefined key does nothing and succeeds; closing twice fails.
  EXPECT_TRUE(reg->close_key(kHkeyLocalMachine));
  Hkey k = open(kHkeyLocalMachine, u"SOFTWARE");
  EXPECT_TRUE(reg->close_key(k));
  // The first close ended the handle, so its number no longer names anything.
  EXPECT_EQ(code_of(reg->close_key(k)), hresult_from_win32(kErrorInvalidHandle));
}

TEST_F(SimRegistryTest, EnumerationListsKeysSortedAndValuesInCreationOrder) {
  Hkey key = create(kHkeyLocalMachine, u"SOFTWARE\\E");
  // The same three names are used for values and for subkeys, so the two listings below differ
  // only in how each kind is ordered.
  for (auto name : {u"zeta", u"Alpha", u"mid"}) {
    ASSERT_TRUE(reg->set_value(key, name, kRegDword, reg_data::dword(1)));
    EXPECT_TRUE(reg->close_key(create(key, name)));
  }
  std::vector<std::string> keys, values;
  // There is no count to loop to. As on Windows, the index goes up until the call reports that
  // there are no more items.
  for (Dword i = 0;; ++i) {
    auto k = reg->enum_key(key, i);
    if (!k) {
      EXPECT_TRUE(k.error().is_win32(kErrorNoMoreItems));
      break;
    }
    keys.push_back(from_utf16_lossy(*k));
  }
  for (Dword i = 0;; ++i) {
    auto v = reg->enum_value(key, i);
    if (!v) break;
    values.push_back(from_utf16_lossy(v->name));
    EXPECT_EQ(v->data_size, 4u);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "mid", "zeta"}));
  EXPECT_EQ(values, (std::vector<std::string>{"zeta", "Alpha", "mid"}));
  EXPECT_TRUE(reg->close_key(key));
}

// The names from `index` on until ERROR_NO_MORE_ITEMS.
std::vector<std::string> value_names(Registry& reg, Hkey key, Dword index = 0) {
  std::vector<std::string> out;
  for (;; ++index) {
    auto v = reg.enum_value(key, index);
    if (!v) {
      // Any error ends the loop, but only the one for the end of the list is accepted; another is
      // recorded as a failure with its text.
      EXPECT_TRUE(v.error().is_win32(kErrorNoMoreItems)) << display(v.error());
      return out;
    }
    out.push_back(from_utf16_lossy(v->name));
  }
}

TEST_F(SimRegistryTest, ValuesEnumerateInCreationOrderAtEveryIndexAndThroughEveryHandle) {
  Hkey key = create(kHkeyLocalMachine, u"SOFTWARE\\Many");
  std::vector<std::string> made;
  // Names are made from v199 down to v000, so the value at index i is named after 199 - i. An
  // enumeration sorted by name would come out exactly reversed.
  for (int i = 199; i >= 0; --i) {  // creation order is not the names' order
    made.push_back(fmt::format("v{:03}", i));
    ASSERT_TRUE(reg->set_value(key, to_utf16(made.back()), kRegDword, reg_data::dword(i)));
  }
  // Set again, a value keeps its place and shows its new size.
  ASSERT_TRUE(reg->set_value(key, u"v150", kRegSz, reg_data::sz("longer")));
  EXPECT_EQ(value_names(*reg, key), made);
  // Index 49 holds v150, since 199 - 49 = 150. Setting the value again changed its type and size
  // but did not move it to the end.
  auto changed = reg->enum_value(key, 49);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->name, u"v150");
  EXPECT_EQ(changed->type, kRegSz);
  // Six characters and the NUL make 7 units of 2 bytes, which is 14.
  EXPECT_EQ(changed->data_size, 14u);

  // Any index in any order names the value at that place.
  for (Dword index : {57u, 3u, 3u, 4u, 199u, 0u, 120u, 119u, 121u}) {
    // The indexes repeat, step forward and back, and jump, so the answer must not depend on which
    // index the handle asked for last.
    auto v = reg->enum_value(key, index);
    ASSERT_TRUE(v) << index;
    EXPECT_EQ(from_utf16_lossy(v->name), made[index]) << index;
  }
  // The 200 values have indexes 0 to 199, so 200 is the first one past the end.
  auto past = reg->enum_value(key, 200);
  ASSERT_FALSE(past);
  EXPECT_TRUE(past.error().is_win32(kErrorNoMoreItems));

  // Two handles of one key, stepped in turn, each list every value.
  Hkey second = open(kHkeyLocalMachine, u"SOFTWARE\\Many");
  std::vector<std::string> first_names, second_names;
  for (Dword i = 0; i < 200; ++i) {
    first_names.push_back(from_utf16_lossy(reg->enum_value(key, i)->name));
    // The second handle walks from 199 down to 0 while the first walks up. A position shared
    // between handles of one key would mix up the two lists. The names come out backwards, hence
    // the reverse before comparing.
    second_names.push_back(from_utf16_lossy(reg->enum_value(second, 199 - i)->name));
  }
  std::reverse(second_names.begin(), second_names.end());
  EXPECT_EQ(first_names, made);
  EXPECT_EQ(second_names, made);
  EXPECT_TRUE(reg->close_key(second));
  EXPECT_TRUE(reg->close_key(key));
}

// Values deleted or added while a loop enumerates them: every value that is
// there throughout is listed once, a deleted one not yet listed is not, and a
// new one comes at the end.
TEST_F(SimRegistryTest, ValuesChangedDuringAnEnumerationAreListedOnceOrNot) {
  Hkey key = create(kHkeyLocalMachine, u"SOFTWARE\\Changing");
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(reg->set_value(key, to_utf16(fmt::format("a{}", i)), kRegDword, reg_data::dword(i)));
  std::vector<std::string> listed;
  // Lists a0 to a4 and stops in the middle, leaving the handle's enumeration at a4 when the values
  // change.
  for (Dword i = 0; i < 5; ++i) listed.push_back(from_utf16_lossy(reg->enum_value(key, i)->name));
  ASSERT_TRUE(reg->delete_value(key, u"a2"));  // listed before
  ASSERT_TRUE(reg->delete_value(key, u"a4"));  // the one listed last
  ASSERT_TRUE(reg->delete_value(key, u"a7"));  // not listed yet
  ASSERT_TRUE(reg->set_value(key, u"late", kRegDword, reg_data::dword(1)));
  // Goes on at index 5 as an unaware caller would. Eight values are left, a0, a1, a3, a5, a6, a8,
  // a9 and late, so counting afresh to index 5 would give a8 and skip a5 and a6. The enumeration
  // has to continue after the last value listed.
  auto rest = value_names(*reg, key, 5);
  listed.insert(listed.end(), rest.begin(), rest.end());
  // a2 and a4 are here because they were listed before they were deleted. a7 was deleted before
  // its turn and is missing.
  EXPECT_EQ(listed, (std::vector<std::string>{"a0", "a1", "a2", "a3", "a4", "a5", "a6", "a8", "a9", "late"}));
  // A new loop lists what is there now.
  EXPECT_EQ(value_names(*reg, key), (std::vector<std::string>{"a0", "a1", "a3", "a5", "a6", "a8", "a9", "late"}));
  EXPECT_TRUE(reg->close_key(key));
}

TEST_F(SimRegistryTest, NamesWithUnpairedSurrogatesRoundTrip) {
  std::u16string odd = u"bad";
  // 0xD800 is the first half of a surrogate pair and has no second half here, so the name is not
  // valid UTF-16. Windows allows such names.
  odd += static_cast<char16_t>(0xD800);
  Hkey key = create(kHkeyLocalMachine, u"SOFTWARE\\" + odd);
  ASSERT_TRUE(reg->set_value(key, odd, kRegBinary, reg_data::dword(1)));
  auto name = reg->enum_value(key, 0);
  ASSERT_TRUE(name);
  // Compared as UTF-16 units, since a lossy conversion to UTF-8 would hide a changed unit. The
  // name must be stored in a form that keeps the lone surrogate.
  EXPECT_EQ(name->name, odd);
  EXPECT_TRUE(reg->close_key(key));
}

}  // namespace
