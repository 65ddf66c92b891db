// A simulated machine with sticks, the io plugin's state and a runtime to run
// its commands on.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "platform/sim/disks_admin.hpp"
#include "platform/sim/test_machine.hpp"
#include "plugin_io/command.hpp"
#include "plugin_io/monitor.hpp"
#include "runtime/runtime.hpp"
#include "test_support.hpp"

namespace plugin_io_test {

// Gives a test a simulated machine, a fresh IOState and a runtime, and drives coroutines to their
// end from the test's thread through run(). insert() adds the stick to the fixture's own map and
// rebuilds the state's endpoints from that whole map, so sticks inserted earlier stay known.
// eject() takes the disk out of the machine only: its id stays in the endpoints, which gives tests
// a known id with no disk behind it.
class IoFixture : public ::testing::Test {
 protected:
  IoFixture() : runtime_(std::move(*runtime::Runtime::create(2))) {}

  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime_->block_on(std::move(task));
  }
  asio::any_io_executor executor() { return runtime_->executor(); }

  // Inserts a stick and puts its endpoint into the map, as the monitor would.
  std::filesystem::path insert(const std::string& letter, const std::string& label) {
    auto root = platform::sim::admin::insert_disk(machine_.machine(), {letter, label});
    EXPECT_TRUE(root);
    auto mount = platform::sim::admin::complete_mount_path(letter);
    endpoint_map_[plugin_io::disk_id(label, mount)] = mount;
    run(rebuild());
    return *root;
  }
  std::string id_of(const std::string& letter, const std::string& label) {
    return plugin_io::disk_id(label, platform::sim::admin::complete_mount_path(letter));
  }
  // A failed assertion here returns from this helper only; the test that called it goes on.
  void eject(const std::string& letter) { ASSERT_TRUE(platform::sim::admin::eject_disk(machine_.machine(), letter)); }

  platform::sim::TestMachine machine_;
  std::shared_ptr<plugin_io::state::IOState> state_ = std::make_shared<plugin_io::state::IOState>();

 private:
  asio::awaitable<bool> rebuild() {
    auto map = co_await state_->endpoints->lock();
    // The lock is held until the coroutine returns, so no other coroutine that takes it sees a
    // half-built map.
    co_await plugin_io::rebuild_endpoints(*map, endpoint_map_);
    co_return true;
  }
  // Declared after the machine and the state, so it is destroyed before them.
  std::unique_ptr<runtime::Runtime> runtime_;
  std::map<std::string, std::string> endpoint_map_;
};

}  // namespace plugin_io_test
