// The subscriber stack against the test collector: files, filters, the
// OTLP export with its resource, metadata and reloads.
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "exam_server/test_pki.hpp"
#include "logging/log.hpp"
#include "optl/commands.hpp"
#include "optl/drops.hpp"
#include "optl/encryption.hpp"
#include "optl/file_layer_resources.hpp"
#include "optl/optl_builder.hpp"
#include "optl/otlp/endpoint.hpp"
#include "optl/otlp/pipelines.hpp"
#include "optl/reload_builder.hpp"
#include "optl/writer.hpp"
#include "otlp_collector/collector.hpp"
#include "otlp_collector/silent_collector.hpp"

namespace optl {
namespace {

namespace fs = std::filesystem;
using logging::Level;
using namespace std::chrono_literals;

// A file that does not exist gives an empty list, just like an empty file. A last line without a
// line feed is included.
std::vector<std::string> file_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Reads the hex text up to the first blank and turns two digits at a time into one byte. The bound
// i + 1 keeps substr from taking half a pair at the end.
Bytes test_private_key() {
  std::ifstream in(HV_OPTL_TEST_DIR "/data/log-test-private-key.hex");
  std::string text;
  in >> text;
  Bytes key;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    key.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return key;
}

// The records of a sealed file, opened with the test key.
std::vector<nlohmann::json> sealed_records(const fs::path& path) {
  std::vector<nlohmann::json> out;
  for (const auto& line : file_lines(path)) {
    // A line that does not open is passed over. A test that must notice such a line opens the
    // lines itself, as the desktop stack test does.
    auto record = open_log_line(line, test_private_key());
    if (record) out.push_back(nlohmann::json::parse(*record));
  }
  return out;
}

// The event-log file of the stack built last (none: an empty path).
fs::path event_log_file() {
  // The path is a process-wide value set when a stack is built, so this follows the latest build
  // and not a particular fixture.
  auto path = event_log_path();
  return path ? *path : fs::path();
}

template <class Duration>
double seconds(Duration d) {
  return std::chrono::duration<double>(d).count();
}

bool has_body(const std::vector<otlp_collector::ReceivedLog>& logs, const std::string& body) {
  return std::any_of(logs.begin(), logs.end(), [&](const auto& l) { return l.body() == body; });
}

// A test describes a stack, builds it, logs through the macros, flushes and then reads the files
// or the collector. The subscriber's scope and the state are held apart, so a test can end or
// replace the state while events still find the subscriber.
class Subscriber : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_file_layer_resources();
    // The path of an earlier test would otherwise still be set, and a stack that has no event-log
    // would seem to have one.
    set_event_log_path(std::nullopt);
    // The process number keeps test programs running side by side apart, and the counter does the
    // same for the tests of one program.
    dir_ = fs::temp_directory_path() / fmt::format("optl-subscriber-{}-{}", getpid(), counter_++);
    collector_ = std::make_unique<otlp_collector::TestCollector>(exam_server::process_trusted_pki());
  }
  void TearDown() override {
    // The scope goes first, so events logged from here on no longer reach this stack. The state
    // follows, and the folder is removed only after the state has let go of its files.
    scope_.reset();
    state_.reset();
    fs::remove_all(dir_);
    clear_file_layer_resources();
  }

  // A description that builds as it is. Tests change one member of it, so a different result can
  // be traced to that member.
  OptlBuilder description(std::string service = "halvarin", LevelSetting level = {Level::Info}) {
    OptlBuilder b;
    b.level = level;
    b.endpoint = collector_->uri();
    b.service_name = service;
    b.attributes = starting_attributes("26.1.10", "Windows 10.0.22631");
    // Neither folder exists yet; building the stack has to create both.
    b.directory = dir_ / "logs" / "nested";
    b.file_name = base_file_name(service, std::chrono::system_clock::now());
    b.file_layer = true;
    return b;
  }

  // Builds and installs for the test.
  void build(OptlBuilder b) {
    // Kept for log_file(), and read before the description is moved away in the next line.
    file_name_ = b.file_name.value_or("");
    auto built = build_subscriber(std::move(b));
    ASSERT_TRUE(built) << built.error().text();
    scope_ = std::make_unique<logging::ScopedSubscriber>(built->subscriber);
    state_ = std::make_unique<OptlState>(std::move(built->state));
  }

