// The line parser, the cut into batches, the tally texts and the elapsed
// time, without a server.
#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "optl/legacy/batch_stream.hpp"

namespace optl::legacy {
namespace {

using namespace std::chrono_literals;
using network_manager::BatchOutcome;
using server_calls::Code;
using server_calls::Status;

// The number goes into both the index and the message, so a test can tell entries apart by index
// and can also find "entry 2" in the serialized text to damage it there. The other members keep
// their defaults.
ClientLogEntry plain_entry(std::int64_t index) {
  ClientLogEntry e;
  e.session_id = "session";
  e.index = index;
  e.message = "entry " + std::to_string(index);
  return e;
}

// Dereferences the serializer's result unchecked, so it is for entries that do serialize. The text
// has no line feed; each case adds its own ending, which is how two objects can be put on one
// line.
std::string line_of(std::int64_t index) {
  return *protocol::event::log::v1::serialize_client_log_entry(plain_entry(index));
}

// Comparing the indexes in order shows at once an entry that was lost, repeated or moved.
std::vector<std::int64_t> indexes(const std::vector<ClientLogEntry>& entries) {
  std::vector<std::int64_t> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e.index);
  return out;
}

TEST(ParseClientLogLines, KeepsEntriesInOrderAndCountsWhatItDrops) {
  struct Case {
    std::string text;
    std::vector<std::int64_t> kept;
    // Counts lines, not objects: two objects on one line are one dropped line.
    std::size_t dropped;
  };
  // Lines of nothing but blanks are neither kept nor counted. In the mixed case the plain text,
  // the array and the index of the wrong type make 3 dropped lines, while the good line between
  // them is kept. An index given as the text "7" is accepted as 7.
  const Case cases[] = {
      {"", {}, 0},
      {"\n\n \t\r\n", {}, 0},
      {line_of(1) + "\n" + line_of(2) + "\n", {1, 2}, 0},
      {line_of(1) + "\n" + line_of(2), {1, 2}, 0},              // last line without a line feed
      {line_of(1) + "\r\n" + " " + line_of(2) + " \t", {1, 2}, 0},  // blanks around the object
      {line_of(1) + line_of(2) + "\n" + line_of(3), {3}, 1},    // two objects on one line
      {line_of(1) + " x\n" + line_of(2), {2}, 1},               // text after the object
      {"{\"sessionId\":\n" + line_of(4), {4}, 1},               // a line cut short
      {"not json\n[]\n" + line_of(5) + "\n{\"index\":true}", {5}, 3},
      {"{}\n{\"index\":\"7\"}", {0, 7}, 0},  // members left out take their defaults
  };
  for (const auto& c : cases) {
    const auto parsed = parse_client_log_lines(c.text);
    EXPECT_EQ(indexes(parsed.entries), c.kept) << c.text;
    EXPECT_EQ(parsed.dropped_lines, c.dropped) << c.text;
  }
}

TEST(ParseClientLogLines, ABadByteCostsOnlyItsOwnLine) {
  std::string bad = line_of(2);
  // The byte is put in after serializing, so the parser and not the serializer has to deal with
  // it. 0xff occurs nowhere in valid UTF-8.
  bad.replace(bad.find("entry 2"), 7, "entry \xff");
  std::string overlong = line_of(3);
  // 0xc0 0xaf is a two-byte form of "/", which UTF-8 forbids because one byte is enough. A check
  // that looks just at lead and continuation bytes would let it pass.
  overlong.replace(overlong.find("entry 3"), 7, "entry \xc0\xaf");
  const auto parsed = parse_client_log_lines(line_of(1) + "\n" + bad + "\n" + overlong + "\n" + line_of(4) + "\n");
  EXPECT_EQ(indexes(parsed.entries), (std::vector<std::int64_t>{1, 4}));
  EXPECT_EQ(parsed.dropped_lines, 2u);
  // Non-ASCII text that is valid UTF-8 is kept as it is.
  auto e = plain_entry(5);
  // Covers sequences of two, three and four bytes, so a check that is too strict for one of the
  // lengths shows up here.
  e.message = "Prüfung \xe2\x82\xac \xf0\x9f\x98\x80";
  const auto kept = parse_client_log_lines(*protocol::event::log::v1::serialize_client_log_entry(e));
  ASSERT_EQ(kept.entries.size(), 1u);
  EXPECT_EQ(kept.entries[0], e);
}

TEST(SplitIntoBatches, CutsTwoHundredsAndTheRest) {
  // No entries give no batch at all, not one empty batch, and 1600 entries give eight full ones
  // with no empty ninth. 201 is the first count that needs a second batch.
  for (auto [count, sizes] : {std::pair{std::size_t{0}, std::vector<std::size_t>{}},
                              {1, {1}},
                              {200, {200}},
                              {201, {200, 1}},
                              {450, {200, 200, 50}},
                              {1600, {200, 200, 200, 200, 200, 200, 200, 200}}}) {
    std::vector<ClientLogEntry> entries;
    for (std::size_t i = 0; i < count; ++i) entries.push_back(plain_entry(static_cast<std::int64_t>(i)));
    const auto batches = split_into_batches(entries);
    std::vector<std::size_t> got;
    std::vector<ClientLogEntry> joined;
    for (const auto& b : batches) {
      got.push_back(b.size());
      joined.insert(joined.end(), b.begin(), b.end());
    }
    EXPECT_EQ(got, sizes) << count;
    // The sizes alone would not notice a swapped or repeated entry; the batches joined again must
    // equal the input.
    EXPECT_EQ(joined, entries) << count;
  }
}

// Batches end before an entry that would take them past their bytes; an
// entry over the service's limit is in none.
TEST(SplitIntoBatches, CutsBySizeAndLeavesOutAnEntryOverTheLimit) {
  std::vector<ClientLogEntry> entries;
  for (std::int64_t i = 0; i < 5; ++i) {
    auto e = plain_entry(i);
    // Two messages of 2/5 fill 4/5 of a batch, and a third would make 6/5, so a cut is due after
    // two. Entry 2 has a message as long as the whole limit, so with its other members it is over.
    // Entries 0 and 1 form the first batch, 3 and 4 the second.
    e.message = std::string(i == 2 ? kEventServiceMessageLimit : kBatchRequestBytes * 2 / 5, 'x');
    entries.push_back(e);
  }
  const auto batches = split_into_batches(entries);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(indexes(batches[0]), (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(indexes(batches[1]), (std::vector<std::int64_t>{3, 4}));
}

// Filters by target, so events of other code in the capture do not upset the comparison. The order
// of the capture is kept.
std::vector<std::string> batch_stream_messages(const logging::CaptureLayer& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.events())
    if (e.target == kBatchStreamTarget) out.push_back(e.message);
  return out;
}

TEST(BatchTally, NamesEachBatchAndSumsUp) {
  runtime::TestClock clock;
  const Status refused(Code::PermissionDenied, "no");
  struct Case {
    // An empty value is a batch that was sent. The position gives the number in the text, counted
    // from 1: the failure at position 1 is reported as batch 2.
    std::vector<BatchOutcome> outcomes;
    // May be longer than the outcomes. The total comes from here, so one outcome with three sizes
    // still reads 0/450.
    std::vector<std::size_t> batch_sizes;
    bool all_sent;
    std::vector<std::string> messages;
  };
  const std::string denied =
      "Failed to send batch 2: status: PermissionDenied, message: \"no\", details: [], metadata: MetadataMap { "
      "headers: {} }";
  // In the first case 200 + 50 of 450 entries were sent, which is 55.56 percent and is written as
  // 55.6.
  const Case cases[] = {
      {{{}, std::unexpected(refused), {}},
       {200, 200, 50},
       false,
       {"Successfully sent batch 1 (200 entries)", denied, "Successfully sent batch 3 (50 entries)",
        "Log streaming complete in 1.50s", "Failed batches 1", "Sent 250/450 entries (55.6% success rate)"}},
      {{{}, {}, {}},
       {200, 200, 50},
       true,
       {"Successfully sent batch 1 (200 entries)", "Successfully sent batch 2 (200 entries)",
        "Successfully sent batch 3 (50 entries)", "Log streaming complete in 1.50s", "Failed batches 0",
        "Sent 450/450 entries (100.0% success rate)"}},
      {{{}, {}},
       {200, 1},
       true,
       {"Successfully sent batch 1 (200 entries)", "Successfully sent batch 2 (1 entries)",
        "Log streaming complete in 1.50s", "Failed batches 0", "Sent 201/201 entries (100.0% success rate)"}},
      // Without an event client: one failure, whatever the batch count.
      {{std::unexpected(Status(Code::Unavailable, "no client available"))},
       {200, 200, 50},
       false,
       {"Failed to send batch 1: status: Unavailable, message: \"no client available\", details: [], metadata: "
        "MetadataMap { headers: {} }",
        "Log streaming complete in 1.50s", "Failed batches 1", "Sent 0/450 entries (0.0% success rate)"}},
  };
  for (const auto& c : cases) {
    logging::LogCapture capture;
    // Taken before the test clock is moved on by 1500 ms, so the elapsed time is 1.50s in each
    // run, however long the test really takes.
    const auto started = runtime::Clock::now();
    clock.advance(1500ms);
    EXPECT_EQ(log_batch_tally(c.outcomes, c.batch_sizes, started), c.all_sent);
    EXPECT_EQ(batch_stream_messages(*capture), c.messages);
    // Goes over the whole capture, not just the filtered messages. The values stand in the message
    // text and not in fields, and a failed batch is the one thing logged at Warn; the summary
    // stays at Debug even when batches failed.
    for (const auto& e : capture->events()) {
      EXPECT_TRUE(e.fields.empty()) << e.message;
      const bool failure = e.message.starts_with("Failed to send batch");
      EXPECT_EQ(e.level, failure ? logging::Level::Warn : logging::Level::Debug) << e.message;
    }
  }
}

TEST(ElapsedText, TwoDecimalsInTheLargestUnit) {
  // The unit changes exactly at its first whole value: 999ns stays in nanoseconds and 1us becomes
  // 1.00µs. Seconds are the largest unit, so an hour is 3600.00s.
  const std::pair<runtime::Duration, const char*> cases[] = {
      {0ns, "0.00ns"},     {999ns, "999.00ns"}, {1us, "1.00µs"},      {1500ns, "1.50µs"},
      {250us, "250.00µs"}, {1ms, "1.00ms"},     {12340us, "12.34ms"}, {999ms, "999.00ms"},
      {1s, "1.00s"},       {5s, "5.00s"},       {61250ms, "61.25s"},  {3600s, "3600.00s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(elapsed_text(d), text);
}

}  // namespace
}  // namespace optl::legacy
