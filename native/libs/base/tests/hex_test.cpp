/*
 * Checks the hex text of base::hex_lower and base::hex_upper, over all 256 byte values and over
 * several types of byte sequence.
 */
#include "base/hex.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

TEST(Hex, EveryByteGivesTwoDigitsHighNibbleFirst) {
  std::array<unsigned char, 256> all{};
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<unsigned char>(i);
  auto lower = base::hex_lower(all);
  auto upper = base::hex_upper(all);
  ASSERT_EQ(lower.size(), 512u);
  EXPECT_EQ(lower.substr(0, 8), "00010203");
  // Byte i fills characters 2i and 2i+1, so offset 30 shows byte 0f and then byte 10.
  EXPECT_EQ(lower.substr(std::size_t{2} * 0x0f, 4), "0f10");
  EXPECT_EQ(lower.substr(std::size_t{2} * 0xa9, 2), "a9");
  EXPECT_EQ(lower.substr(508), "feff");
  EXPECT_EQ(upper.substr(std::size_t{2} * 0xa9, 2), "A9");
  EXPECT_EQ(upper.substr(508), "FEFF");
  EXPECT_EQ(lower.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(upper.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

TEST(Hex, EveryFormOfBytesGivesTheSameText) {
  std::vector<std::byte> bytes{std::byte{0x00}, std::byte{0x7f}, std::byte{0x80}, std::byte{0xc3}};
  EXPECT_EQ(base::hex_lower(bytes), "007f80c3");
  EXPECT_EQ(base::hex_upper(bytes), "007F80C3");
  // The explicit length keeps the leading NUL, at which a view of the plain literal would end.
  EXPECT_EQ(base::hex_lower(std::string_view("\x00\x7f\x80\xc3", 4)), "007f80c3");
  EXPECT_EQ(base::hex_lower(std::string_view()), "");
}

}  // namespace