  // Export and files both work through queues. Without this call a test would read the collector
  // or a file before its events got there, and checks that something is absent would prove
  // nothing.
  void flush_all() {
    state_->logger_provider->force_flush();
    state_->tracer_provider->force_flush();
    for (auto& g : state_->guards) g->writer().flush();
  }

  // Must match the folder set in description(), with the extension that the stack adds to the file
  // name.
  fs::path log_file() const { return dir_ / "logs" / "nested" / (file_name_ + ".log"); }

  // Static because the test framework makes a new fixture object for each test; a plain member
  // would start at 0 each time.
  static inline int counter_ = 0;
  fs::path dir_;
  std::string file_name_;
  std::unique_ptr<otlp_collector::TestCollector> collector_;
  std::unique_ptr<logging::ScopedSubscriber> scope_;
  std::unique_ptr<OptlState> state_;
};

TEST_F(Subscriber, DesktopStackWritesFilesAndExportsWithItsResource) {
  // Debug opens the files for debug events, but the checks below show that the export does not
  // take them.
  build(description("halvarin", {Level::Debug}));
  HV_INFO("app_lib::command::logger", "saved",
          logging::Field("client_event", logging::FieldValue(std::string("ServerComSuccess")), true));
  HV_DEBUG("app_lib", "a debug event");
  // The word in the message keeps this event out of the export, yet it stays in the sealed file.
  // The next event has the same word in a field and is exported.
  HV_INFO("app_lib", "answer of TextualQuestion 4");
  HV_INFO("app_lib", "other field", {"detail", std::string("TextualQuestion")});
  // The exporter's own events go neither to the collector nor to the file. An export that logs
  // about itself would otherwise produce more to export.
  HV_ERROR("opentelemetry::otlp", "the exporter's own");
  {
    // The block ends the guard and the span before the flush, since a span is exported once it has
    // ended. It is a debug span and is exported all the same, unlike the debug event.
    logging::Span span(Level::Debug, "app_lib", "run_operation", {{"id", 7}});
    auto entered = span.enter();
  }
  flush_all();

  const auto logs = collector_->logs();
  EXPECT_TRUE(has_body(logs, "saved"));
  EXPECT_TRUE(has_body(logs, "other field")) << "only the message is looked at";
  EXPECT_FALSE(has_body(logs, "answer of TextualQuestion 4"));
  EXPECT_FALSE(has_body(logs, "a debug event"));
  EXPECT_FALSE(has_body(logs, "the exporter's own"));
  ASSERT_FALSE(logs.empty());
  const auto& resource = logs[0].resource;
  EXPECT_EQ(resource.at("service.name"), "halvarin");
  EXPECT_EQ(resource.at("version"), "26.1.10");
  EXPECT_EQ(resource.at("session_id"), session_id());
  EXPECT_EQ(resource.at("sys_arch"), "x86_64");
  // The one text "Windows 10.0.22631" is split at the blank into name and version, and the name is
  // put in lower case.
  EXPECT_EQ(resource.at("sys_os"), "windows");
  EXPECT_EQ(resource.at("sys_version"), "10.0.22631");
  // Logs carry an empty scope, while the span further down has the service name as its scope.
  EXPECT_EQ(logs[0].scope, "");

  EXPECT_TRUE(collector_->wait_for_spans([](const auto& s) { return !s.empty(); }, 10s));
  const auto spans = collector_->spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].span.name(), "run_operation");
  EXPECT_EQ(spans[0].scope, "halvarin");
  EXPECT_EQ(spans[0].attributes().at("id"), "7");

  // The sealed file holds the debug event too, not the exporter's own.
  std::vector<std::string> messages;
  for (const auto& line : file_lines(log_file())) {
    // Opened here line by line with an assertion, because sealed_records() would silently pass
    // over a line that does not open.
    auto record = open_log_line(line, test_private_key());
    ASSERT_TRUE(record);
    messages.push_back(nlohmann::json::parse(*record)["fields"]["message"]);
  }
  EXPECT_EQ(messages,
            (std::vector<std::string>{"saved", "a debug event", "answer of TextualQuestion 4", "other field"}));

  // The event-log file in the log folder, one line per event.
  ASSERT_EQ(event_log_path(), dir_ / "logs" / "nested" / "event-log");
  const auto entries = file_lines(event_log_file());
  // The same four events as in the sealed file; the exporter's own is missing here too.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_NE(entries[0].find(R"("event":20002)"), std::string::npos);
  EXPECT_EQ(get_file_layer_resources().at("sys_os"), "windows");
}

