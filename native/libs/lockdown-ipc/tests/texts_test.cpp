// Request and response texts, and the whole-request JSON.
#include <gtest/gtest.h>

#include "lockdown_ipc/texts.hpp"

namespace {

using namespace lockdown_ipc;

// Folds both outcomes into one string, the debug text of a request or the error's text, so that a
// single comparison covers a parse that succeeds and one that fails.
std::string parsed(std::string_view text) {
  auto r = parse_ipc_request(text);
  return r ? debug_text(*r) : r.error().text();
}

// Sets only these four members; the rest keep their defaults, and tests that need a different
// operation change their own copy.
ApplicableOperation operation() {
  ApplicableOperation op;
  op.id = 7;
  op.definition_id = 3;
  op.definition_name = "Sleep Blocker";
  op.name = "no sleep";
  return op;
}

TEST(RequestTexts, TagsAreMatchedExactly) {
  EXPECT_EQ(parsed("Ping:"), "Ping");
  EXPECT_EQ(parsed("Ping:anything at all"), "Ping");
  EXPECT_EQ(parsed("RollbackOperations:"), "RollbackOperations");
  EXPECT_EQ(parsed("LockdownStarting:"), "LockdownStarting");
  // The tag must match in case, from the first byte and with its colon: " Ping:" is not trimmed,
  // and "Ping" without a colon is no request. The error repeats the input, so the empty text gives
  // a message that ends right after "format: ".
  for (std::string bad : {"ping:", "Ping", " Ping:", "", "RollbackOperations", "Pin"})
    EXPECT_EQ(parsed(bad), "Deserialization error: Invalid IPC request format: " + bad);
  // The byte FF occurs nowhere in UTF-8. Text after "Ping:" is otherwise ignored, yet it must
  // still be valid UTF-8.
  EXPECT_TRUE(parse_ipc_request("Ping:\xFF").error().text().starts_with("Deserialization error: invalid utf-8"));
}

TEST(RequestTexts, BodiesAreOneJsonValue) {
  auto op = operation();
  auto text = format_ipc_request(IpcRequest::run_operation(op));
  ASSERT_TRUE(text);
  std::string body = text->substr(std::string_view("RunOperation:").size());
  EXPECT_TRUE(text->starts_with("RunOperation:{\"id\":\"7\""));
  // Whitespace after the JSON value is accepted, here a newline; any other trailing text, such as
  // the "x" below, makes the parse fail.
  auto back = parse_ipc_request(*text + "\n");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, IpcRequest::run_operation(op));
  EXPECT_FALSE(parse_ipc_request(*text + "x"));
  EXPECT_FALSE(parse_ipc_request("RunOperation:"));
  EXPECT_FALSE(parse_ipc_request("StopOperation:[]"));

  EXPECT_EQ(*format_ipc_request(IpcRequest::abort("x")), "Abort:\"x\"");
  // The quotes and the newline come out escaped, so the written request stays on one line and
  // reads back to the same reason.
  auto reason = std::string("say \"no\"\nnow");
  auto abort_text = *format_ipc_request(IpcRequest::abort(reason));
  EXPECT_EQ(abort_text, "Abort:\"say \\\"no\\\"\\nnow\"");
  EXPECT_EQ(*parse_ipc_request(abort_text), IpcRequest::abort(reason));
  EXPECT_FALSE(parse_ipc_request("Abort:word"));

  // The colons in the name show that only the first colon ends the tag. 1740816930 is 1740787200,
  // midnight UTC on 2025-03-01, plus 29730 seconds, which is 08:15:30; with a zero second field no
  // fraction is written.
  ExecutionResult r{1, "n:a:m:e", {OperationStatus::Started{}}, protocol::Timestamp{1740816930, 0}};
  auto notify = *format_ipc_request(IpcRequest::notify(r));
  EXPECT_EQ(
      notify,
      R"(Notify:{"operation_id":1,"operation_name":"n:a:m:e","status":"Started","executed_at":"2025-03-01T08:15:30Z"})");
  EXPECT_EQ(*parse_ipc_request(notify), IpcRequest::notify(r));

  auto update = *format_ipc_request(IpcRequest::update_from_client({UpdateFromClient::ClientStarted{"id-1"}}));
  EXPECT_EQ(update, R"(UpdateFromClient:{"ClientStarted":{"client_session_id":"id-1"}})");
  EXPECT_EQ(parsed(R"(InstallerRequest:"AutoUpdate")"), "InstallerRequest(AutoUpdate)");
  // The reader's nesting limit applies to bodies.
  EXPECT_NE(parsed("Notify:{\"x\":" + std::string(200, '[')).find("recursion limit exceeded"), std::string::npos);
}

TEST(RequestTexts, ABodyThatCannotBeWrittenIsASerializationError) {
  auto op = operation();
  // The -1 is what the writer refuses, so the call returns an error and no text.
  op.created_at = protocol::Timestamp{0, -1};
  auto r = format_ipc_request(IpcRequest::stop_operation(op));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().current().kind(), IpcError::Kind::Serialization);
}

