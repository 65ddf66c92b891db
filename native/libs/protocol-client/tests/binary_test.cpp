// The binary rules, on the server's messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "byte_text.hpp"
#include "protocol_client/assignment_answer.hpp"
#include "protocol_client/assignment_service.hpp"
#include "protocol_client/event_service.hpp"
#include "protocol_client/forms.hpp"
#include "protocol_client/intserver_service.hpp"
#include "protocol_client/lockdown_service.hpp"

namespace protocol {
namespace {

namespace aa = assignment::answer::v1;
namespace as = assignment::service::v1;

// Takes integers so that character constants and values above 0x7F can be mixed, and so that zero
// bytes are kept. A string built from a plain literal would end at its first zero.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += static_cast<char>(b);
  return out;
}

// A ten-byte varint of -1.
const std::string kMinusOne = bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});

TEST(BinaryEncoding, WritesTheAnswerRequestInFieldOrder) {
  aa::SaveTextualAnswerRequest r;
  r.exam_id = 5;
  r.student_id = 7;
  // The time is left absent and therefore adds no bytes to the expected output.
  r.answer = aa::TextualAnswer{3, {aa::AnswerBlock{1, aa::AnswerBlockType::Html, "x", 1}}, 2, std::nullopt};
  std::string out;
  aa::encode_save_textual_answer_request(r, out);
  // The answer's length 0F is 15: two bytes for the question id, eleven for the block with its own
  // tag and length, and two for the version. The block's length 09 covers its id, type, one-letter
  // body and word count.
  EXPECT_EQ(hex(out), "08 05 10 07 1A 0F 08 03 12 09 08 01 10 01 1A 01 78 20 01 18 02");
  // Two bytes for each id, two for the answer's tag and length, and its 15 bytes of content make
  // 21. The computed size must match what the encoder writes.
  EXPECT_EQ(encoded_length(r), 21u);
}