TEST_F(Subscriber, TheServiceHasNoEventLog) {
  // The service name decides this: the description is otherwise the one of the desktop tests.
  build(description("rirudevo-rudired-ezevidu"));
  HV_INFO("app_lib", "x");
  flush_all();
  EXPECT_EQ(event_log_path(), std::nullopt);
  EXPECT_EQ(state_->guards.size(), 2u);
  EXPECT_FALSE(fs::exists(dir_ / "logs" / "nested" / "event-log"));
}

TEST_F(Subscriber, LevelOffStillQueuesClientEvents) {
  // No level at all means off. The plain error is then written to neither file, while the client
  // event still reaches the event-log and stays out of the sealed file.
  build(description("halvarin", {std::nullopt}));
  HV_ERROR("app_lib", "plain error");
  HV_INFO("app_lib::command::logger", "hand in",
          logging::Field("client_event", logging::FieldValue(std::string("HandInOnline")), true));
  flush_all();
  const auto entries = file_lines(event_log_file());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].find(R"("event":20301)"), std::string::npos);
  EXPECT_TRUE(file_lines(log_file()).empty());
}

// Client events at info and above reach the event-log whatever
// LOG_LEVEL_FILTER says, and no client event below info does; other events
// follow the level setting.
TEST_F(Subscriber, TheLevelSettingNeitherHidesNorAddsClientEvents) {
  const auto client = [](const char* name) {
    return logging::Field("client_event", logging::FieldValue(std::string(name)), true);
  };
  struct Case {
    const char* setting;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> client_only = {"client info", "client warn", "client error"};
  // The number 1 and an empty setting both act like "error". With "debug" the plain debug event
  // appears but the client one does not, as client events have a fixed limit at info. The expected
  // order is the order of the calls below.
  for (const auto& c : std::vector<Case>{
           {"error", {"client info", "client warn", "client error", "plain error"}},
           {"1", {"client info", "client warn", "client error", "plain error"}},
           {"", {"client info", "client warn", "client error", "plain error"}},
           {"off", client_only},
           {"warn", {"client info", "client warn", "client error", "plain warn", "plain error"}},
           {"info", {"client info", "client warn", "client error", "plain info", "plain warn", "plain error"}},
           {"debug",
            {"client info", "client warn", "client error", "plain debug", "plain info", "plain warn", "plain error"}},
       }) {
    build(description("halvarin", parse_level_setting(c.setting)));
    HV_DEBUG("app_lib::command::logger", "client debug", client("UncategorizedDebug"));
    HV_TRACE("app_lib::command::logger", "client trace", client("UncategorizedDebug"));
    HV_INFO("app_lib::command::logger", "client info", client("ClientInfo"));
    HV_WARN("app_lib::command::logger", "client warn", client("LockdownWarning"));
    HV_ERROR("app_lib::command::logger", "client error", client("UncategorizedError"));
    HV_DEBUG("app_lib", "plain debug");
    HV_INFO("app_lib", "plain info");
    HV_WARN("app_lib", "plain warn");
    HV_ERROR("app_lib", "plain error");
    flush_all();
    std::vector<std::string> written;
    for (const auto& line : file_lines(event_log_file())) {
      const auto message = nlohmann::json::parse(line)["message"].get<std::string>();
      const auto at = message.find("message=\"");
      // The text ends in message="plain info", or has client_event in front of it. Skipping the 9
      // characters of message=" and leaving out the closing quote gives size - at - 10 characters:
      // for a plain event 20 - 0 - 10 = 10, which is "plain info".
      written.push_back(message.substr(at + 9, message.size() - at - 10));
    }
    EXPECT_EQ(written, c.expected) << "LOG_LEVEL_FILTER=\"" << c.setting << "\"";
    // The next round uses the same folder, so the stack must be gone and its files removed, or the
    // lines of this round would be read again.
    scope_.reset();
    state_.reset();
    fs::remove_all(dir_);
  }
}

// A collector that takes the connection and never answers holds neither a
// reload nor the end of the state for longer than the shutdown's time; what
// could not be sent is dropped and counted.
TEST_F(Subscriber, ACollectorThatNeverAnswersHoldsNoReloadAndNoEnd) {
  otlp_collector::SilentCollector silent;
  auto b = description();
  b.endpoint = silent.uri();
  build(std::move(b));
  HV_INFO("app_lib", "queued before the reload");
  // Without this wait the reload could begin before the export had started, and the test would not
  // cover an export that is stuck.
  ASSERT_TRUE(silent.wait_for_connections(1, 30s)) << "the export is under way";
  (void)take_drop_counts();

  auto start = std::chrono::steady_clock::now();
  auto reloaded = ReloadBuilder(*state_).reload_otlp_providers();
  const auto reload_time = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(reloaded) << reloaded.error().text();
  EXPECT_LT(seconds(reload_time), 2.0);
  const auto at_reload = take_drop_counts();
  // Reading the counts also sets them back, so this covers the reload alone. A record that cannot
  // have arrived counts as dropped, not as unconfirmed.
  EXPECT_EQ(at_reload.otlp_logs, 1u) << "the handshake never ended: the record cannot have arrived";
  EXPECT_EQ(at_reload.otlp_logs_not_confirmed, 0u);

  // At the end the record still queued is dropped, and the report of it
  // is the last line of the log file.
  HV_INFO("app_lib", "queued before the end");
  start = std::chrono::steady_clock::now();
  // Ends the state alone. The fixture's scope stays installed, so the report made at the end can
  // still be logged and read from the file afterwards.
  state_.reset();
  EXPECT_LT(seconds(std::chrono::steady_clock::now() - start), 2.0);
  const auto records = sealed_records(log_file());
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["fields"]["message"], "log records dropped");
  // In the export when its time ran out (not confirmed), or still queued
  // (dropped): counted once either way.
  EXPECT_EQ(
      records.back()["fields"]["otlp_logs"].get<int>() + records.back()["fields"]["otlp_logs_not_confirmed"].get<int>(),
      1);
}

