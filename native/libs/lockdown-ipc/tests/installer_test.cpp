// Installer messages: written forms, the record and variant reading rules,
// the parsed-value reader and the debug form that hides the token.
#include <gtest/gtest.h>

#include "lockdown_ipc/installer.hpp"

namespace {

using namespace lockdown_ipc;

// Sends installer requests and update records through their readers and compares exact strings.
// read_request and meta turn both outcomes into text, the value written back or the error's
// message, so one comparison serves for accepted and refused input. What comes back is the full
// written form, which shows how short or alternative spellings are filled in. The later tests put
// the same records through nlohmann::json, then check the debug form and a path that cannot be
// written.
std::string read_request(std::string_view text) {
  strict_json::Reader in(text);
  auto r = read_installer_request(in);
  if (r) {
    // The request reader works on an open reader, so the end of the document is asked for
    // separately here.
    if (auto end = in.end_document(); !end) return end.error().message();
    std::string out;
    // Writing a request can fail, since an Update holds a path that may not be valid text.
    EXPECT_TRUE(write_json(*r, out));
    return out;
  }
  return r.error().message();
}

// The parser takes the whole text, so trailing characters are refused without a separate call for
// the end.
std::string meta(std::string_view text) {
  auto r = parse_authenticated_update_meta(text);
  if (!r) return r.error().message();
  std::string out;
  write_json(*r, out);
  return out;
}

// All fields are filled and stand in written order, so this text comes back character for
// character.
constexpr std::string_view kMeta =
    R"({"updateMeta":{"version":"2.0","url":"u","signature":"s","notes":"n","pubDate":"p","format":"f"},"token":"t"})";

TEST(InstallerMessages, RequestsAreWrittenAndReadBack) {
  EXPECT_EQ(read_request(R"("GetAppInfo")"), R"("GetAppInfo")");
  // A variant without data may come as a bare name or as an object holding null; it is written as
  // the bare name.
  EXPECT_EQ(read_request(R"({"GetAppInfo":null})"), R"("GetAppInfo")");
  // An optional field that is left out is written as null.
  EXPECT_EQ(read_request(R"({"CheckVersion":{"channel":"stable","target":"win"}})"),
            R"({"CheckVersion":{"channel":"stable","target":"win","current_version":null}})");
  // The array form gives the fields by position, and here the null for the version has to be
  // there: two elements are refused in VariantRules.
  EXPECT_EQ(read_request(R"({"CheckVersion":["stable","win",null]})"),
            R"({"CheckVersion":{"channel":"stable","target":"win","current_version":null}})");
  EXPECT_EQ(read_request(std::string(R"({"Download":)") + std::string(kMeta) + "}"),
            std::string(R"({"Download":)") + std::string(kMeta) + "}");
  // In the raw literal `\\` is the JSON escape for one backslash; it is undone in reading and put
  // back in writing.
  EXPECT_EQ(read_request(R"({"Uninstall":{"app":{"name":"a","version":"1","guid":"g","installLocation":"C:\\x"}}})"),
            R"({"Uninstall":{"app":{"name":"a","version":"1","guid":"g","installLocation":"C:\\x"}}})");
  EXPECT_EQ(
      read_request(std::string(R"({"Update":{"installer_path":"/tmp/i.msi","update":)") + std::string(kMeta) + "}}"),
      std::string(R"({"Update":{"installer_path":"/tmp/i.msi","update":)") + std::string(kMeta) + "}}");
}

TEST(InstallerMessages, VariantRules) {
  // A bare name carries no data, so variants that need some refuse it, and the text tells a struct
  // variant from a newtype one.
  EXPECT_EQ(read_request(R"("CheckVersion")"), "invalid type: unit variant, expected struct variant");
  EXPECT_EQ(read_request(R"("Download")"), "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(read_request(R"({"GetAppInfo":{}})"), "invalid type: map, expected unit");
  // The object form holds exactly one variant; a second key is an error even when both names are
  // valid.
  EXPECT_EQ(read_request(R"({"GetAppInfo":null,"AutoUpdate":null})"), "expected value");
  EXPECT_EQ(read_request(R"({"GetAppInfo" null})"), "expected `:`");
  EXPECT_EQ(read_request(R"({"GetAppInfo":null)"), "EOF while parsing an object");
  EXPECT_EQ(read_request("5"), "expected value");
  EXPECT_EQ(read_request(""), "EOF while parsing a value");
  // Names are matched with their case, so `autoupdate` is not `AutoUpdate`.
  EXPECT_EQ(read_request(R"("autoupdate")"),
            "unknown variant `autoupdate`, expected one of `RunHalvarin`, `GetAppInfo`, `CheckVersion`, `Download`, "
            "`Update`, `AutoUpdate`, `Uninstall`");
  EXPECT_EQ(read_request(R"({"CheckVersion":["stable","win"]})"),
            "invalid length 2, expected struct variant InstallerRequest::CheckVersion with 3 elements");
  // The wrong type is reported as soon as it is met, before the missing `update` could be.
  EXPECT_EQ(read_request(R"({"Update":{"installer_path":1}})"), "invalid type: integer `1`, expected path string");
  EXPECT_EQ(read_request(R"({"CheckVersion":5})"),
            "invalid type: integer `5`, expected struct variant InstallerRequest::CheckVersion");
}

TEST(InstallerMessages, RecordRules) {
  // pub_date is read as pubDate; notes and format default to empty.
  EXPECT_EQ(
      meta(R"({"updateMeta":{"version":"1","url":"u","signature":"s","pub_date":"p"},"token":"t"})"),
      R"({"updateMeta":{"version":"1","url":"u","signature":"s","notes":"","pubDate":"p","format":""},"token":"t"})");
  // Both spellings fill one field, so the second is a duplicate, reported under the name used in
  // writing. It is reported before the fields that are missing.
  EXPECT_EQ(meta(R"({"updateMeta":{"pubDate":"p","pub_date":"q"}})"), "duplicate field `pubDate`");
  // `update_meta` is no second spelling: it is passed over as an unknown key, and the field then
  // counts as missing.
  EXPECT_EQ(meta(R"({"update_meta":{},"token":"t"})"), "missing field `updateMeta`");
  // Five values are enough because only the last one, format, is left out and defaults to empty.
  // The unknown `x` is skipped with all its nesting.
  EXPECT_EQ(
      meta(R"({"updateMeta":["1","u","s","n","p"],"token":"t","x":{"deep":[[{}]]}})"),
      R"({"updateMeta":{"version":"1","url":"u","signature":"s","notes":"n","pubDate":"p","format":""},"token":"t"})");
  // Three values are given, yet the length is 4: notes, the fourth, falls back to empty, and
  // pubDate, the fifth, has no default, so reading stops with four fields done.
  EXPECT_EQ(meta(R"({"updateMeta":["1","u","s"],"token":"t"})"),
            "invalid length 4, expected struct UpdateMeta with 6 elements");
  // The text reader expects the array to close after six values, so a seventh is trailing
  // characters; the parsed-value reader below reports a length instead.
  EXPECT_EQ(meta(R"({"updateMeta":["1","u","s","n","p","f","g"],"token":"t"})"), "trailing characters");
  EXPECT_EQ(meta(R"({"updateMeta":["1","u","s","n","p","f",],"token":"t"})"), "trailing comma");
  EXPECT_EQ(meta(R"({"updateMeta":["1","u","s","n","p","f"],"token":null})"), "invalid type: null, expected a string");
  EXPECT_EQ(meta("null"), "invalid type: null, expected struct AuthenticatedUpdateMeta");
  EXPECT_EQ(meta(std::string(kMeta) + " \n"), std::string(kMeta));
  EXPECT_EQ(meta(std::string(kMeta) + " x"), "trailing characters");
  // A required field must be present but may be empty.
  EXPECT_EQ(meta(R"({"updateMeta":["","","","",""],"token":""})"),
            R"({"updateMeta":{"version":"","url":"","signature":"","notes":"","pubDate":"","format":""},"token":""})");

  auto uninstall = [](std::string_view text) {
    strict_json::Reader reader(text);
    auto v = read_installer_request(reader);
    return v ? std::string("ok") : v.error().message();
  };
  // Unlike pubDate, installLocation has no second spelling.
  EXPECT_EQ(uninstall(R"({"Uninstall":{"app":{"name":"a","version":"1","guid":"g","install_location":"x"}}})"),
            "missing field `installLocation`");
}

TEST(InstallerMessages, NestingIsLimitedTo127Levels) {
  // The brackets stand inside the outer object, which is a level itself: 126 arrays make 127
  // levels and pass the limit, 127 make 128 and are refused. The updateMeta array is closed before
  // `x` and adds nothing.
  auto nested = [](int depth) {
    return R"({"updateMeta":["1","u","s","n","p","f"],"token":"t","x":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
  };
  EXPECT_NE(meta(nested(126)), "recursion limit exceeded");
  EXPECT_EQ(meta(nested(127)), "recursion limit exceeded");
}

TEST(InstallerMessages, ParsedValuesFollowTheSameRules) {
  // Here the error is a plain string, as a parsed value has no position in a text.
  auto from = [](std::string_view text) {
    auto r = authenticated_update_meta_from_json(nlohmann::json::parse(text));
    if (!r) return r.error();
    std::string out;
    write_json(*r, out);
    return out;
  };
  // nlohmann::json keeps object keys sorted, with `token` before `updateMeta`, so the order of the
  // output comes from the writer and not from the input.
  EXPECT_EQ(from(kMeta), std::string(kMeta));
  EXPECT_EQ(from(R"({"updateMeta":["1","u","s","n","p","f","x"],"token":"t"})"),
            "invalid length 7, expected fewer elements in array");
  EXPECT_EQ(from(R"({"updateMeta":["1","u","s"],"token":"t"})"),
            "invalid length 4, expected struct UpdateMeta with 6 elements");
  // Two spellings are two different keys and both survive parsing, so this reader has to find the
  // clash itself. A key repeated letter for letter would already have been merged by
  // nlohmann::json.
  EXPECT_EQ(
      from(R"({"updateMeta":{"version":"1","url":"u","signature":"s","pubDate":"p","pub_date":"p"},"token":"t"})"),
      "duplicate field `pubDate`");
  EXPECT_EQ(from(R"({"updateMeta":{"version":"1","url":"u","signature":"s","pubDate":"p"}})"), "missing field `token`");
  EXPECT_EQ(from(R"({"updateMeta":{"version":1}})"), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(from("true"), "invalid type: boolean `true`, expected struct AuthenticatedUpdateMeta");
}

TEST(InstallerMessages, TheDebugFormNeverShowsTheToken) {
  // The token sits beside the nested record as the second member, and the debug form leaves it out
  // altogether, without a placeholder.
  AuthenticatedUpdateMeta m{{"2.0", "https://u", "sig", "", "2024", "msi"}, "secret-token-123"};
  auto text = debug_text(m);
  EXPECT_EQ(text.find("secret-token-123"), std::string::npos);
  EXPECT_EQ(text,
            "AuthenticatedUpdateMeta { update_meta: UpdateMeta { version: \"2.0\", url: \"https://u\", "
            "signature: \"sig\", notes: \"\", _pub_date: \"2024\", format: \"msi\" } }");
  // A request prints the record inside it, so the token must stay hidden at this level too.
  EXPECT_EQ(debug_text(InstallerRequest{InstallerRequest::Download{m}}).find("secret"), std::string::npos);
  EXPECT_EQ(debug_text(InstallerRequest{InstallerRequest::CheckVersion{"c", "t", std::nullopt}}),
            "CheckVersion { channel: \"c\", target: \"t\", current_version: None }");
}

TEST(InstallerMessages, OnlyUnicodePathsCanBeWritten) {
  std::string out;
  // The byte FF occurs nowhere in valid UTF-8, and a POSIX path keeps it as given. The failure
  // therefore comes in writing, not when the path is made.
  InstallerRequest bad{InstallerRequest::Update{std::filesystem::path("/tmp/\xFF.msi"), {}}};
  auto r = write_json(bad, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "path contains invalid UTF-8 characters");
}

}  // namespace