// Checks that plain fields at zero are left out, while optional and repeated messages are written
// even when they have no content.
TEST(BinaryEncoding, WritesPresenceAndDefaults) {
  // The student id stays at its default, so it never appears in the expected bytes.
  auto request = [](std::int64_t exam, std::optional<aa::TextualAnswer> answer) {
    aa::SaveTextualAnswerRequest r;
    r.exam_id = exam;
    r.answer = std::move(answer);
    return r;
  };
  aa::TextualAnswer negative_version;
  // A negative 32-bit number is widened to 64 bits before encoding and takes ten bytes. With its
  // tag that makes the length 0B, or 11.
  negative_version.version = -5;
  aa::TextualAnswer empty_block;
  empty_block.answer_blocks.resize(1);
  aa::TextualAnswer with_time;
  // A time at the epoch is still a present time, so it is written as 22 00, unlike an absent one.
  with_time.updated_at = Timestamp{};
  const std::vector<std::pair<aa::SaveTextualAnswerRequest, std::string>> cases = {
      {request(0, std::nullopt), ""},
      {request(0, aa::TextualAnswer{}), "1A 00"},
      {request(0, empty_block), "1A 02 12 00"},
      {request(0, with_time), "1A 02 22 00"},
      {request(0, negative_version), "1A 0B 18 FB FF FF FF FF FF FF FF FF 01"},
      {request(-1, std::nullopt), "08 FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const auto& [r, h] : cases) EXPECT_EQ(hex(encode_to_string(r)), h);

  // These requests have nothing to write, so out must still be empty after three encoders have
  // used it.
  std::string out;
  as::encode_check_deprecation_request({}, out);
  as::encode_refresh_token_request({}, out);
  intserver::service::v1::encode_ping_request({}, out);
  EXPECT_EQ(out, "");
  as::encode_refresh_token_request({"t"}, out);
  EXPECT_EQ(hex(out), "0A 01 74");
}

TEST(BinaryEncoding, SizesEveryNestedMessageOnce) {
  // More nested messages than the sizing pass keeps inline, and one text
  // that is not UTF-8 (sent with U+FFFD, so that peers can read it).
  aa::SaveTextualAnswerRequest r{1, 2, aa::TextualAnswer{}};
  // Bodies of 0 to 59 bytes give the blocks different lengths, so a size matched to the wrong
  // block would spoil the output. Block 0 writes only its type, its other fields being at their
  // defaults.
  for (int i = 0; i < 60; ++i)
    r.answer->answer_blocks.push_back({i, aa::AnswerBlockType::Latex, std::string(i, 'x'), i});
  // The byte FF can never occur in UTF-8. It grows to the three bytes of U+FFFD, so this body goes
  // from 4 bytes to 6 and the size has to be counted after the replacement.
  r.answer->answer_blocks[41].body = "bad\xFF";
  r.answer->updated_at = Timestamp{7, 8};
  std::string bytes = encode_to_string(r);
  // r still holds the raw byte here, so this checks that sizing and writing treat it alike.
  EXPECT_EQ(bytes.size(), encoded_length(r));
  auto back = decode<aa::SaveTextualAnswerRequest>(bytes);
  ASSERT_TRUE(back) << back.error().text();
  // The decoder returns the replaced text, so the expected message has to be changed before the
  // comparison.
  r.answer->answer_blocks[41].body = "bad\xEF\xBF\xBD";
  EXPECT_EQ(*back, r);

  std::string out;
  as::encode_refresh_token_request({"\xC3\x28"}, out);
  // C3 announces a second byte that 28 cannot be. Only C3 is replaced and the 28 is kept, giving 3
  // + 1 = 4 bytes.
  EXPECT_EQ(hex(out), "0A 04 EF BF BD 28");
}

TEST(BinaryEncoding, FixedBufferReportsTheRoomNeeded) {
  as::RefreshTokenRequest r{"abc"};
  // One byte short of the message: tag, length and three letters need five.
  std::uint8_t buf[4];
  auto small = encode_into(r, std::span<std::uint8_t>(buf, 4));
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error()->required, 5u);
  EXPECT_EQ(small.error()->remaining, 4u);
  EXPECT_EQ(small.error().text(),
            "failed to encode Protobuf message; insufficient buffer capacity (required: 5, remaining: 4)");
  std::uint8_t big[8];
  // The result is the number of bytes written, not the size of the buffer.
  EXPECT_EQ(*encode_into(r, std::span<std::uint8_t>(big, 8)), 5u);
}

// Runs the decoder over good and broken records. Field 2 is the token, opened by 12, and field 4
// is the expiry time, opened by 22.
TEST(BinaryDecoding, ReadsTheRefreshTokenResponse) {
  struct Case {
    std::string input;
    // One string serves both outcomes, so a row that succeeds where an error is expected fails
    // with the decoded message in view.
    std::string result;  // debug text or error text
  };
  const std::string p = "failed to decode Protobuf message: ";
  // Errors inside a nested message name the inner field first, then the field that holds it.
  // Errors in a tag or in a skipped field name no field. The length 16 is 22 bytes: two tags and
  // two ten-byte values of -1. The key 80 80 80 80 10 is 16 times 2 to the 28th, or 4294967296,
  // one more than 32 bits can hold. A varint may have ten bytes, and the tenth may add only one
  // bit, so 02 there is refused. A group must be closed by its own number, so 0B followed by 14
  // fails.
  const std::vector<Case> cases = {
      {"", "RefreshTokenResponse { access_token: \"\", access_token_expires_at: None }"},
      {bytes({0x12, 0x02, 'a', 'b', 0x22, 0x00}),
       "RefreshTokenResponse { access_token: \"ab\", access_token_expires_at: Some(Timestamp { seconds: 0, "
       "nanos: 0 }) }"},
      // Fields 1 and 3 are skipped, as is any unknown number of any wire type.
      {bytes({0x08, 0x01, 0x1A, 0x01, 'z', 0x12, 0x01, 'a',  0x9D, 0x06, 1,    2,    3,    4,    0x99, 0x06, 1,
              2,    3,    4,    5,    6,   7,    8,    0x9B, 0x06, 0x08, 0x01, 0x9B, 0x06, 0x9C, 0x06, 0x9C, 0x06}),
       "RefreshTokenResponse { access_token: \"a\", access_token_expires_at: None }"},
      // Later records replace plain values and merge into present messages.
      {bytes({0x12, 0x01, 'a', 0x12, 0x01, 'b', 0x22, 0x02, 0x08, 0x05, 0x22, 0x02, 0x10, 0x06}),
       "RefreshTokenResponse { access_token: \"b\", access_token_expires_at: Some(Timestamp { seconds: 5, "
       "nanos: 6 }) }"},
      {bytes({0x22, 0x16, 0x08}) + kMinusOne + bytes({0x10}) + kMinusOne,
       "RefreshTokenResponse { access_token: \"\", access_token_expires_at: Some(Timestamp { seconds: -1, "
       "nanos: -1 }) }"},
      {bytes({0x12, 0x02, 0xC3, 0x28}),
       p + "RefreshTokenResponse.access_token: invalid string value: data is not UTF-8 encoded"},
      {bytes({0x22, 0x03, 0x0A, 0x01, 0x00}),
       p + "Timestamp.seconds: RefreshTokenResponse.access_token_expires_at: invalid wire type: "
           "LengthDelimited (expected Varint)"},
      {bytes({0x22, 0x02, 0x15, 0x00}),
       p + "Timestamp.nanos: RefreshTokenResponse.access_token_expires_at: invalid wire type: "
           "ThirtyTwoBit (expected Varint)"},
      {bytes({0x12, 0x05, 'a'}), p + "RefreshTokenResponse.access_token: buffer underflow"},
      {bytes({0x22, 0x09, 0x08, 0x01}), p + "RefreshTokenResponse.access_token_expires_at: buffer underflow"},
      // The nested record runs past the declared length of its message.
      {bytes({0x22, 0x01, 0x08, 0x01}), p + "RefreshTokenResponse.access_token_expires_at: delimited length exceeded"},
      {bytes({0x00}), p + "invalid tag value: 0"},
      {bytes({0x07}), p + "invalid wire type value: 7"},
      {bytes({0x0E}), p + "invalid wire type value: 6"},
      {bytes({0x80, 0x80, 0x80, 0x80, 0x10}), p + "invalid key value: 4294967296"},
      {bytes({0x80}), p + "invalid varint"},
      {bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}), p + "invalid varint"},
      {bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), p + "invalid varint"},
      {bytes({0x0D, 0x01, 0x02}), p + "buffer underflow"},
      {bytes({0x09, 0x01, 0x02, 0x03, 0x04}), p + "buffer underflow"},
      {bytes({0x0A, 0x05, 0x01}), p + "buffer underflow"},
      {bytes({0x0C}), p + "unexpected end group tag"},
      {bytes({0x0B, 0x14}), p + "unexpected end group tag"},
      {bytes({0x0B}), p + "invalid varint"},
      {bytes({0x22, 0x02, 0x1C, 0x00}), p + "RefreshTokenResponse.access_token_expires_at: unexpected end group tag"},
      {bytes({0x22, 0x02, 0x0C, 0x00}),
       p + "Timestamp.seconds: RefreshTokenResponse.access_token_expires_at: invalid wire type: EndGroup "
           "(expected Varint)"},
  };
  for (const auto& c : cases) {
    auto r = as::decode_refresh_token_response(c.input);
    EXPECT_EQ(r ? as::debug_text(*r) : r.error().text(), c.result) << hex(c.input);
  }
}