// A collector that took the export and holds its answer may have the
// record: the export cancelled at a reload counts it as not confirmed, not
// as dropped.
TEST_F(Subscriber, AnExportTheCollectorTookButDidNotAnswerIsNotConfirmed) {
  // Set before the stack exists, so that even the first export is left without an answer.
  collector_->hold_answers(true);
  build(description());
  HV_INFO("app_lib", "taken and not answered");
  ASSERT_TRUE(
      collector_->wait_for_logs([](const auto& logs) { return has_body(logs, "taken and not answered"); }, 30s));
  (void)take_drop_counts();
  auto reloaded = ReloadBuilder(*state_).reload_otlp_providers();
  ASSERT_TRUE(reloaded) << reloaded.error().text();
  const auto at_reload = take_drop_counts();
  EXPECT_EQ(at_reload.otlp_logs_not_confirmed, 1u);
  EXPECT_EQ(at_reload.otlp_logs, 0u);
  // The reloaded pipelines still export to this collector, so answers must flow again before the
  // fixture ends the state.
  collector_->hold_answers(false);
}

// A collector outage fills the OTLP queue: the drops are reported as one
// WARN event per interval with the counts since the last report, never in
// the event-log, and the report's own dropped record is not counted.
TEST_F(Subscriber, DropsAreReportedOncePerIntervalWithTheCountsSinceTheLastReport) {
  otlp_collector::SilentCollector silent;
  auto b = description();
  b.endpoint = silent.uri();
  // The counts are set back by whoever reads them, so a second reporter would take drops away from
  // the one under test.
  b.drop_report_interval = std::chrono::hours(1);  // the state's own reporter stays quiet
  build(std::move(b));
  (void)take_drop_counts();
  // 512 go out in an export that never ends, 2048 fill the queue, the rest
  // are dropped.
  for (int i = 0; i < 3000; ++i) HV_INFO("app_lib", "while the collector is silent", {"i", i});
  ASSERT_TRUE(silent.wait_for_connections(1, 30s));

  // Flushes the file writers first and then picks the reports out of the sealed file. The state's
  // providers are left alone, since their export is stuck.
  auto reports = [&] {
    for (auto& g : state_->guards) g->writer().flush();
    std::vector<nlohmann::json> out;
    for (auto& r : sealed_records(log_file()))
      if (r["fields"]["message"] == "log records dropped") out.push_back(std::move(r));
    return out;
  };
  // The reporter works in its own time, so the file is read again until enough reports are there
  // or 30 seconds are over. It returns what it has then, and the caller checks the number.
  auto wait_for_reports = [&](std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    std::vector<nlohmann::json> seen;
    while ((seen = reports()).size() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    return seen;
  };
  const auto interval = 300ms;
  // Started after the burst, so the drops of the loop above are already counted when the first
  // report is made.
  DropReporter reporter(interval);
  auto first = wait_for_reports(1);
  ASSERT_EQ(first.size(), 1u);
  const auto& report = first[0];
  EXPECT_EQ(report["level"], "WARN");
  EXPECT_EQ(report["target"], std::string(kDropReportTarget));
  EXPECT_FALSE(report["fields"].contains("client_event"));
  const auto dropped = report["fields"]["otlp_logs"].get<std::uint64_t>();
  // At least 3000 - 512 - 2048 = 440. It may be more: if the queue fills up before the export
  // takes its records out, further events are dropped in the meantime.
  EXPECT_GE(dropped, 3000u - 512u - 2048u);
  // The two files kept up, so their counts are 0 and show that the outage concerns the export
  // alone.
  EXPECT_EQ(report["fields"]["log_file"], 0);
  EXPECT_EQ(report["fields"]["event_log"], 0);

  // Ten more dropped; the report's own record, dropped as well, is not
  // counted.
  for (int i = 0; i < 10; ++i) HV_INFO("app_lib", "still silent");
  auto both = wait_for_reports(2);
  ASSERT_EQ(both.size(), 2u);
  // Exactly the ten from the loop. A count of 11 would mean that the first report had counted
  // itself, and reports would then cause further reports without end.
  EXPECT_EQ(both[1]["fields"]["otlp_logs"], 10);
  const auto parse_time = [](const nlohmann::json& r) {
    std::tm tm{};
    const std::string text = r["timestamp"];
    // Reads whole seconds and stops at the fraction; timegm then takes the fields as UTC, whatever
    // the zone of the machine.
    strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    const auto whole = std::chrono::system_clock::from_time_t(timegm(&tm));
    const auto point = text.find('.');
    // For "08:00:00.120+00:00" the part from the point up to the plus sign is ".120", which
    // becomes "0.120" and so 0.12 seconds. A time without a point has no fraction, as the record
    // leaves out a zero one.
    double fraction = point == std::string::npos ? 0 : std::stod("0" + text.substr(point, text.find('+') - point));
    return whole +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(fraction));
  };
  EXPECT_GE(parse_time(both[1]) - parse_time(both[0]), interval) << "at most one report per interval";

  for (const auto& line : file_lines(event_log_file()))
    EXPECT_EQ(line.find("log records dropped"), std::string::npos) << "the report stays out of the event-log";
}

