// The one backend set: every facility, the devices, the firmware and the
// pipes among them, comes from the set installed, never from the machine
// folder of the moment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <asio/io_context.hpp>

#include "platform/backends.hpp"
#include "platform/fake_named_pipes.hpp"
#include "platform/firmware_variables.hpp"
#include "platform/host_process_ids.hpp"
#include "platform/sim/disks_admin.hpp"
#include "platform/sim/test_machine.hpp"
#include "platform/socket_named_pipes.hpp"

namespace {

using platform::sim::TestMachine;
namespace admin = platform::sim::admin;

constexpr std::u16string_view kPipe = u"\\\\.\\pipe\\backends-test";

std::size_t listed_disks() {
  auto disks = platform::disks()->list_disks();
  return disks ? disks->size() : 0;
}

// A pipe instance made through the current set, kept while the result lives.
std::unique_ptr<platform::ServerPipe> pipe_instance(asio::io_context& io) {
  auto made = platform::named_pipes()->create_named_pipe(kPipe, platform::NamedPipeSettings{}, io.get_executor());
  EXPECT_TRUE(made) << (made ? "" : platform::display(made.error()));
  return made ? std::move(*made) : nullptr;
}

bool socket_in(const TestMachine& machine) {
  return std::filesystem::exists(platform::pipe_socket_file(machine.dir() / "pipes", kPipe));
}

TEST(Backends, EveryFacilityFollowsTheInstalledSetAndNotTheMachineFolder) {
  asio::io_context io;
  TestMachine outer;
  ASSERT_TRUE(admin::insert_disk(outer.machine(), {"E", "EXAM KEY"}));
  ASSERT_EQ(listed_disks(), 2u);
  {
    TestMachine inner;
    // The folder variable pointing elsewhere changes nothing in this process.
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the test is alone here
    setenv(platform::sim::kMachineDirVariable, outer.dir().c_str(), 1);
    EXPECT_EQ(listed_disks(), 1u);
    std::byte buffer[64];
    platform::Dword length = sizeof buffer;
    (void)platform::firmware_variables()->enumerate_values(platform::kVariableInformationNames, buffer, &length);
    EXPECT_TRUE(platform::privileges()->lookup_privilege_value(platform::kSeSystemEnvironmentName));
    EXPECT_EQ(inner.operations("firmware"), std::vector<std::string>{"NtEnumerateSystemEnvironmentValuesEx"});
    EXPECT_EQ(inner.operations("security"), std::vector<std::string>{"LookupPrivilegeValueW"});
    auto instance = pipe_instance(io);
    EXPECT_TRUE(socket_in(inner));
  }
  EXPECT_EQ(listed_disks(), 2u);
  EXPECT_TRUE(outer.operations("firmware").empty());
  EXPECT_TRUE(outer.operations("security").empty());

  // One facility replaced for a scope; the others stay those of the set.
  auto fake = std::make_shared<platform::FakeNamedPipes>(platform::own_process_id());
  {
    platform::ScopedBackends pipes(platform::with_backend(&platform::Backends::named_pipes, fake));
    auto instance = pipe_instance(io);
    EXPECT_EQ(fake->instance_count(kPipe), 1u);
    EXPECT_FALSE(socket_in(outer));
    EXPECT_EQ(listed_disks(), 2u);
  }
  auto instance = pipe_instance(io);
  EXPECT_EQ(fake->instance_count(kPipe), 0u);
  EXPECT_TRUE(socket_in(outer));
}

}  // namespace