TEST(BinaryDecoding, NestingBudgetIsAHundredLevels) {
  // Unknown field 1 of the empty ping response, as nested groups.
  auto groups = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += '\x0B';
    for (int i = 0; i < depth; ++i) s += '\x0C';
    return s;
  };
  // The limit is inclusive: 100 levels pass and 101 fail.
  EXPECT_TRUE(intserver::service::v1::decode_ping_response(groups(100)));
  auto deep = intserver::service::v1::decode_ping_response(groups(101));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "failed to decode Protobuf message: recursion limit reached");
  // Very deep input fails the same way, without exhausting the stack.
  EXPECT_FALSE(intserver::service::v1::decode_ping_response(std::string(1'000'000, '\x0B')));
}

TEST(BinaryDecoding, EmptyResponsesSkipEveryWellFormedRecord) {
  // One varint, one length-delimited and one four-byte record, none of which these messages
  // declare. Each has to be measured correctly for the next to be found.
  std::string records = bytes({0x08, 0x01, 0x12, 0x01, 'q', 0x1D, 1, 2, 3, 4});
  EXPECT_TRUE(as::decode_save_textual_answer_response(records));
  EXPECT_TRUE(intserver::service::v1::decode_ping_response(records));
  EXPECT_TRUE(event::service::v1::decode_client_log_response(records));
  EXPECT_EQ(intserver::service::v1::debug_text(intserver::service::v1::PingResponse{}), "PingResponse");
  // Skipping still checks the lengths: this record announces five bytes and has none. The error
  // names no field because the message does not declare one.
  auto broken = as::decode_save_textual_answer_response(bytes({0x12, 0x05}));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "failed to decode Protobuf message: buffer underflow");
}