// OTLP has no unsigned integers and wants unique keys: a u64 above
// INT64_MAX goes out as its decimal text, a span field recorded twice once
// with its later value.
TEST_F(Subscriber, LargeUnsignedFieldsAndSpanFieldsRecordedTwice) {
  build(description());
  // The two values lie on either side of the rule: the largest signed value still goes out as an
  // integer, and the larger one as text, because as a signed integer it would turn negative.
  HV_INFO("app_lib", "numbers", {"largest", std::numeric_limits<std::uint64_t>::max()},
          {"fits", static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())});
  {
    logging::Span span(Level::Info, "app_lib", "recorded twice", {{"state", std::string("first")}});
    span.record({"state", std::string("second")});
    span.record({"other", 1});
  }
  flush_all();
  const auto logs = collector_->logs();
  auto it = std::find_if(logs.begin(), logs.end(), [](const auto& l) { return l.body() == "numbers"; });
  ASSERT_NE(it, logs.end());
  // Looked up by key, so the test does not depend on the order of the attributes in the record.
  std::map<std::string, opentelemetry::proto::common::v1::AnyValue> values;
  for (const auto& kv : it->record.attributes()) values[kv.key()] = kv.value();
  EXPECT_EQ(values["largest"].string_value(), "18446744073709551615");
  EXPECT_EQ(values["fits"].int_value(), std::numeric_limits<std::int64_t>::max());

  ASSERT_TRUE(collector_->wait_for_spans([](const auto& s) { return !s.empty(); }, 10s));
  const auto spans = collector_->spans();
  std::vector<std::string> keys;
  // Read from the raw list and not from a map, which would hide a key sent twice. The repeated
  // "state" keeps its first place with the later value, and "level" comes after the recorded
  // fields.
  for (const auto& kv : spans[0].span.attributes()) keys.push_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "other", "level"}));
  EXPECT_EQ(spans[0].attributes().at("state"), "second");
}

