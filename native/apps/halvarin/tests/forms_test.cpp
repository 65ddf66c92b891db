// The small value forms: timer messages, region and server-kind names, the
// update metadata, the updater's error texts, and the state slots.
#include <gtest/gtest.h>

#include "app_state.hpp"
#include "command/app.hpp"
#include "command/args.hpp"
#include "command/region.hpp"
#include "frame_fixture.hpp"
#include "service/updater/updater_service.hpp"

namespace {

using app_lib::command::TimerUpdate;
using nlohmann::json;
namespace updater = app_lib::updater;

// A message with data is an object with the variant's name as its single key, while TimeIsUp,
// which has none, is a bare string. The largest value, 4294967295, must be written as unsigned and
// not come out as -1.
TEST(TimerForm, MessagesAreCompact) {
  EXPECT_EQ(app_lib::command::serialize_countdown_event({TimerUpdate::TimeRemaining{5}}),
            R"({"TimeRemaining":{"remainingSecs":5}})");
  EXPECT_EQ(app_lib::command::serialize_countdown_event({TimerUpdate::TimeRemaining{0}}),
            R"({"TimeRemaining":{"remainingSecs":0}})");
  EXPECT_EQ(app_lib::command::serialize_countdown_event({TimerUpdate::TimeRemaining{4294967295u}}),
            R"({"TimeRemaining":{"remainingSecs":4294967295}})");
  EXPECT_EQ(app_lib::command::serialize_countdown_event({TimerUpdate::TimeIsUp{}}), R"("TimeIsUp")");
}

// Each region has two spellings: the JSON name, which is also the only one parsed, and the debug
// name. They differ for EU and US, where the debug names are "Eu" and "Us".
TEST(RegionNames, ExactNamesInDeclaredOrder) {
  using network_manager::Region;
  for (auto [name, region, debug] :
       std::vector<std::tuple<const char*, Region, const char*>>{{"EU", Region::EU, "Eu"},
                                                                 {"US", Region::US, "Us"},
                                                                 {"Staging", Region::Staging, "Staging"},
                                                                 {"Dev", Region::Dev, "Dev"}}) {
    EXPECT_EQ(app_lib::command::parse_region_name(name), region);
    EXPECT_EQ(app_lib::command::region_json_name(region), name);
    EXPECT_EQ(app_lib::command::region_debug_name(region), debug);
  }
  // The debug spelling, other cases, the empty string and a trailing space are all refused. The
  // error quotes the input untrimmed, so "EU " appears in it with its space.
  for (const auto* wrong : {"eu", "Eu", "staging", "", "EU "})
    EXPECT_EQ(app_lib::command::parse_region_name(wrong).error(),
              fmt::format("unknown variant `{}`, expected one of `EU`, `US`, `Staging`, `Dev`", wrong));
  std::string staging;
  // This is the Region of lockdown_ipc, a type of its own beside network_manager's. Its JSON form
  // includes the quotes.
  lockdown_ipc::write_json(lockdown_ipc::Region::Staging, staging);
  EXPECT_EQ(staging, R"("Staging")");
}

TEST(ServiceNames, OnlyTheDeclaredSpelling) {
  using network_manager::Service;
  EXPECT_EQ(app_lib::command::parse_service_name("IAM"), Service::IAM);
  EXPECT_EQ(app_lib::command::parse_service_name("LIS"), Service::LIS);
  EXPECT_EQ(app_lib::command::parse_service_name("Assignment"), Service::Assignment);
  for (const auto* wrong : {"Iam", "iam", "assignment", "Lis"})
    EXPECT_FALSE(app_lib::command::parse_service_name(wrong)) << wrong;
}

// A whole number out of range is an "invalid value", while a fraction or a string is an "invalid
// type". Nothing is rounded, wrapped or converted to make it fit.
TEST(ArgumentValues, IntegerRanges) {
  using app_lib::command::i64_value;
  using app_lib::command::u32_value;
  EXPECT_EQ(u32_value(json(4294967295u)), 4294967295u);
  EXPECT_EQ(u32_value(json(0)), 0u);
  EXPECT_EQ(u32_value(json(-1)).error(), "invalid value: integer `-1`, expected u32");
  // 4294967296 is 2^32, one more than a u32 holds. A plain cast would turn it into 0.
  EXPECT_EQ(u32_value(json(4294967296)).error(), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(u32_value(json(1.5)).error(), "invalid type: floating point `1.5`, expected u32");
  // The smallest i64 is written as a subtraction because 9223372036854775808 does not fit the
  // signed type, and the minus sign is applied only after the literal is read.
  EXPECT_EQ(i64_value(json(-9223372036854775807 - 1)), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(i64_value(json(9223372036854775808u)).error(),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(i64_value(json("7")).error(), "invalid type: string \"7\", expected i64");
}

// Returned by value, so each test can change or erase keys in a copy of its own.
json update_json() {
  return {{"updateMeta",
           {{"version", "26.2.0"},
            {"url", "https://updates.example/h.msi"},
            {"signature", "c2ln"},
            {"notes", "fixes"},
            {"pubDate", "2026-12-01T00:00:00Z"},
            {"format", "msi"}}},
          {"token", "t0k"}};
}

TEST(UpdateMeta, CheckResultText) {
  // Without an update the result is the JSON null, not an empty text or object.
  EXPECT_EQ(updater::serialize_update_meta(std::nullopt), "null");
  auto meta = lockdown_ipc::authenticated_update_meta_from_json(update_json());
  ASSERT_TRUE(meta) << meta.error();
  // The line break and the quotes show that the writer escapes the text; the line break must come
  // out as a backslash and an "n".
  meta->update_meta.notes = "line\n\"quoted\"";
  // The key order is part of the expected text. Dumping a nlohmann::json object would sort the
  // keys and put "token" before "updateMeta", so the writer must set the order itself.
  EXPECT_EQ(updater::serialize_update_meta(*meta),
            R"({"updateMeta":{"version":"26.2.0","url":"https://updates.example/h.msi","signature":"c2ln",)"
            R"("notes":"line\n\"quoted\"","pubDate":"2026-12-01T00:00:00Z","format":"msi"},"token":"t0k"})");
}

TEST(UpdateMeta, TheUpdateArgument) {
  frame_test::Frame f;
  // Builds the call directly, without the page or the dispatcher. The reply does nothing, since
  // the function under test hands its error back as a return value.
  auto invoke_with = [&](json update) {
    return shell::Invoke(f.app.get(), "download_update", {{"update", std::move(update)}}, {},
                         std::make_shared<shell::Reply>([](bool, const std::string&) {}));
  };
  // An unknown key beside the known ones is ignored and does not fail the argument.
  auto extra = update_json();
  extra["channel"] = "beta";
  auto read = updater::deserialize_authenticated_update_meta(invoke_with(extra));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->token, "t0k");
  EXPECT_EQ(read->update_meta._pub_date, "2026-12-01T00:00:00Z");

  auto numeric = update_json();
  numeric["token"] = 5;
  auto bad = updater::deserialize_authenticated_update_meta(invoke_with(numeric));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid args `update` for command `download_update`: ")) << bad.error();
  // A missing key must be named in the error, so that the text tells which one was left out.
  auto missing = update_json();
  missing.erase("token");
  bad = updater::deserialize_authenticated_update_meta(invoke_with(missing));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("token"), std::string::npos) << bad.error();
}

