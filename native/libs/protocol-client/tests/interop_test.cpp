// Our forms against libprotobuf on the classes generated from proto/: bytes
// we write parse into equal values there, bytes it writes decode into equal
// values here; the same for the protobuf-JSON text of the records.
#include <gtest/gtest.h>

#include <google/protobuf/util/json_util.h>

#include "pb_convert.hpp"
#include "protocol_client/forms.hpp"
#include "protocol_client/intserver_service.hpp"

namespace interop {
namespace {

// Compares the hand-written protocol forms with libprotobuf on many generated records, in both
// directions. The binary tests feed records through check_binary_both_ways, while the JSON tests
// let libprotobuf parse our text and then read the text it prints. The conversions to_pb and
// from_pb sit between the two sets of types, so a field missing from them shows up as a mismatch
// too. The generators are built from fixed, differing numbers. Special float values are tested
// apart from the random records.
constexpr int kRounds = 300;

// Both template types are named by the callers, which is what lets them pass a braced list for
// ours. Equal bytes are a stronger demand than equal meaning: field order and the skipping of
// default values must match as well. A failed ASSERT leaves only this function, so the caller's
// loop goes on with the next record.
template <class Ours, class Pb>
void check_binary_both_ways(const Ours& ours) {
  Pb pb;
  to_pb(ours, &pb);
  const std::string our_bytes = protocol::encode_to_string(ours);
  const std::string their_bytes = pb.SerializeAsString();
  EXPECT_EQ(our_bytes, their_bytes);

  Pb parsed;
  ASSERT_TRUE(parsed.ParseFromString(our_bytes));
  EXPECT_TRUE(from_pb(parsed) == ours) << protocol::encode_to_string(from_pb(parsed)).size();

  // Reads libprotobuf's bytes and not our own, so an error made alike in our writer and our reader
  // cannot cancel itself out.
  auto decoded = protocol::decode<Ours>(their_bytes);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_TRUE(*decoded == ours);
}

TEST(BinaryInterop, SaveTextualAnswerRequest) {
  Random rnd(1);
  for (int i = 0; i < kRounds; ++i)
    check_binary_both_ways<ours_aa::SaveTextualAnswerRequest, ::assignment::answer::v1::SaveTextualAnswerRequest>(
        rnd.answer_request(false));
}

TEST(BinaryInterop, StreamClientLogRequest) {
  Random rnd(2);
  for (int i = 0; i < kRounds; ++i) {
    ours_es::StreamClientLogRequest r;
    // Leaving the entry unset in some rounds covers the empty request, which must differ from a
    // request that holds an empty entry.
    if (rnd.chance(90)) r.entry = rnd.log_entry(false);
    check_binary_both_ways<ours_es::StreamClientLogRequest, ::event::service::v1::StreamClientLogRequest>(r);
  }
}

TEST(BinaryInterop, AssignmentServiceMessages) {
  Random rnd(3);
  for (int i = 0; i < kRounds; ++i) {
    check_binary_both_ways<ours_as::CheckDeprecationRequest, ::assignment::service::v1::CheckDeprecationRequest>(
        {rnd.i64(), rnd.text(), rnd.text()});
    check_binary_both_ways<ours_as::CheckDeprecationResponse, ::assignment::service::v1::CheckDeprecationResponse>(
        {rnd.chance(50)});
    check_binary_both_ways<ours_as::RefreshTokenRequest, ::assignment::service::v1::RefreshTokenRequest>({rnd.text()});
    ours_as::RefreshTokenResponse resp{rnd.text(), std::nullopt};
    // The nanoseconds are an arbitrary 32-bit number, possibly negative or above 999999999. The
    // binary form has to carry them unchanged, unlike the JSON writer, which refuses a timestamp
    // out of range.
    if (rnd.chance(50)) resp.access_token_expires_at = protocol::Timestamp{rnd.i64(), rnd.i32()};
    check_binary_both_ways<ours_as::RefreshTokenResponse, ::assignment::service::v1::RefreshTokenResponse>(resp);
  }
}

TEST(BinaryInterop, LockdownConfigMessages) {
  namespace pb = ::lockdown::service::v1;
  Random rnd(7);
  for (int i = 0; i < kRounds; ++i) {
    check_binary_both_ways<ours_ls::GetLockdownConfigRequest, pb::GetLockdownConfigRequest>({rnd.i64(), rnd.i64()});
    ours_ls::GetLockdownConfigResponse response;
    if (rnd.chance(80)) response.config = rnd.lockdown_config(false);
    check_binary_both_ways<ours_ls::GetLockdownConfigResponse, pb::GetLockdownConfigResponse>(response);
  }
}

TEST(BinaryInterop, FloatZeroesAndNaN) {
  ours_el::ClientLogEntry e;
  e.display_settings = ours_el::ClientLogEntry::DisplaySettings{};
  // A negative zero is not written here (libprotobuf writes it); both read 0.
  e.display_settings->pixel_ratio = -0.0f;
  // 52 is field 10 with wire type 2 (10 * 8 + 2 = 82), followed by length 0: the settings are
  // present but hold no field. The length is passed to std::string because the literal contains a
  // zero byte, which would otherwise end the text.
  EXPECT_EQ(protocol::encode_to_string(e), std::string("\x52\x00", 2));
  e.display_settings->pixel_ratio = std::numeric_limits<float>::quiet_NaN();
  ::event::log::v1::ClientLogEntry pb;
  ASSERT_TRUE(pb.ParseFromString(protocol::encode_to_string(e)));
  // NaN compares unequal to itself, so the check needs isnan where the other tests use equality.
  EXPECT_TRUE(std::isnan(pb.display_settings().pixel_ratio()));
}

TEST(BinaryInterop, UnknownFieldsOfNewerPeersAreSkipped) {
  // A full request, read as the empty response: every record skipped.
  Random rnd(4);
  ::event::service::v1::StreamClientLogRequest pb;
  to_pb(rnd.log_entry(true), pb.mutable_entry());
  // Checks just that decoding succeeds. An unknown field must be passed over by its wire type and
  // length, or an older reader would fail on messages from a newer sender.
  EXPECT_TRUE(protocol::decode<protocol::intserver::service::v1::PingResponse>(pb.SerializeAsString()));
}

TEST(JsonInterop, OurTextParsesInLibprotobufAndBack) {
  Random rnd(5);
  google::protobuf::util::JsonPrintOptions print;
  // Without this libprotobuf leaves out fields at their default value. With it the text has zeros,
  // empty strings and empty lists spelled out, and our reader must take those as the same record.
  print.always_print_primitive_fields = true;
  for (int i = 0; i < kRounds; ++i) {
    auto op = rnd.operation();
    auto text = protocol::to_json(op);
    ASSERT_TRUE(text) << text.error().text();
    ::lockdown::lifecycle::v1::ApplicableOperation pb;
    auto st = google::protobuf::util::JsonStringToMessage(*text, &pb);
    ASSERT_TRUE(st.ok()) << st.ToString() << "\n" << *text;
    EXPECT_TRUE(from_pb(pb) == op) << *text;

    std::string theirs;
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(pb, &theirs, print).ok());
    auto back = ours_lc::deserialize_applicable_operation_json(theirs);
    ASSERT_TRUE(back) << back.error().text() << "\n" << theirs;
    EXPECT_TRUE(*back == op) << theirs;
  }
}

TEST(JsonInterop, ClientLogEntriesAndAnswers) {
  Random rnd(6);
  google::protobuf::util::JsonPrintOptions print;
  print.always_print_primitive_fields = true;
  for (int i = 0; i < kRounds; ++i) {
    auto e = rnd.log_entry(true);
    auto line = ours_el::serialize_client_log_entry(e);
    ASSERT_TRUE(line);
    ::event::log::v1::ClientLogEntry pb;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(*line, &pb).ok()) << *line;
    EXPECT_TRUE(from_pb(pb) == e) << *line;
    std::string theirs;
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(pb, &theirs, print).ok());
    auto back = ours_el::deserialize_client_log_entry(theirs);
    ASSERT_TRUE(back) << back.error().text() << "\n" << theirs;
    EXPECT_TRUE(*back == e) << theirs;

    auto request = rnd.answer_request(true);
    // Ends the round when there is no answer to compare, so checks that do not concern the answer
    // must stay above this line.
    if (!request.answer) continue;
    auto answer_text = protocol::to_json(*request.answer);
    ASSERT_TRUE(answer_text);
    ::assignment::answer::v1::TextualAnswer answer_pb;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(*answer_text, &answer_pb).ok()) << *answer_text;
    EXPECT_TRUE(from_pb(answer_pb) == *request.answer);
  }
}

}  // namespace
}  // namespace interop
