// Fixtures and small helpers shared by the tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace halvarin_models::hve::testing {

inline std::string fixture(const std::string& name) {
  std::ifstream in(std::string(HV_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << "missing fixture " << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the first occurrence of `from`, which must be there.
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "fixture lacks " << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The examRecord of the responses the tests build.
inline constexpr std::string_view kRecord =
    R"({"examId":1,"textToSpeechAccessed":false,"spellcheckAccessed":false,"mp3Accessed":false,)"
    R"("extendedTimeAccessed":false,"immersiveReaderAccessed":false})";

}  // namespace halvarin_models::hve::testing
