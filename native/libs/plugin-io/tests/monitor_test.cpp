// The removable-disk monitor: its events as sticks come and go.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "io_fixture.hpp"
#include "logging/capture.hpp"
#include "runtime/clock.hpp"

namespace {

using namespace plugin_io;
namespace admin = platform::sim::admin;

// The payloads announced, in order; a test waits for the n-th.
class Announcements {
 public:
  // The callable keeps a pointer to this object, so the object must outlive each call of it. It
  // may be called from another thread than the test's, hence the lock.
  DiskAnnouncer announcer() {
    return [this](const nlohmann::json& payload) {
      std::lock_guard lock(mutex_);
      payloads_.push_back(payload);
      changed_.notify_all();
    };
  }
  // n counts from one, and payloads are kept, so waiting for one that has already come returns at
  // once. After 20 seconds without it the expectation fails and a null value is returned: with one
  // payload stored, wait_for(2) gives null instead of reading past the end.
  nlohmann::json wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(20), [&] { return payloads_.size() >= n; }))
        << "announcement " << n << " never came";
    return payloads_.size() >= n ? payloads_[n - 1] : nlohmann::json();
  }
  // Does not wait, so it shows that an event is absent only once the scan in question has ended.
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return payloads_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> payloads_;
};

class DiskMonitor : public plugin_io_test::IoFixture {
 protected:
  // Waits until the monitor waits for its next tick, makes it come, and waits
  // until that scan has ended (the monitor waits for the tick after it), so
  // that a change the test makes next falls into the following scan.
  void next_scan() {
    ASSERT_TRUE(clock_.wait_for_timer(kDiskScanPeriod));
    clock_.advance(kDiskScanPeriod);
    ASSERT_TRUE(clock_.wait_for_timer(kDiskScanPeriod));
  }
  std::vector<std::string> map_ids() {
    // The state is passed as a parameter, not captured: a coroutine copies its parameters into its
    // own frame, while captures stay in the lambda object.
    return run([](std::shared_ptr<state::IOState> s) -> asio::awaitable<std::vector<std::string>> {
      auto map = co_await s->endpoints->lock();
      std::vector<std::string> ids;
      for (const auto& [id, e] : *map) ids.push_back(id);
      // Sorted so that the comparison does not depend on the order in which the map is walked.
      std::sort(ids.begin(), ids.end());
      co_return ids;
    }(state_));
  }
  runtime::TestClock clock_;
  Announcements events_;
};

TEST_F(DiskMonitor, EventsFollowTheWritableSticksAsTheyComeAndGo) {
  ASSERT_TRUE(admin::insert_disk(machine_.machine(), {"E", "EXAM KEY"}));
  ASSERT_TRUE(admin::insert_disk(machine_.machine(), {"F", "LOCKED", true, true}));   // read-only
  ASSERT_TRUE(admin::insert_disk(machine_.machine(), {"G", "USB HDD", false, false}));  // a fixed drive
  run(start_endpoint_monitoring(state_, events_.announcer(), executor()));
  EXPECT_EQ(events_.wait_for(1), nlohmann::json({{"EXAM_KEY:E:\\", "E:\\"}}));
  // No scan is awaited in between, so the map has to be up to date by the time the announcement
  // comes.
  EXPECT_EQ(map_ids(), std::vector<std::string>{"EXAM_KEY:E:\\"});

  next_scan();  // nothing changed: no event
  ASSERT_TRUE(admin::insert_disk(machine_.machine(), {"H", ""}));
  next_scan();
  // This also checks the quiet scan before it: had that one announced, the second payload would
  // lack H. An empty label leaves an id that begins with the colon.
  EXPECT_EQ(events_.wait_for(2), nlohmann::json({{"EXAM_KEY:E:\\", "E:\\"}, {":H:\\", "H:\\"}}));
  EXPECT_EQ(events_.count(), 2u);

  // The label is part of the id, so a new label on the same letter counts as a change: the old id
  // goes and the new one takes its place.
  ASSERT_TRUE(admin::relabel_disk(machine_.machine(), "H", "NEW NAME"));
  next_scan();
  EXPECT_EQ(events_.wait_for(3), nlohmann::json({{"EXAM_KEY:E:\\", "E:\\"}, {"NEW_NAME:H:\\", "H:\\"}}));

  // Both sticks leave before one scan, so a single announcement covers them.
  ASSERT_TRUE(admin::eject_disk(machine_.machine(), "E"));
  ASSERT_TRUE(admin::eject_disk(machine_.machine(), "H"));
  next_scan();
  // With no stick left the payload is an empty object, not null.
  EXPECT_EQ(events_.wait_for(4), nlohmann::json::object());
  EXPECT_TRUE(map_ids().empty());
  run(stop_endpoint_monitoring(state_));
}

