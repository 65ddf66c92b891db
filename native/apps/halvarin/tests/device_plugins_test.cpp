// The device plugins as the page meets them, through the bridge and the real
// dispatcher, on a simulated machine whose calls fail where a test says.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "frame_fixture.hpp"
#include "logging/capture.hpp"
#include "optl/state.hpp"
#include "platform/sim/disks_admin.hpp"
#include "platform/sim/test_machine.hpp"
#include "plugin_io/endpoint.hpp"
#include "plugin_io/listing.hpp"
#include "plugin_io/monitor.hpp"
#include "plugin_io/state.hpp"
#include "runtime/clock.hpp"

namespace {

using frame_test::eventually;
using frame_test::Frame;
namespace admin = platform::sim::admin;
namespace fs = std::filesystem;

std::string file_content(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

constexpr const char* kImeId = "0411:{03B5835F-F03C-411B-9CE2-AA23E1171E36}{A76C93D9-5523-4E90-AAFA-4DB112F9AC76}";

TEST(KeyboardLayoutsFromThePage, AKeyThatFailsEveryReadEndsTheListingWithTheTextsReadSoFar) {
  platform::sim::TestMachine machine;
  Frame f;
  // A key deleted while it is open answers every index so.
  platform::sim::Fault deleted{.facility = "registry",
                               .operation = "RegEnumKeyExW",
                               .code = platform::hresult_from_win32(platform::kErrorKeyDeleted),
                               .count = -1,
                               .subject = "*\\Keyboard Layouts"};
  ASSERT_TRUE(machine->inject_fault(deleted));
  logging::LogCapture cap;
  // The command runs on the thread that dispatches the call: here a thread
  // of the test's, so that a listing that never ends can be ended.
  std::thread dispatcher([&] { f.start_call("plugin:keyboard-layout|get_keyboard_layouts"); });
  bool answered = eventually([&] { return f.backend->answer("main", 1).has_value(); });
  if (!answered) {
    ASSERT_TRUE(machine->clear_faults());
  }
  dispatcher.join();
  ASSERT_TRUE(answered) << "the listing did not end while the registry failed";

  auto a = *f.backend->answer("main", 1);
  ASSERT_TRUE(a.ok) << a.value;
  // No layout text could be read: the two keyboard layouts are left out,
  // the input method stays.
  ASSERT_EQ(a.value.size(), 1u) << a.value;
  EXPECT_EQ(a.value[0]["id"], kImeId);
  EXPECT_EQ(cap->find("failed to read keyboard information from registry").size(), 16u);
  ASSERT_EQ(cap->find("stopped reading keyboard layouts after repeated failures").size(), 1u);
  EXPECT_EQ(cap->find("stopped reading keyboard layouts after repeated failures")[0].field("failures"), "16");
}

// The io plugin with one stick plugged in and the disk monitor started from
// the page, on the test clock.
class IoFromThePage : public ::testing::Test {
 protected:
  IoFromThePage() {
    stick_ = *admin::insert_disk(machine_.machine(), {"E", "EXAM KEY"});
    listener_ = f_.app->listen(std::string(plugin_io::kAvailableDisksEvent), [this](const nlohmann::json& payload) {
      std::lock_guard lock(mutex_);
      announced_.push_back(payload);
    });
    auto started = f_.call("plugin:io|start_endpoint_monitoring");
    EXPECT_TRUE(started.ok) << started.value;
    EXPECT_TRUE(eventually([&] { return announcements().size() == 1; }));
    EXPECT_EQ(announcements()[0], nlohmann::json({{kStick, "E:\\"}}));
  }
  ~IoFromThePage() override { f_.app->unlisten(listener_); }

  std::vector<nlohmann::json> announcements() {
    std::lock_guard lock(mutex_);
    return announced_;
  }
  std::vector<std::string> endpoint_ids() {
    auto state = f_.app->state<plugin_io::state::IOState>();
    return f_.program->block_on(
        [](std::shared_ptr<plugin_io::state::IOState> s) -> asio::awaitable<std::vector<std::string>> {
          auto map = co_await s->endpoints->lock();
          std::vector<std::string> ids;
          for (const auto& [id, e] : *map) ids.push_back(id);
          co_return ids;
        }(state));
  }
  // Lets the monitor's next scan run and waits until it waits again.
  void next_scan() {
    ASSERT_TRUE(clock_.wait_for_timer(plugin_io::kDiskScanPeriod));
    clock_.advance(plugin_io::kDiskScanPeriod);
    ASSERT_TRUE(clock_.wait_for_timer(plugin_io::kDiskScanPeriod));
  }
  shell::HeadlessBackend::Answer hand_in() {
    const std::string response =
        R"({"email":"","examRecord":{"examId":7,"studentId":42,"textToSpeechAccessed":false,)"
        R"("spellcheckAccessed":false,"mp3Accessed":false,"extendedTimeAccessed":false,)"
        R"("immersiveReaderAccessed":false},"textual":{},"singleChoice":{},"multipleChoice":{},)"
        R"("wordGap":{},"logs":"","currentQuestion":0})";
    return f_.call("plugin:io|write", {{"ids", {kStick}}, {"hvrFileName", "answers.hvr"}, {"rawData", response}});
  }

  static constexpr const char* kStick = "EXAM_KEY:E:\\";
  platform::sim::TestMachine machine_;
  runtime::TestClock clock_;
  Frame f_;
  fs::path stick_;

 private:
  std::uint64_t listener_ = 0;
  std::mutex mutex_;
  std::vector<nlohmann::json> announced_;
};

TEST_F(IoFromThePage, AFailedDiskListKeepsTheSticksAndTheHandInReachesTheStick) {
  logging::LogCapture cap;
  machine_.fail_next("disks", "ListDisks", platform::kErrorNotReady);
  next_scan();
  EXPECT_EQ(announcements().size(), 1u) << "a failed list announced " << announcements().back();
  EXPECT_EQ(endpoint_ids(), std::vector<std::string>{kStick});
  EXPECT_TRUE(cap->contains("failed to list disks, keeping the last known list"));

  // The write's own checks of the stick fail too: the last list stands.
  machine_.fail_next("disks", "ListDisks", platform::kErrorNotReady, 2);
  auto a = hand_in();
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_TRUE(fs::exists(stick_ / "answers.zip"));
  EXPECT_FALSE(fs::exists(f_.app->paths().app_local_data / "answers.zip")) << "the answers went to the fallback folder";
  EXPECT_FALSE(cap->contains("endpoint not found, writing to fallback directory"));
}

TEST_F(IoFromThePage, ADiskWalkPassesOverWhatItCannotReadAndGoesOn) {
  namespace listing = plugin_io::listing;
  using Kind = listing::ScopedListingFault::Kind;
  std::ofstream(stick_ / "first.mp3") << "1";
  fs::create_directories(stick_ / "locked");
  std::ofstream(stick_ / "locked" / "hidden.mp3") << "h";
  fs::create_directories(stick_ / "music");
  std::ofstream(stick_ / "music" / "second.mp3") << "22";
  // The root's listing reports an unreadable entry before the others, and
  // the folder "locked" cannot be opened.
  listing::ScopedListingFault root(stick_, Kind::FirstEntry, std::make_error_code(std::errc::permission_denied));
  listing::ScopedListingFault locked(stick_ / "locked", Kind::Open, std::make_error_code(std::errc::permission_denied));
  logging::LogCapture cap;
  auto a = f_.call("plugin:io|read_to_base64", {{"ids", {kStick}}, {"fileType", "audio"}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, nlohmann::json::parse(R"([["first.mp3","MQ=="],["second.mp3","MjI="]])"));
  auto skipped = cap->find("Failed to read directory entry, skipping");
  ASSERT_EQ(skipped.size(), 2u);
  // The root's own step comes first, before any of its entries.
  EXPECT_EQ(skipped[0].field("error"), stick_.string() + ": Permission denied");
  EXPECT_EQ(skipped[1].field("error"), (stick_ / "locked").string() + ": Permission denied");
}

TEST_F(IoFromThePage, TheSessionsLogFilesAfterOneThatCannotBeReadGoIntoTheArchive) {
  namespace listing = plugin_io::listing;
  auto logs = f_.app->paths().app_log;
  fs::create_directories(logs);
  const auto& session = optl::session_id();
  for (const auto* name : {"a", "b", "c"}) std::ofstream(logs / (std::string(name) + "-" + session + ".log")) << name;
  listing::ScopedListingFault fault(logs, listing::ScopedListingFault::Kind::FirstEntry,
                                    std::make_error_code(std::errc::io_error));
  logging::LogCapture cap;
  auto a = hand_in();
  ASSERT_TRUE(a.ok) << a.value;
  auto archive = file_content(stick_ / "answers.zip");
  for (const auto* name : {"a", "b", "c"})
    EXPECT_NE(archive.find(std::string(name) + "-" + session + ".log"), std::string::npos) << name;
  EXPECT_FALSE(cap->contains("No log files found with session id: " + session));
}

}  // namespace