TEST_F(Subscriber, BuildFailures) {
  // Each case breaks one member of a description that otherwise builds, so the error text belongs
  // to that member alone.
  auto no_endpoint = description();
  no_endpoint.endpoint.reset();
  EXPECT_EQ(build_subscriber(no_endpoint).error().text(), "endpoint must be set");
  auto no_name = description();
  no_name.service_name.reset();
  EXPECT_EQ(build_subscriber(no_name).error().text(), "service name must be set");
  auto bad_endpoint = description();
  bad_endpoint.endpoint = "not a uri";
  EXPECT_EQ(build_subscriber(bad_endpoint).error().text(), "invalid collector endpoint: not a uri");
  auto unwritable = description();
  // No folder can be made below /proc, not even by root, so this fails whichever user runs the
  // tests.
  unwritable.directory = "/proc/self/no-such-folder";
  EXPECT_EQ(build_subscriber(unwritable).error().text(), "initializing rolling file appender failed");
  auto no_file = description();
  no_file.file_name.reset();
  EXPECT_EQ(build_subscriber(no_file).error().text(), "file name must be set");
}

TEST_F(Subscriber, InsertMetadataReachesTheMapAndTheExportedResource) {
  build(description());
  OptlStateSlot empty;
  // Without a state the call fails before it touches the shared map, so the map and the exported
  // resource cannot drift apart.
  EXPECT_EQ(insert_metadata(empty, {"exam_id", "123"}).error(), "failed to get optl state");
  EXPECT_FALSE(get_file_layer_resources().contains("exam_id"));

  OptlStateSlot slot;
  // The commands work on a slot, so the state moves there and the fixture's emptied one is
  // dropped. From here on flush_all() cannot be used, as it goes through state_.
  slot.state = std::move(*state_);
  state_.reset();
  ASSERT_TRUE(insert_metadata(slot, {"exam_id", "123"}));
  // With a key given twice the later value wins, in the map and in the exported resource alike.
  ASSERT_TRUE(insert_many_metadata(slot, {{"a", "1"}, {"a", "2"}}));
  EXPECT_EQ(get_file_layer_resources().at("exam_id"), "123");
  EXPECT_EQ(get_file_layer_resources().at("a"), "2");
  HV_INFO("app_lib", "after metadata");
  slot.state->logger_provider->force_flush();
  auto logs = collector_->logs();
  auto it = std::find_if(logs.begin(), logs.end(), [](const auto& l) { return l.body() == "after metadata"; });
  ASSERT_NE(it, logs.end());
  EXPECT_EQ(it->resource.at("exam_id"), "123");
  EXPECT_EQ(it->resource.at("a"), "2");

  // Naming a key twice, or one that is not there, is no error. "Exam_id" differs in case and
  // removes nothing.
  ASSERT_TRUE(remove_many_metadata(slot, {"a", "a", "Exam_id"}));
  EXPECT_FALSE(get_file_layer_resources().contains("a"));
  EXPECT_TRUE(get_file_layer_resources().contains("exam_id")) << "keys are case-sensitive";
  ASSERT_TRUE(clear_metadata(slot));
  EXPECT_TRUE(get_file_layer_resources().empty());
  // Clearing takes out the starting attributes too, such as the version; the service name is kept
  // apart from them and survives.
  EXPECT_TRUE(slot.state->resource.attributes.empty());
  EXPECT_EQ(slot.state->resource.service_name, "halvarin");
  slot.state.reset();
}

