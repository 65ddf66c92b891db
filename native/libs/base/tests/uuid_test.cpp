/*
 * Checks the version 4 marking and the text form of UUIDs on fixed bytes.
 */
#include "base/uuid.hpp"

#include <gtest/gtest.h>

namespace {

// All ones show which bits are cleared, all zeros which are set: the version digit becomes 4, and
// the variant digit turns from f to b and from 0 to 8.
TEST(Uuid, VersionAndVariantBitsAreSetAndTheRestKept) {
  base::UuidBytes ones;
  ones.fill(0xFF);
  EXPECT_EQ(base::uuid_text(base::uuid_v4(ones)), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  base::UuidBytes zeros{};
  EXPECT_EQ(base::uuid_text(base::uuid_v4(zeros)), "00000000-0000-4000-8000-000000000000");
}

TEST(Uuid, TextIsEightFourFourFourTwelveLowerCase) {
  base::UuidBytes b{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
  EXPECT_EQ(base::uuid_text(b), "01234567-89ab-cdef-fedc-ba9876543210");
}

}  // namespace
