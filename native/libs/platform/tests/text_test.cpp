// Text forms of the seam: UTF-16 conversions, registry data, OS errors.
#include <gtest/gtest.h>

#include "platform/os_error.hpp"
#include "platform/reg_data.hpp"
#include "platform/registry.hpp"
#include "platform/utf16.hpp"

namespace {

using namespace platform;

TEST(Utf16, StrictLossyAndReplacingConversions) {
  std::u16string lone = u"a";
  lone += static_cast<char16_t>(0xDC00);
  lone += u"b";
  EXPECT_FALSE(from_utf16(lone));
  // The literal is split before the b, which would otherwise be read as another hex digit of \xBD.
  EXPECT_EQ(from_utf16_lossy(lone),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(replace_unpaired_surrogates(lone), u"a\uFFFDb");
  EXPECT_EQ(find_unpaired_surrogate(lone), char16_t{0xDC00});
  EXPECT_EQ(*from_utf16(u"h\u00e9 \U0001F600"), "h\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(to_utf16("h\xC3\xA9 \xF0\x9F\x98\x80"), u"h\u00e9 \U0001F600");
  EXPECT_EQ(to_utf16("bad\xFF"), u"bad\uFFFD");
  // WTF-8 can carry a lone surrogate, so this round trip loses nothing where strict UTF-8 refuses
  // and the lossy form replaces.
  EXPECT_EQ(from_wtf8(to_wtf8(lone)), lone);
}

TEST(RegData, ByteFormsOfEachType) {
  // Two characters and the terminator at two bytes each make 6 bytes.
  EXPECT_EQ(reg_data::sz("ab").size(), 6u);
  // The lowest byte comes first, so 0x01020304 starts with 4.
  EXPECT_EQ(reg_data::dword(0x01020304)[0], std::byte{4});
  EXPECT_EQ(reg_data::qword(5).size(), 8u);
  auto multi = reg_data::multi_sz({"one", "two"});
  // Each text takes three units and its null, and one more null ends the list: 9 units, 18 bytes.
  EXPECT_EQ(multi.size(), (4 + 4 + 1) * 2u);
  EXPECT_EQ(reg_data::multi_sz_texts(multi), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(reg_data::to_display(kRegMultiSz, multi), "one\\0two");
  EXPECT_EQ(reg_data::to_display(kRegDword, reg_data::dword(255)), "0xff");
  // Binary data is shown in memory order: 0xABCD is stored as CD AB 00 00.
  EXPECT_EQ(reg_data::to_display(kRegBinary, reg_data::dword(0xABCD)), "CDAB0000");
  EXPECT_EQ(reg_data::to_display(kRegSz, reg_data::sz("text")), "text");
}

TEST(OsError, DisplayIsMessageThenHresult) {
  EXPECT_EQ(display(OsError::from_win32(kErrorFileNotFound)),
            "The system cannot find the file specified. (0x80070002)");
  // A code without a known message is shown alone, without brackets.
  EXPECT_EQ(display(OsError(static_cast<Hresult>(0x8033FFFF))), "0x8033FFFF");
  EXPECT_EQ(display(OsError(kEFail, "custom")), "custom (0x80004005)");
  // The Win32 code goes into the low 16 bits below 0x8007: 1008 is 0x3F0. Line by line the reverse
  // works only for codes of that form, so kEFail gives no Win32 code.
  EXPECT_EQ(OsError::from_win32(kErrorNoToken).code(), static_cast<Hresult>(0x800703F0));
  EXPECT_EQ(OsError::from_win32(kErrorNoToken).win32_code(), kErrorNoToken);
  EXPECT_EQ(OsError(kEFail).win32_code(), std::nullopt);
  // An NT status becomes an HRESULT by setting bit 0x10000000, which turns the leading C into D.
  EXPECT_EQ(hresult_from_nt(0xC0000023), static_cast<Hresult>(0xD0000023));
  EXPECT_EQ(predefined_key_name(kHkeyUsers), "HKEY_USERS");
}

}  // namespace
