// The file layer end to end: sealed lines in real files, opened with the
// opener tool and the test key.
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base_test/eventually.hpp"
#include "base_test/read_file.hpp"
#include "logging/capture.hpp"
#include "logging/log.hpp"
#include "optl/drops.hpp"
#include "optl/file_layer_event_formatter.hpp"
#include "optl/file_layer_resources.hpp"
#include "optl/settings.hpp"
#include "optl/state.hpp"
#include "optl/trace_data.hpp"

namespace {

using base_test::read_file;

namespace fs = std::filesystem;
using logging::Level;

// Every record of a sealed file, through the opener program.
std::vector<nlohmann::ordered_json> open_with_tool(const fs::path& file) {
  const std::string command = fmt::format("{} --key {}/data/log-test-private-key.hex {}", HV_LOG_OPENER_PROGRAM,
                                          HV_OPTL_TEST_DIR, file.string());
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::vector<nlohmann::ordered_json> out;
  char buffer[1 << 16];
  while (pipe && fgets(buffer, sizeof buffer, pipe.get()) != nullptr)
    out.push_back(nlohmann::ordered_json::parse(buffer));
  return out;
}

class FileLayerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    optl::clear_file_layer_resources();
    dir_ = fs::temp_directory_path() / fmt::format("optl-file-layer-{}-{}", getpid(), counter_++);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    scope_.reset();
    fs::remove_all(dir_);
  }

  // A subscriber with the trace data layer and a file layer over two files.
  void install(std::vector<std::uint8_t> key = optl::log_recipient_public_key(),
               std::shared_ptr<logging::Layer> extra = nullptr) {
    log_ = std::make_shared<optl::NonBlockingWriter>(optl::open_for_append(dir_ / "x.log").value(), 16);
    trace_ = std::make_shared<optl::NonBlockingWriter>(optl::open_for_append(dir_ / "x.trace").value(), 16);
    auto sub = std::make_shared<logging::Subscriber>();
    sub->add_layer(std::make_shared<optl::TraceDataLayer>(), logging::Filter(Level::Trace));
    sub->add_layer(std::make_shared<optl::FileLayer>(log_, trace_, logging::Filter(Level::Trace), std::move(key)),
                   logging::Filter(Level::Trace));
    if (extra) sub->add_layer(extra, logging::Filter(Level::Trace));
    scope_ = std::make_unique<logging::ScopedSubscriber>(sub);
  }
  void flush() {
    log_->flush();
    trace_->flush();
  }

  static inline int counter_ = 0;
  fs::path dir_;
  std::shared_ptr<optl::NonBlockingWriter> log_, trace_;
  std::unique_ptr<logging::ScopedSubscriber> scope_;
};

