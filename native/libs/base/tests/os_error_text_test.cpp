/*
 * Checks that base::os_error_text puts the code in parentheses after the message, for a bare
 * number, an error_code and a message given by the caller.
 */
#include "base/os_error_text.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace {

TEST(OsErrorText, SystemMessageAndCode) {
  EXPECT_EQ(base::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(base::os_error_text(std::error_code(EACCES, std::system_category())), "Permission denied (os error 13)");
  EXPECT_EQ(base::os_error_text("The pipe has been ended.", 109), "The pipe has been ended. (os error 109)");
  EXPECT_EQ(base::os_error_text(99999), "Unknown error 99999 (os error 99999)");
}

}  // namespace