TEST_F(Subscriber, ReloadWithARegionMovesTheExportAndFlushesTheOldOne) {
  otlp_collector::TestCollector us(exam_server::process_trusted_pki());
  // Replaces a process-wide table, in the order EU, US, staging, dev. The end of this test puts
  // the usual values back, because the endpoint test reads the EU entry.
  set_region_endpoints({collector_->uri(), us.uri(), "https://staging.invalid", "https://dev.invalid"});
  build(description());
  HV_INFO("app_lib", "before the change");
  auto reloaded = ReloadBuilder(*state_).reload_with_region(network_manager::Region::US).reload_otlp_providers();
  ASSERT_TRUE(reloaded) << reloaded.error().text();
  EXPECT_EQ(state_->endpoint, us.uri());
  // The test itself has not flushed, so the record can be here only because the reload flushed the
  // old provider on shutting it down.
  EXPECT_TRUE(has_body(collector_->logs(), "before the change")) << "the old provider flushed at its shutdown";
  HV_INFO("app_lib", "after the change");
  state_->logger_provider->force_flush();
  EXPECT_TRUE(has_body(us.logs(), "after the change"));
  EXPECT_FALSE(has_body(collector_->logs(), "after the change"));

  // A second reload to the same region shuts the first reload's pipelines down.
  auto first_provider = state_->logger_provider;
  ASSERT_TRUE(ReloadBuilder(*state_).reload_with_region(network_manager::Region::US).reload_otlp_providers());
  // The pointer held above keeps the old provider alive, so a new one cannot get the same address
  // by chance.
  EXPECT_NE(state_->logger_provider, first_provider);
  // A second shutdown reports failure, which is how the test learns that the reload had already
  // done the first.
  EXPECT_FALSE(first_provider->shutdown()) << "already shut down";
  set_region_endpoints({"https://telemetry.eu.halvarin.example", "https://telemetry.us.halvarin.example",
                        "https://telemetry.staging.halvarin.example", "https://telemetry.dev.halvarin.example"});
}

TEST_F(Subscriber, AFailedReloadKeepsTheRecordedValues) {
  build(description());
  auto old_provider = state_->logger_provider;
  // This endpoint has no host and is refused before new pipelines exist. The state still records
  // the requested value, so the endpoint and the pipelines in use differ after such a failure.
  auto failed = ReloadBuilder(*state_).with_endpoint("https://").reload_otlp_providers();
  ASSERT_FALSE(failed);
  EXPECT_EQ(state_->endpoint, "https://");
  EXPECT_EQ(state_->logger_provider, old_provider) << "export goes on with the previous pipelines";

  // The traces swap fails after the logs swap: the logs provider in use is
  // the one the state keeps, and the one before it is shut down.
  state_->endpoint = collector_->uri();
  // Puts a failing step in place of the traces swap. The logs swap before it goes through and is
  // not undone.
  state_->traces_reload = [](std::shared_ptr<otlp::TracesCoreLayer>) -> base::Result<void, OptlError> {
    return base::fail(OptlError{"the subscriber is gone"});
  };
  auto half = ReloadBuilder(*state_).reload_otlp_providers();
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().text(), "the subscriber is gone");
  // The state must hold the provider that the subscriber now uses. If it kept the old one, a flush
  // would reach a pipeline that is already shut down, and the new records would stay unsent.
  EXPECT_NE(state_->logger_provider, old_provider);
  EXPECT_FALSE(old_provider->shutdown()) << "the replaced provider was shut down";
  HV_INFO("app_lib", "after the half reload");
  EXPECT_TRUE(state_->logger_provider->force_flush());
  EXPECT_TRUE(has_body(collector_->logs(), "after the half reload"));
}