TEST(BinaryDecoding, CheckDeprecationResponse) {
  struct Case {
    std::string input;
    std::string result;
  };
  // Any nonzero varint is true, including 80 01, which is 128 and has its low seven bits at zero.
  // When the field is repeated, the last value wins.
  const std::vector<Case> cases = {
      {"", "CheckDeprecationResponse { is_deprecated: false }"},
      {bytes({0x08, 0x02}), "CheckDeprecationResponse { is_deprecated: true }"},
      {bytes({0x08, 0x80, 0x01}), "CheckDeprecationResponse { is_deprecated: true }"},
      {bytes({0x08, 0x01, 0x08, 0x00}), "CheckDeprecationResponse { is_deprecated: false }"},
      {bytes({0x0A, 0x00}),
       "failed to decode Protobuf message: CheckDeprecationResponse.is_deprecated: invalid wire type: "
       "LengthDelimited (expected Varint)"},
  };
  for (const auto& c : cases) {
    auto r = as::decode_check_deprecation_response(c.input);
    EXPECT_EQ(r ? as::debug_text(*r) : r.error().text(), c.result) << hex(c.input);
  }
}

TEST(BinaryDecoding, MergeKeepsWhatTheMessageHeld) {
  as::RefreshTokenResponse r{"old", Timestamp{5, 0}};
  // The input carries only the nanos of the time, so the token and the seconds must survive the
  // merge.
  ASSERT_TRUE(merge(r, bytes({0x22, 0x02, 0x10, 0x07})));
  EXPECT_EQ(r, (as::RefreshTokenResponse{"old", Timestamp{5, 7}}));
  // The last argument is the nesting budget. Entering even an empty nested message costs one
  // level, so a budget of 0 fails.
  auto spent = merge(r, bytes({0x22, 0x00}), 0);
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().text(),
            "failed to decode Protobuf message: RefreshTokenResponse.access_token_expires_at: recursion limit reached");
}