// White space around the object is accepted, including the line break after it, but a second
// object behind the first is not.
TEST(UpdateMeta, TheToolServiceText) {
  auto text = update_json().dump();
  EXPECT_TRUE(updater::parse_authenticated_update_meta(text + "\n"));
  EXPECT_TRUE(updater::parse_authenticated_update_meta(" \t\r\n" + text + " "));
  EXPECT_FALSE(updater::parse_authenticated_update_meta(text + text));
  // Put together as text because a json object would keep only one of the two tokens, and the
  // repetition would be lost before the parser saw it.
  auto twice = R"({"updateMeta":)" + update_json()["updateMeta"].dump() + R"(,"token":"a","token":"b"})";
  auto r = updater::parse_authenticated_update_meta(twice);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("token"), std::string::npos) << r.error().text();
}

// The detail is used in two ways: for Updater it is the whole text, and for InvalidUrl it follows
// a fixed prefix. The other kinds have a fixed text.
TEST(UpdaterError, Texts) {
  using K = updater::UpdaterError::Kind;
  EXPECT_EQ(updater::fmt_updater_error(updater::UpdaterError(K::Updater, "signature mismatch")), "signature mismatch");
  EXPECT_EQ(updater::fmt_updater_error(updater::UpdaterError(K::NoPendingUpdate)), "There is no pending update");
  EXPECT_EQ(updater::fmt_updater_error(updater::UpdaterError(K::InvalidUrl, "relative URL without a base")),
            "Invalid URL: relative URL without a base");
  EXPECT_EQ(updater::fmt_updater_error(updater::UpdaterError(K::FetchFailed)), "Failed to fetch update");
  EXPECT_EQ(updater::fmt_updater_error(updater::UpdaterError(K::InstallFailed)), "Failed to install update");
  EXPECT_EQ(updater::fmt_updater_error(updater::UpdaterError(K::PlatformNotSupported)), "Platform not supported");
}

TEST(UpdaterState, TheResetPutsOneFreshService) {
  frame_test::Frame f;
  auto reset = [&] { f.app->runtime().block_on(updater::updater_service_reset(f.app.get())); };
  reset();
  // A weak pointer, so that the test does not keep the old service alive itself, which would make
  // the last check fail.
  std::weak_ptr<updater::UpdaterService> first;
  f.app->runtime().block_on(
      [](app_lib::AppState* s, std::weak_ptr<updater::UpdaterService>* out) -> asio::awaitable<void> {
        // The state and the result pointer come in as parameters, which are copied into the
        // coroutine, where captures would stay in the lambda object. The check on the pending
        // update is an EXPECT, since ASSERT contains a plain return that a coroutine does not
        // allow.
        auto slot = co_await s->updater_service.lock();
        *out = *slot;
        auto pending = co_await (*slot)->pending_update.lock();
        EXPECT_FALSE(*pending);
        *pending = updater::PendingUpdate{};
      }(f.state.get(), &first));
  // The service must still be alive here, held by the slot. Otherwise the check after the second
  // reset would pass without that reset having done anything.
  ASSERT_FALSE(first.expired());
  reset();
  EXPECT_TRUE(first.expired());  // the old service went with its pending update
}

// The returned handle and the slot share one cancellation state, so `first` shows the cancellation
// made when the second timer takes its place. Stopping cancels the current timer and also empties
// the slot.
TEST(CountdownSlot, ANewTimerCancelsTheRunningOne) {
  app_lib::AppState state(nullptr);
  app_lib::stop_countdown_timer_slot(state);  // nothing runs: nothing happens
  EXPECT_FALSE(state.countdown_timer);
  auto first = app_lib::replace_countdown_timer(state);
  auto second = app_lib::replace_countdown_timer(state);
  EXPECT_TRUE(first.is_cancelled());
  EXPECT_FALSE(second.is_cancelled());
  app_lib::stop_countdown_timer_slot(state);
  EXPECT_TRUE(second.is_cancelled());
  EXPECT_FALSE(state.countdown_timer);
}

}  // namespace