TEST(ResponseTexts, SuccessAndErrorWithOptionalText) {
  EXPECT_EQ(format_ipc_response(IpcResponse::Success()), "Success:");
  // An empty text and an absent one are written alike, so the distinction is lost on the wire;
  // "Success:" reads back as the form without text.
  EXPECT_EQ(format_ipc_response(IpcResponse::Success("")), "Success:");
  // Unlike request bodies, response text is not JSON: the colon and the newline go out as they
  // are, without quotes or escapes.
  EXPECT_EQ(format_ipc_response(IpcResponse::Error("a:b\nc")), "Error:a:b\nc");
  EXPECT_EQ(*parse_ipc_response("Success:"), IpcResponse::Success());
  EXPECT_EQ(*parse_ipc_response("Success:ok"), IpcResponse::Success("ok"));
  EXPECT_EQ(*parse_ipc_response("Error:"), IpcResponse::Error());
  EXPECT_EQ(*parse_ipc_response("Error:m"), IpcResponse::Error("m"));
  for (std::string bad : {"success:", "Success", "Ok", ""}) {
    auto r = parse_ipc_response(bad);
    ASSERT_FALSE(r);
    // Here the message does not repeat the input, unlike the one for requests.
    EXPECT_EQ(r.error().text(), "Deserialization error: Invalid IPC request format");
  }
  // C3 opens a two-byte UTF-8 sequence that ends here without its second byte.
  EXPECT_FALSE(parse_ipc_response("Success:\xC3"));
}

TEST(WholeRequestJson, ExternallyTagged) {
  // Uses EXPECT_TRUE because ASSERT macros return without a value and cannot stand in a lambda
  // that returns a string.
  auto json = [](const IpcRequest& r) {
    std::string out;
    EXPECT_TRUE(serialize_ipc_request_json(r, out));
    return out;
  };
  EXPECT_EQ(json(IpcRequest::ping()), R"("Ping")");
  EXPECT_EQ(json(IpcRequest::rollback_operations()), R"("RollbackOperations")");
  EXPECT_EQ(json(IpcRequest::abort("x")), R"({"Abort":"x"})");
  EXPECT_EQ(json(IpcRequest::installer_request({InstallerRequest::CheckVersion{"c", "t", "1.0"}})),
            R"({"InstallerRequest":{"CheckVersion":{"channel":"c","target":"t","current_version":"1.0"}}})");
  auto op = operation();
  // Cuts off the tag to show that both forms hold the same JSON for the operation; only the
  // wrapping differs.
  auto body = format_ipc_request(IpcRequest::stop_operation(op))->substr(std::string_view("StopOperation:").size());
  EXPECT_EQ(json(IpcRequest::stop_operation(op)), "{\"StopOperation\":" + body + "}");
}

TEST(WholeRequestJson, ReadsBackEveryVariant) {
  ExecutionResult result{1, "n", {OperationStatus::Stopped{}}, protocol::Timestamp{1740816930, 0}};
  const std::vector<IpcRequest> requests = {
      IpcRequest::ping(),
      IpcRequest::lockdown_starting(),
      IpcRequest::update_from_client({UpdateFromClient::RegionChanged{Region::US}}),
      IpcRequest::run_operation(operation()),
      IpcRequest::stop_operation(operation()),
      IpcRequest::rollback_operations(),
      IpcRequest::notify(result),
      IpcRequest::installer_request({InstallerRequest::CheckVersion{"c", "t", std::nullopt}}),
      IpcRequest::abort("why \"not\""),
  };
  for (const auto& r : requests) {
    std::string text;
    ASSERT_TRUE(serialize_ipc_request_json(r, text));
    // JSON allows whitespace around the value, so the leading space and the trailing line end must
    // not disturb the parse.
    auto back = parse_ipc_request_json(" " + text + "\r\n");
    ASSERT_TRUE(back) << text << ": " << back.error().text();
    EXPECT_EQ(*back, r) << text;
  }
  // A unit variant may also come as an object holding null.
  EXPECT_EQ(*parse_ipc_request_json(R"({"Ping":null})"), IpcRequest::ping());
}

TEST(WholeRequestJson, FaultsNameTheirPlace) {
  auto fault = [](std::string_view text) {
    auto r = parse_ipc_request_json(text);
    return r ? std::string("parsed") : r.error().text();
  };
  EXPECT_EQ(fault(""), "EOF while parsing a value at line 1 column 0");
  // Columns count from 1, and this one is the closing quote, the seventh character. In the next
  // case the 1 is the ninth, after the brace, the six characters of "Ping" in quotes and the
  // colon.
  EXPECT_EQ(fault(R"("Abort")"), "invalid type: unit variant, expected newtype variant at line 1 column 7");
  EXPECT_EQ(fault(R"({"Ping":1})"), "invalid type: integer `1`, expected unit at line 1 column 9");
  EXPECT_EQ(fault(R"("Ping" "Ping")"), "trailing characters at line 1 column 8");
  // An object may hold one variant only. The fault is placed at column 12, the closing quote of
  // "a", just before the comma that starts a second entry.
  EXPECT_EQ(fault(R"({"Abort":"a","Ping":null})"), "expected value at line 1 column 12");
  EXPECT_NE(fault(R"({"Pong":null})").find("unknown variant `Pong`, expected one of `Ping`"), std::string::npos);
  EXPECT_NE(fault("{\"Notify\":{\"x\":" + std::string(200, '[')).find("recursion limit exceeded"), std::string::npos);
}

}  // namespace