TEST(LockdownConfigCall, RequestWritesNonZeroIdsOnly) {
  namespace ls = lockdown::service::v1;
  // 300 becomes AC 02: the low seven bits, 44, with the continuation bit set, then 2 for the
  // remaining 256. The id -1 takes ten bytes.
  const std::vector<std::pair<ls::GetLockdownConfigRequest, std::string>> cases = {
      {{0, 0}, ""},
      {{5, 0}, "08 05"},
      {{0, 7}, "10 07"},
      {{300, -1}, "08 AC 02 10 FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const auto& [r, h] : cases) {
    std::string out;
    ls::encode_get_lockdown_config_request(r, out);
    EXPECT_EQ(hex(out), h);
  }
  EXPECT_EQ(ls::debug_text(ls::GetLockdownConfigRequest{1, 2}),
            "GetLockdownConfigRequest { organization_id: 1, student_id: 2 }");
}

TEST(LockdownConfigCall, ResponseKeepsPresenceOfTheConfig) {
  namespace ls = lockdown::service::v1;
  struct Case {
    std::string input;
    std::string result;
  };
  // The config is field 1, so records for fields 2 and 3 leave it absent, while 0A 00 makes it
  // present and empty. In the longer row, 0A 06 opens the config, 12 04 an operation definition,
  // 08 09 sets its id and 12 00 gives it an empty name. The last row announces three bytes and has
  // two, so the error names the config itself and nothing inside it.
  const std::vector<Case> cases = {
      {"", "GetLockdownConfigResponse { config: None }"},
      {bytes({0x10, 0x01, 0x1A, 0x00}), "GetLockdownConfigResponse { config: None }"},
      {bytes({0x0A, 0x00}),
       "GetLockdownConfigResponse { config: Some(LockdownConfig { applicable_operations: [], "
       "operation_definitions: [] }) }"},
      {bytes({0x0A, 0x06, 0x12, 0x04, 0x08, 0x09, 0x12, 0x00}),
       "GetLockdownConfigResponse { config: Some(LockdownConfig { applicable_operations: [], "
       "operation_definitions: [OperationDefinition { id: 9, name: \"\", description: \"\", created_at: "
       "None, updated_at: None, parameter_definitions: [] }] }) }"},
      {bytes({0x0A, 0x04, 0x0A, 0x02, 0x08, 0x03}),
       "GetLockdownConfigResponse { config: Some(LockdownConfig { applicable_operations: "
       "[ApplicableOperation { id: 3, definition_id: 0, definition_name: \"\", organization_id: None, "
       "student_id: None, name: \"\", description: None, is_enabled: false, is_archived: false, "
       "require_administrator: false, valid_from: None, valid_to: None, created_at: None, updated_at: None, "
       "parameters: [], overrides_operation_id: None, operation_platform: [] }], operation_definitions: [] }) }"},
      {bytes({0x0A, 0x03, 0x12, 0x01}),
       "failed to decode Protobuf message: GetLockdownConfigResponse.config: buffer underflow"},
  };
  for (const auto& c : cases) {
    auto r = ls::decode_get_lockdown_config_response(c.input);
    EXPECT_EQ(r ? ls::debug_text(*r) : r.error().text(), c.result) << hex(c.input);
  }
}

TEST(DeprecationDigest, IsTheHexSha256OfIdentifierExamAndEmail) {
  auto r = as::make_check_deprecation_request(-42, "A.Student@Example.org ");
  EXPECT_EQ(r.exam_id, -42);
  // The address is stored as given, with its capitals and its trailing blank.
  EXPECT_EQ(r.student_email, "A.Student@Example.org ");
  // A SHA-256 hash has 32 bytes, and each takes two hex digits.
  ASSERT_EQ(r.digest.size(), 64u);
  // No other character may be found, which also rules out upper-case digits.
  EXPECT_EQ(r.digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(r.digest, as::deprecation_digest(-42, "A.Student@Example.org "));
  // The sign of the exam id must reach the hash, so -42 and 42 give different digests.
  EXPECT_NE(r.digest, as::deprecation_digest(42, "A.Student@Example.org "));
}

}  // namespace
}  // namespace protocol
