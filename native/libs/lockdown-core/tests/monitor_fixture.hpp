// A process monitor on a seeded simulated machine: the handlers of
// definitions 7 and 27, a recorder of their notifications, a runtime, and
// helpers to start, sign and look up processes of the machine.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "handlers/conventions.hpp"
#include "handlers/windows/process_monitor.hpp"
#include "handlers/windows/process_reviver.hpp"
#include "lockdown_core/model.hpp"
#include "platform/sim/processes_admin.hpp"
#include "platform/sim/trust_admin.hpp"
#include "platform/sim/wmi_admin.hpp"
#include "platform/utf16.hpp"
#include "seeded_machine_fixture.hpp"

namespace lockdown_core::testing {

namespace admin = platform::sim::admin;
using handlers::windows::ProcessMonitor;
using handlers::windows::ProcessMonitorSettings;
using lockdown_ipc::OperationStatus;

inline constexpr const char* kStudentSid = "S-1-5-21-3623811015-3361044348-30300820-1001";

class MonitorTest : public SeededMachineTest {
 protected:
  MonitorTest() {
    settings.interval = std::chrono::milliseconds(100);
    settings.explorer_recheck_wait = std::chrono::milliseconds(20);
  }
  // Every monitor task and thread ends before the machine goes (in TearDown,
  // where a fault fails the test instead of ending the program).
  void TearDown() override {
    for (auto& monitor : monitors) {
      if (monitor->running_tasks() == 0) continue;
      (void)rt->block_on(monitor->stop(monitor_operation()));
      EXPECT_TRUE(eventually([&] { return monitor->running_tasks() == 0; }));
    }
    (void)admin::end_notification_queries(tm.machine());
    // Each connection and each notification query is released once its
    // thread is done.
    EXPECT_TRUE(
        eventually([&] { return count_calls("ConnectServer") + notification_queries() == count_calls("Release"); }));
    rt->shutdown();
  }

  std::size_t count_calls(const std::string& operation) {
    std::size_t n = 0;
    for (const auto& c : tm.calls("wmi"))
      if (c.operation == operation && c.result == 0) ++n;
    return n;
  }
  ProcessMonitor& monitor() {
    if (monitors.empty())
      monitors.push_back(std::make_unique<ProcessMonitor>(clone_operation_definition(definitions.at(7)), settings));
    return *monitors.front();
  }
  ApplicableOperation monitor_operation(std::int64_t id = 70) {
    OperationBuilder builder(clone_operation_definition(definitions.at(7)));
    auto step = std::move(builder).string_array_parameter(0, whitelist);
    if (step) step = std::move(*step).string_array_parameter(1, signers);
    if (step) step = std::move(*step).string_array_parameter(2, hashes);
    EXPECT_TRUE(step);
    auto built = std::move(*step).build();
    EXPECT_TRUE(built);
    built->id = id;
    built->name = fmt::format("monitor {}", id);
    return *built;
  }
  Result<void> run(const ApplicableOperation& op) { return rt->block_on(monitor().run(op)); }
  Result<void> stop(const ApplicableOperation& op) { return rt->block_on(monitor().stop(op)); }
  // Started arrives once the first sweep is done; the listener is open then.
  bool started() {
    return eventually([&] { return notices.count<OperationStatus::Started>() > 0; }) &&
           eventually([&] { return notification_queries() > 0; });
  }
  std::size_t notification_queries() {
    std::size_t n = 0;
    for (const auto& c : tm.calls("wmi"))
      if (c.operation == "ExecNotificationQuery") ++n;
    return n;
  }

  // A program file of the machine, signed by `signer` unless empty.
  std::u16string program(const std::string& name, const std::string& signer) {
    auto path = platform::to_utf16("C:\\Apps\\" + name);
    EXPECT_TRUE(admin::write_file(tm.machine(), path, "MZ program " + name));
    if (!signer.empty()) {
      EXPECT_TRUE(admin::sign_file(tm.machine(), path, signer));
    }
    return path;
  }
  admin::ProcessRecord record(const std::u16string& path) {
    auto name = path.substr(path.find_last_of(u'\\') + 1);
    return {.parent_pid = 3560,
            .exe_name = name,
            .image_path = path,
            .command_line = u"\"" + path + u"\" --level 3",
            .session_id = 1,
            .user_sid = kStudentSid,
            .working_dir = u"C:\\Users\\student",
            .environment = {u"EXAM_TOKEN=secret-value", u"GAME_MODE=fast"}};
  }
  platform::Dword start_process(const std::u16string& path) {
    return admin::start_process(tm.machine(), record(path)).value();
  }
  std::optional<admin::ProcessRecord> find(platform::Dword pid) {
    auto all = admin::processes(tm.machine()).value();
    for (auto& p : all)
      if (p.pid == pid) return p;
    return std::nullopt;
  }
  // Whether `pid` is still the process of `image`: the id of a process that
  // ended goes to the next one started.
  bool runs(platform::Dword pid, const std::u16string& image) {
    auto p = find(pid);
    return p && p->image_path == image;
  }
  std::vector<admin::ProcessRecord> named(const std::u16string& name) {
    std::vector<admin::ProcessRecord> out;
    auto all = admin::processes(tm.machine()).value();
    for (auto& p : all)
      if (p.exe_name == name) out.push_back(p);
    return out;
  }
  // The thumbprints of the signers of a signed file, as a check finds them.
  static std::vector<std::string> thumbprints_of(const std::u16string& signed_file) {
    auto checked = lockdown_windows::process::signing::validate_file(signed_file);
    EXPECT_TRUE(checked);
    return std::get<lockdown_windows::process::signing::ValidatedProcess>(checked.value())
        .signer_certificates.thumbprints();
  }

  ProcessMonitorSettings settings;
  std::vector<std::string> whitelist;
  std::vector<std::string> signers;
  std::vector<std::string> hashes;
  std::vector<std::unique_ptr<ProcessMonitor>> monitors;
};

}  // namespace lockdown_core::testing