TEST_F(FileLayerFiles, EventsAndSpanClosesOpenWithTheReadersKey) {
  install();
  optl::insert_file_layer_resource({"exam_id", std::string("7")});
  HV_INFO("app_lib", "outside");
  {
    logging::Span outer(Level::Info, "app_lib", "outer", {{"step", 1}});
    auto g1 = outer.enter();
    {
      logging::Span middle(Level::Info, "app_lib", "middle");
      auto g2 = middle.enter();
      {
        logging::Span inner(Level::Debug, "app_lib", "inner");
        auto g3 = inner.enter();
        HV_WARN("app_lib", "inside", {"n", 3});
      }
    }
  }
  flush();

  const std::string log_text = read_file(dir_ / "x.log");
  EXPECT_EQ(log_text.find('='), std::string::npos);
  EXPECT_EQ(log_text.find('\r'), std::string::npos);
  auto events = open_with_tool(dir_ / "x.log");
  ASSERT_EQ(events.size(), 2u) << "a span's close adds nothing to the log file";
  EXPECT_EQ(events[0]["fields"]["message"], "outside");
  EXPECT_FALSE(events[0].contains("trace_id"));
  EXPECT_EQ(events[1]["level"], "WARN");
  EXPECT_EQ(events[1]["fields"]["n"], 3);
  EXPECT_EQ(events[1]["resources"]["exam_id"], "7");

  // inner closes (3 lines), then middle (2), then outer (1).
  auto spans = open_with_tool(dir_ / "x.trace");
  std::vector<std::string> names;
  names.reserve(spans.size());
  for (const auto& s : spans) names.push_back(s["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"outer", "middle", "inner", "outer", "middle", "outer"}));
  EXPECT_EQ(events[1]["span_id"], spans[2]["span_id"]);
  EXPECT_EQ(events[1]["trace_id"], spans[0]["trace_id"]);
  EXPECT_EQ(spans[1]["parent_span_id"], spans[0]["span_id"]);
  EXPECT_TRUE(spans[2]["end_time"].is_number()) << "exited before its close";
  EXPECT_LE(spans[2]["start_time"].get<std::int64_t>(), spans[2]["end_time"].get<std::int64_t>());
}

TEST_F(FileLayerFiles, ASealingFailureLogsNoRecordTextAndDoesNotComeBack) {
  auto capture = std::make_shared<logging::CaptureLayer>();
  install(std::vector<std::uint8_t>(16, 1), capture);
  HV_INFO("app_lib", "secret answer text", {"answer", std::string("the student's answer")});
  flush();
  EXPECT_EQ(read_file(dir_ / "x.log"), "");
  auto failures = capture->find("failed to encrypt event");
  ASSERT_EQ(failures.size(), 1u) << "the failure event does not re-enter the file layer";
  EXPECT_EQ(failures[0].field("err"), "key length should match");
  EXPECT_FALSE(failures[0].field("msg"));
  for (const auto& f : failures[0].fields) {
    EXPECT_EQ(f.text().find("secret answer"), std::string::npos) << f.name;
    EXPECT_EQ(f.text().find("the student's answer"), std::string::npos) << f.name;
  }
  { logging::Span s(Level::Info, "app_lib", "one"); }
  EXPECT_EQ(capture->find("failed to encrypt trace").size(), 1u);
}

TEST_F(FileLayerFiles, AFullQueueDropsLinesInsteadOfWaiting) {
  // A writer whose thread is held on the file lock: nothing drains.
  std::mutex held;
  std::unique_lock hold(held);
  optl::NonBlockingWriter writer(optl::open_for_append(dir_ / "held").value(), 3, &held, std::nullopt,
                                 optl::DropSource::EventLog);
  (void)optl::take_drop_counts();
  int accepted = 0;
  for (int i = 0; i < 10; ++i) accepted += writer.write(fmt::format("{}\n", i)) ? 1 : 0;
  // The thread may have taken the first lines before blocking on the lock.
  EXPECT_GE(accepted, 3);
  EXPECT_LT(accepted, 10);
  EXPECT_EQ(writer.dropped(), static_cast<std::size_t>(10 - accepted));
  EXPECT_EQ(optl::take_drop_counts().event_log, static_cast<std::uint64_t>(10 - accepted)) << "for the drop report";
  hold.unlock();
  writer.flush();
  EXPECT_EQ(read_file(dir_ / "held").size(), static_cast<std::size_t>(2 * accepted));
}

// The event-log file replaced by a folder cannot be created again: its
// lines are counted, the folder's state is said once, and once more when
// the file is back.
TEST_F(FileLayerFiles, AnEventLogThatCannotBeCreatedAgainCountsItsLinesAndSaysSoOnce) {
  logging::LogCapture capture;
  const fs::path path = dir_ / "event-log";
  optl::NonBlockingWriter writer(optl::open_for_append(path).value(), 16, &optl::event_log_file_lock(), path,
                                 optl::DropSource::EventLog);
  (void)optl::take_drop_counts();
  testing::internal::CaptureStderr();
  writer.write("before\n");
  writer.flush();
  fs::remove(path);
  fs::create_directory(path);
  for (int i = 0; i < 3; ++i) writer.write(fmt::format("lost {}\n", i));
  writer.flush();
  EXPECT_EQ(optl::take_drop_counts().event_log, 3u);
  writer.write("lost too\n");
  writer.flush();
  EXPECT_EQ(optl::take_drop_counts().event_log, 1u);
  EXPECT_EQ(writer.dropped(), 4u);
  fs::remove(path);
  writer.write("after\n");
  writer.flush();
  const std::string said = testing::internal::GetCapturedStderr();

  EXPECT_EQ(read_file(path), "after\n");
  EXPECT_EQ(optl::take_drop_counts(), optl::DropCounts{});
  const auto unwritable = capture->find("log folder cannot be written");
  ASSERT_EQ(unwritable.size(), 1u);
  EXPECT_EQ(unwritable[0].target, std::string(optl::kDropReportTarget));
  EXPECT_EQ(unwritable[0].field("file"), "event_log");
  EXPECT_EQ(unwritable[0].field("err"), "Is a directory (os error 21)");
  EXPECT_EQ(capture->find("log folder can be written again").size(), 1u);
  EXPECT_EQ(said,
            "log folder cannot be written (event_log): Is a directory (os error 21)\n"
            "log folder can be written again\n");
}

// Under a file-size limit a long line fails while short ones still fit: the
// short ones do not make the folder writable again; once the limit is
// lifted, short lines as many bytes as the long one do.
TEST_F(FileLayerFiles, ShortLinesAfterALongFailedOneSayTheFolderCanBeWrittenAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path path = dir_ / "limited";
  auto child = [&path] {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    const rlimit lifted = limit;
    limit.rlim_cur = 100;
    setrlimit(RLIMIT_FSIZE, &limit);
    optl::NonBlockingWriter writer(optl::open_for_append(path).value(), 64, nullptr, std::nullopt,
                                   optl::DropSource::LogFile);
    writer.write(std::string(999, 'l') + "\n");
    writer.write(std::string(49, 's') + "\n");
    writer.flush();
    std::fputs("limit lifted\n", stderr);
    setrlimit(RLIMIT_FSIZE, &lifted);
    for (int i = 0; i < 20; ++i) writer.write(std::string(59, 'a') + "\n");
    writer.flush();
    std::_Exit(read_file(path).size() == 50 + 20 * 60 ? 0 : 1);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0),
              "log folder cannot be written \\(log_file\\): File too large[^\n]*\nlimit lifted\n"
              "log folder can be written again\n$");
}

// The folder's state is the folder's: under a file-size limit the trace
// file, nearly at the limit, fails a line while the log file still grows.
// The log file writing as many bytes as that line says the folder can be
// written again, once, however often the trace file fails after it.
TEST_F(FileLayerFiles, AnyWriterSaysTheFolderCanBeWrittenAgainAndAFileThatKeepsFailingSaysItOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string name;
    std::size_t trace_room;  // bytes the trace file can still take
    int trace_lines_after;   // trace lines interleaved with the log lines
  };
  const Case cases[] = {
      {"one failed trace line, then a short one that fits", 100, 1},
      {"every trace line fails", 0, 50},
  };
  constexpr rlim_t kLimit = 2000;
  for (const auto& c : cases) {
    const fs::path trace_path = dir_ / "x.trace";
    const fs::path log_path = dir_ / "x.log";
    fs::remove(trace_path);
    fs::remove(log_path);
    std::ofstream(trace_path) << std::string(kLimit - c.trace_room, 't');
    auto child = [&] {
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{};
      getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = kLimit;
      setrlimit(RLIMIT_FSIZE, &limit);
      optl::NonBlockingWriter trace(optl::open_for_append(trace_path).value(), 64, nullptr, std::nullopt,
                                    optl::DropSource::TraceFile);
      optl::NonBlockingWriter log(optl::open_for_append(log_path).value(), 64, nullptr, std::nullopt,
                                  optl::DropSource::LogFile);
      trace.write(std::string(298, 'f') + "\n");
      trace.flush();
      std::fputs("trace line failed\n", stderr);
      const int log_lines = std::max(c.trace_lines_after, 20);
      for (int i = 0; i < log_lines; ++i) {
        if (i < c.trace_lines_after) trace.write(std::string(49, 's') + "\n");
        trace.flush();
        log.write(std::string(29, 'l') + "\n");
        log.flush();
      }
      const bool fitted = read_file(trace_path).size() == kLimit - c.trace_room + (c.trace_room > 0 ? 50 : 0);
      std::_Exit(fitted && read_file(log_path).size() == 30u * static_cast<std::size_t>(log_lines) ? 0 : 1);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0),
                "^log folder cannot be written \\(trace_file\\): File too large[^\n]*\ntrace line failed\n"
                "log folder can be written again\n$")
        << c.name;
  }
}

