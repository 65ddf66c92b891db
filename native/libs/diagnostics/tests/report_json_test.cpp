// The report's JSON text, its summary flag and the timestamp form.
#include <gtest/gtest.h>

#include <chrono>

#include "diagnostics/diagnostics.hpp"
#include "text.hpp"

namespace diagnostics {
namespace {

// The arguments follow the field order of the host entry, so the three flags read as DNS, TCP 443
// and gRPC over h2. Leaving out `notes` gives an empty list, which the JSON shows as `[]` and not
// as null.
DiagnosticsHost host(std::string name, bool dns, bool tcp, bool h2, std::vector<std::string> notes = {}) {
  return {std::move(name), dns, tcp, h2, std::move(notes)};
}

struct JsonCase {
  // Also becomes the suffix of the generated test's name, so it must be unique among the cases and
  // made of letters and digits.
  const char* name;
  DiagnosticsReport report;
  const char* json;
};

class ReportJson : public testing::TestWithParam<JsonCase> {};

// The whole text is compared, so a case fixes key order, two-space indentation and the lack of a
// final line break as well as the values.
TEST_P(ReportJson, WritesTheExactText) { EXPECT_EQ(GetParam().report.to_pretty_json(), GetParam().json); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ReportJson,
    testing::Values(JsonCase{"EmptyHostsAndNullTexts",
                             {"2024-05-01T08:30:00Z", "2024-05-01T08:30:01.5Z", {}, {true, std::nullopt, std::nullopt}},
                             "{\n"
                             "  \"started_at\": \"2024-05-01T08:30:00Z\",\n"
                             "  \"finished_at\": \"2024-05-01T08:30:01.5Z\",\n"
                             "  \"hosts\": [],\n"
                             "  \"system\": {\n"
                             "    \"clock_ok\": true,\n"
                             "    \"proxy_info\": null,\n"
                             "    \"agents_summary\": null\n"
                             "  }\n"
                             "}"},
                    JsonCase{"HostsWithAndWithoutNotes",
                             {"a",
                              "b",
                              {host("assignment.api.eu.example.org", false, false, false, {"DNS resolution failed"}),
                               host("event.api.eu.example.org", true, true, true)},
                              {true, "Direct access (no proxy server).", std::nullopt}},
                             "{\n"
                             "  \"started_at\": \"a\",\n"
                             "  \"finished_at\": \"b\",\n"
                             "  \"hosts\": [\n"
                             "    {\n"
                             "      \"host\": \"assignment.api.eu.example.org\",\n"
                             "      \"dns_ok\": false,\n"
                             "      \"tcp_443_ok\": false,\n"
                             "      \"grpc_h2_ok\": false,\n"
                             "      \"notes\": [\n"
                             "        \"DNS resolution failed\"\n"
                             "      ]\n"
                             "    },\n"
                             "    {\n"
                             "      \"host\": \"event.api.eu.example.org\",\n"
                             "      \"dns_ok\": true,\n"
                             "      \"tcp_443_ok\": true,\n"
                             "      \"grpc_h2_ok\": true,\n"
                             "      \"notes\": []\n"
                             "    }\n"
                             "  ],\n"
                             "  \"system\": {\n"
                             "    \"clock_ok\": true,\n"
                             "    \"proxy_info\": \"Direct access (no proxy server).\",\n"
                             "    \"agents_summary\": null\n"
                             "  }\n"
                             "}"},
                    JsonCase{
                        "EscapesControlCharactersAndKeepsNonAscii",
                        {"a", "b", {}, {false, "q\"b\\s\b\t\n\f\r\x01\x1f\x7f end", "Status\r\nRunning  Zürich ✓"}},
                        "{\n"
                        "  \"started_at\": \"a\",\n"
                        "  \"finished_at\": \"b\",\n"
                        "  \"hosts\": [],\n"
                        "  \"system\": {\n"
                        "    \"clock_ok\": false,\n"
                        "    \"proxy_info\": \"q\\\"b\\\\s\\b\\t\\n\\f\\r\\u0001\\u001f\x7f end\",\n"
                        "    \"agents_summary\": \"Status\\r\\nRunning  Zürich ✓\"\n"
                        "  }\n"
                        "}"}),
    [](const auto& info) { return std::string(info.param.name); });

// 0xC3 opens a two-byte sequence, but `(` cannot continue it. Only the lead byte is replaced, by
// U+FFFD (bytes EF BF BD), and the bracket survives.
TEST(ReportJson, InvalidUtf8OfAHostNameIsReplaced) {
  DiagnosticsReport report{"a", "b", {host("bad\xC3(name", false, false, false)}, {}};
  EXPECT_NE(report.to_pretty_json().find("\"host\": \"bad\xEF\xBF\xBD(name\""), std::string::npos);
}

TEST(AllHostsGrpcOk, TrueForNoHostsFalseAsSoonAsOneFailed) {
  DiagnosticsReport report;
  EXPECT_TRUE(report.all_hosts_grpc_ok());
  report.hosts = {host("a", true, true, true), host("b", true, true, true)};
  EXPECT_TRUE(report.all_hosts_grpc_ok());
  // DNS and TCP succeed here, so the result can only turn false through the h2 flag.
  report.hosts.push_back(host("c", true, true, false, {"gRPC (h2) handshake failed"}));
  EXPECT_FALSE(report.all_hosts_grpc_ok());
}

TEST(Timestamp, FractionOnlyWhenNotZeroWithoutTrailingZeros) {
  using namespace std::chrono;
  // Two seconds before midnight on a leap day, so that the last case of the table rolls over into
  // March.
  const sys_seconds base = sys_days{year{2024} / 2 / 29} + hours{23} + minutes{59} + seconds{58};
  // Trailing zeros go but leading ones stay: 250us is 000250000 in nanoseconds and is written
  // `.00025`, while 1ns needs nine digits.
  const struct {
    nanoseconds fraction;
    const char* text;
  } cases[] = {
      {0ns, "2024-02-29T23:59:58Z"},
      {500ms, "2024-02-29T23:59:58.5Z"},
      {120ms, "2024-02-29T23:59:58.12Z"},
      {1ns, "2024-02-29T23:59:58.000000001Z"},
      {123456789ns, "2024-02-29T23:59:58.123456789Z"},
      {2s + 250us, "2024-03-01T00:00:00.00025Z"},
  };
  for (const auto& c : cases) {
    // The conversion to the clock's own time point compiles only where `system_clock` is at least
    // as fine as nanoseconds; a coarser clock could not hold the 1ns case.
    EXPECT_EQ(format_timestamp(system_clock::time_point(base + c.fraction)), c.text);
  }
  // Before 1970 the count is negative, here -86399.5 seconds. Whole seconds must be rounded down
  // to -86400, leaving a fraction of +0.5; cutting towards zero would give second 01 and a
  // negative fraction.
  EXPECT_EQ(format_timestamp(system_clock::time_point(sys_days{year{1969} / 12 / 31} + 500ms)),
            "1969-12-31T00:00:00.5Z");
}

TEST(CapturedText, LossyDecodeReplacesEachMaximalInvalidSequence) {
  using detail::decode_utf8_lossy;
  EXPECT_EQ(decode_utf8_lossy("plain"), "plain");
  // The literal is split because a hex escape takes every hex digit after it, and `b` is one.
  EXPECT_EQ(decode_utf8_lossy("a\xFF"
                              "b"),
            "a\uFFFD"
            "b");
  // A truncated three-byte sequence is one replacement, the stray byte after it another.
  EXPECT_EQ(decode_utf8_lossy("\xE2\x82"
                              "x\x80"),
            "\uFFFDx\uFFFD");
  // Surrogates and overlong forms are invalid byte by byte.
  EXPECT_EQ(decode_utf8_lossy("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");
  // 0xC0 cannot start a valid sequence, which leaves 0xAF as a stray continuation byte: two
  // errors, two replacements.
  EXPECT_EQ(decode_utf8_lossy("\xC0\xAF"), "\uFFFD\uFFFD");
  // A complete four-byte sequence is valid and passes unchanged.
  EXPECT_EQ(decode_utf8_lossy("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

TEST(CapturedText, TrimsUnicodeWhiteSpaceOnly) {
  using detail::trim_white_space;
  EXPECT_EQ(trim_white_space(" \t\r\n\v\f x y \r\n"), "x y");
  // These characters take two or three bytes each, so trimming has to work on code points at both
  // ends and not on single bytes.
  EXPECT_EQ(trim_white_space("\u00A0\u2003\u3000x\u2029\u0085"), "x");
  // Text of nothing but white space ends up empty; the system steps report such output as null.
  EXPECT_EQ(trim_white_space(" \r\n \u00A0 "), "");
  // U+200B (zero width space) is not White_Space.
  EXPECT_EQ(trim_white_space("\u200Bx"), "\u200Bx");
}

}  // namespace
}  // namespace diagnostics