TEST(ProcessValues, LevelSettingAppEnvAndAttributes) {
  // Names are taken in either case and numbers run from 0 for off to 5 for trace. What is not
  // recognized, such as "verbose" or "6", falls back to info, while an empty text means error.
  for (auto [text, level] : std::vector<std::pair<std::string, std::optional<Level>>>{{"DEBUG", Level::Debug},
                                                                                      {"3", Level::Info},
                                                                                      {"5", Level::Trace},
                                                                                      {"verbose", Level::Info},
                                                                                      {"", Level::Error},
                                                                                      {"0", std::nullopt},
                                                                                      {"off", std::nullopt},
                                                                                      {"Warn", Level::Warn},
                                                                                      {"6", Level::Info}}) {
    EXPECT_EQ(parse_level_setting(text).level, level) << text;
  }
  // A system text of a single word cannot be split into name and version, so both read
  // "undefined", the same as with no text at all.
  auto single = starting_attributes("1.2.45", "windows");
  EXPECT_EQ(attribute_text(single[3].value), "undefined");
  EXPECT_EQ(attribute_text(single[4].value), "undefined");
  EXPECT_EQ(attribute_text(starting_attributes("v", std::nullopt)[3].value), "undefined");

  unsetenv("APP_ENV");  // NOLINT(concurrency-mt-unsafe): the test is alone here
  EXPECT_EQ(console_from_app_env(), false) << "unset is production";
  setenv("APP_ENV", "dev", 1);  // NOLINT(concurrency-mt-unsafe): the test is alone here
  EXPECT_EQ(console_from_app_env(), true);
  setenv("APP_ENV", "prod", 1);  // NOLINT(concurrency-mt-unsafe): the test is alone here
  EXPECT_EQ(console_from_app_env(), false);
  setenv("APP_ENV", "d\xffv", 1);  // NOLINT(concurrency-mt-unsafe): the test is alone here
  EXPECT_EQ(console_from_app_env(), false) << "not UTF-8 counts as unset";
  // The value must match exactly, so a capital letter or the longer word is an error. A variable
  // that is set but empty is an error too, unlike one that is not set.
  for (const char* bad : {"Prod", "production", ""}) {
    setenv("APP_ENV", bad, 1);  // NOLINT(concurrency-mt-unsafe): the test is alone here
    auto r = console_from_app_env();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), fmt::format("unsupported app env: '{}'", bad));
  }
  unsetenv("APP_ENV");  // NOLINT(concurrency-mt-unsafe): the test is alone here

  const auto& id = session_id();
  EXPECT_EQ(id.size(), 36u);
  // The identifier is a random UUID in its 36-character text form: the character at 14 is the
  // version, and the one at 19 holds the variant, which limits it to 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  const auto stamp =
      base_file_name("halvarin", std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + std::chrono::hours(8));
  // Dashes replace the colons of the time, which some file systems do not allow in a name. The
  // session identifier keeps apart two processes started in the same second.
  EXPECT_EQ(stamp, "halvarin_2024-05-01T08-00-00_" + id);

  // A whole float loses its fraction here, unlike the debug text of event fields, which keeps
  // "2.0". A list becomes JSON text with the types of its members kept.
  EXPECT_EQ(attribute_text(AttributeValue(2.0)), "2");
  EXPECT_EQ(attribute_text(AttributeValue(0.5)), "0.5");
  EXPECT_EQ(attribute_text(AttributeValue(std::vector<AttributeScalar>{std::string("a"), std::int64_t(1), true})),
            "[\"a\",1,true]");
  auto resource = build_otlp_resource({"halvarin", {{"exam_id", std::string("1")}, {"exam_id", std::string("2")}}});
  // Counted as well as looked up, because find_if stops at the first match and would not see a
  // second one.
  EXPECT_EQ(std::count_if(resource.begin(), resource.end(), [](const auto& a) { return a.key == "exam_id"; }), 1);
  EXPECT_EQ(
      attribute_text(
          std::find_if(resource.begin(), resource.end(), [](const auto& a) { return a.key == "exam_id"; })->value),
      "2");
}

TEST(ProcessValues, Endpoints) {
  EXPECT_TRUE(otlp::parse_endpoint("https://localhost:4317"));
  // Without a port the target gets 443, the port of https.
  EXPECT_EQ(otlp::parse_endpoint("https://telemetry.eu.halvarin.example")->target, "telemetry.eu.halvarin.example:443");
  // The brackets stay, as they separate the address from the port. A single slash at the end is
  // accepted, but a longer path is refused below.
  EXPECT_EQ(otlp::parse_endpoint("https://[::1]:99/")->target, "[::1]:99");
  // In order: wrong scheme, no host, no scheme, port 0, a port above 65535, and a path.
  for (const char* bad :
       {"http://localhost:1", "https://", "localhost:4317", "https://a:0", "https://a:99999", "https://a/b"})
    EXPECT_FALSE(otlp::parse_endpoint(bad)) << bad;
  EXPECT_EQ(region_endpoint(network_manager::Region::EU), "https://telemetry.eu.halvarin.example");
}

}  // namespace
}  // namespace optl