TEST_F(DiskMonitor, AFailedDiskListChangesNothingAndIsLogged) {
  ASSERT_TRUE(admin::insert_disk(machine_.machine(), {"E", "KEY"}));
  logging::LogCapture cap;
  // Before any list was had there is nothing to announce.
  machine_.fail_next("disks", "ListDisks", platform::kErrorNotReady);
  run(start_endpoint_monitoring(state_, events_.announcer(), executor()));
  // The first list is asked for at the start, not one period later. Once the monitor waits for its
  // timer that failed attempt is over, so a count of zero means something.
  ASSERT_TRUE(clock_.wait_for_timer(kDiskScanPeriod));
  EXPECT_EQ(events_.count(), 0u);
  EXPECT_EQ(cap->find("failed to list disks, keeping the last known list").size(), 1u);
  // The failure was set for one call only, so this scan gets its list and the first announcement
  // follows.
  next_scan();
  EXPECT_EQ(events_.wait_for(1), nlohmann::json({{"KEY:E:\\", "E:\\"}}));

  // Later the last list stands: the stick is not announced gone.
  machine_.fail_next("disks", "ListDisks", platform::kErrorNotReady);
  next_scan();
  EXPECT_EQ(cap->find("failed to list disks, keeping the last known list").size(), 2u);
  // The scan has ended, so an unchanged count shows that the failure was not taken for an empty
  // list.
  EXPECT_EQ(events_.count(), 1u);
  EXPECT_EQ(map_ids(), std::vector<std::string>{"KEY:E:\\"});
  run(stop_endpoint_monitoring(state_));
}

TEST_F(DiskMonitor, RestartedMonitorStartsFromTheSticksPresentNow) {
  ASSERT_TRUE(admin::insert_disk(machine_.machine(), {"E", "KEY"}));
  run(start_endpoint_monitoring(state_, events_.announcer(), executor()));
  events_.wait_for(1);
  run(stop_endpoint_monitoring(state_));
  run(stop_endpoint_monitoring(state_));  // a second stop changes nothing
  ASSERT_TRUE(admin::eject_disk(machine_.machine(), "E"));
  // No monitor runs at this point, so nobody notices that E has left and its id stays.
  EXPECT_EQ(map_ids(), std::vector<std::string>{"KEY:E:\\"}) << "stopping leaves the map as it was";

  run(start_endpoint_monitoring(state_, events_.announcer(), executor()));
  // No tick is needed: the new monitor lists the disks as it starts, drops the old id and
  // announces the empty list.
  EXPECT_EQ(events_.wait_for(2), nlohmann::json::object());
  EXPECT_TRUE(map_ids().empty());
}

TEST_F(DiskMonitor, StartingAgainReplacesTheRunningMonitor) {
  ASSERT_TRUE(admin::insert_disk(machine_.machine(), {"E", "KEY"}));
  Announcements first;
  run(start_endpoint_monitoring(state_, first.announcer(), executor()));
  // Makes sure the first monitor has announced before it is replaced; otherwise the count of one
  // below could fail by timing.
  first.wait_for(1);
  run(start_endpoint_monitoring(state_, events_.announcer(), executor()));
  // The stick has not changed, yet the new monitor announces it to its own announcer.
  events_.wait_for(1);
  ASSERT_TRUE(admin::insert_disk(machine_.machine(), {"F", "TWO"}));
  next_scan();
  events_.wait_for(2);
  // F came after the replacement, and a first monitor still running would have announced it here
  // as a second payload.
  EXPECT_EQ(first.count(), 1u) << "the first monitor ended when it was replaced";
  run(stop_endpoint_monitoring(state_));
}

}  // namespace