// The last report comes at the end even when the one before is recent:
// nothing would report those drops later.
TEST(DropReport, TheEndReportsTheDropsSinceTheLastReportWhateverTheInterval) {
  using namespace std::chrono_literals;
  logging::LogCapture capture;
  (void)optl::take_drop_counts();
  {
    optl::DropReporter reporter(3s);
    optl::count_drops(optl::DropSource::LogFile, 3);
    ASSERT_TRUE(base_test::eventually([&] { return capture->contains("log records dropped"); }));
    optl::count_drops(optl::DropSource::EventLog, 5);
    optl::count_not_confirmed(optl::DropSource::OtlpSpans, 2);
  }
  // Every count is reported once: a thread held past the interval between
  // the two counts only moves the first of them into a periodic report.
  const auto reports = capture->find("log records dropped");
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[0].field("log_file"), "3");
  auto total = [&](const char* field) {
    long sum = 0;
    for (std::size_t i = 1; i < reports.size(); ++i) sum += std::stol(reports[i].field(field).value_or("0"));
    return sum;
  };
  EXPECT_EQ(total("log_file"), 0);
  EXPECT_EQ(total("event_log"), 5);
  EXPECT_EQ(total("otlp_spans_not_confirmed"), 2);
  EXPECT_EQ(total("otlp_spans"), 0);
}

}  // namespace
