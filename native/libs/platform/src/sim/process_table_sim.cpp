// The process table on the simulated machine. It reads the machine's rows as
// a system-information library reads Windows processes: what a protected
// process does not let others read is missing (its command line, environment
// and working folder; its image and user too when it cannot be opened at
// all), and a process of this host shows no working folder or environment.
//
// Its kills act on the machine's rows only: a real process of this host is
// never signalled; killing one answers ERROR_ACCESS_DENIED.
#include <algorithm>
#include <deque>
#include <set>

#include <fmt/format.h>

#include "platform/utf16.hpp"
#include "sim/command_line.hpp"
#include "sim/facilities.hpp"
#include "sim/machine_impl.hpp"
#include "sim/process_rows.hpp"
#include "sim/sid_format.hpp"

namespace platform::sim {

namespace {

constexpr std::string_view kProcessTableFacility = "process_table";

// A FILETIME counts 100 ns ticks from 1601, so dividing by 10000000 gives seconds, and 11644473600
// is the number of seconds from 1601 to 1970. The fraction is cut off: 116444736015000000 becomes
// 11644473601, then 1.
Qword unix_seconds(std::int64_t filetime) { return static_cast<Qword>(filetime / 10000000 - 11644473600); }

// start_time stays a FILETIME here, so tree_of compares parent and child at full precision;
// table_process turns it into seconds only on the way out.
struct Row {
  Dword pid;
  Dword parent;
  std::u16string name;
  std::optional<std::u16string> image;
  std::optional<std::u16string> command_line;
  std::optional<std::string> user_sid;
  std::int64_t start_time;
  int protection;
  bool real;
  std::optional<std::u16string> working_dir;
  std::vector<std::u16string> environment;
};

// Dropping the ended real processes first keeps them out of the result. The left join keeps
// processes without details, and matching the start time as well as the pid stops details of an
// earlier holder of a pid from showing under a new one.
std::vector<Row> rows(Db& db) {
  drop_ended_real_processes(db);
  std::vector<Row> out;
  auto q = db.query(R"sql(
    SELECT p.pid, p.parent_pid, p.exe_name, p.image_path, p.command_line, p.user_sid, p.start_time,
           p.protected, p.real, d.working_dir, d.environment
    FROM processes p LEFT JOIN process_details d ON d.pid = p.pid AND d.start_time = p.start_time
    ORDER BY p.list_order, p.pid)sql");
  // Reads from the row q stands on, so it is only good inside the step loop. NULL stays nullopt,
  // apart from an empty text.
  auto text = [&](int column) -> std::optional<std::u16string> {
    auto t = q.optional_text(column);
    return t ? std::optional(from_wtf8(*t)) : std::nullopt;
  };
  while (q.step()) {
    out.push_back(Row{static_cast<Dword>(q.integer(0)), static_cast<Dword>(q.integer(1)), from_wtf8(q.text(2)), text(3),
                      text(4), q.optional_text(5), q.integer(6), static_cast<int>(q.integer(7)), q.integer(8) != 0,
                      text(9), q.is_null(10) ? std::vector<std::u16string>{} : environment_entries(q.blob(10))});
  }
  return out;
}

// The early returns build up by protection level, so their order is the rule. The seeded
// helper.exe (2) gives only pid, parent, name and start time; lsass.exe (1) adds its image; an
// unprotected real process adds user and command line; an unprotected simulated one gives
// everything.
TableProcess table_process(const Row& r) {
  TableProcess p;
  p.pid = r.pid;
  // Parent 0 means no parent, so System (pid 4, parent 0) is reported without one.
  if (r.parent != 0) p.parent = r.parent;
  p.name = r.name;
  p.start_time = unix_seconds(r.start_time);
  if (r.protection >= 2) return p;
  p.exe = r.image;
  if (r.protection >= 1) return p;
  if (r.user_sid) p.user_sid = sid_from_text(*r.user_sid);
  if (r.command_line) p.command_line = split_command_line(*r.command_line);
  if (r.real) return p;
  p.working_dir = r.working_dir;
  p.environment = r.environment;
  return p;
}

// The schema ties the two tables by no foreign key, so both rows are deleted by hand.
void delete_process(Db& db, Dword pid) {
  db.query("DELETE FROM processes WHERE pid = ?1").args(pid).run();
  db.query("DELETE FROM process_details WHERE pid = ?1").args(pid).run();
}

// The root and its descendants (children started no earlier than their
// parent), root first.
std::vector<Row> tree_of(const std::vector<Row>& all, const Row& root) {
  std::vector<Row> out{root};
  // Stops cycles. The idle process has pid 0 and parent 0, so without this set it would be added
  // as its own child without end.
  std::set<Dword> seen{root.pid};
  // Breadth-first walk in which out is both the result and the queue. It goes by index because
  // push_back may move the elements.
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const auto& r : all) {
      // A pid can be given out again, so a process older than its supposed parent belonged to an
      // earlier holder of that pid and is left out. Equal start times count as parent and child.
      if (r.parent != out[i].pid || r.start_time < out[i].start_time || seen.contains(r.pid)) continue;
      seen.insert(r.pid);
      out.push_back(r);
    }
  }
  return out;
}

class SimProcessTable final : public ProcessTable {
 public:
  explicit SimProcessTable(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}

  OsResult<std::vector<TableProcess>> list_processes() override {
    using Out = std::vector<TableProcess>;
    return machine_->impl().call<Out>(kProcessTableFacility, "ListProcesses", "", "", [](Db& db) -> OsResult<Out> {
      Out out;
      for (const auto& r : rows(db)) out.push_back(table_process(r));
      return out;
    });
  }

  // start_time is in Unix seconds, the form table_process reports. It guards against a reused pid:
  // a process that has gone and a pid that now belongs to one started in another second both
  // answer ERROR_INVALID_PARAMETER.
  OsResult<void> kill_process(Dword pid, Qword start_time) override {
    return machine_->impl().call<void>(kProcessTableFacility, "KillProcess", fmt::format("{}", pid),
                                       fmt::format("start time {}", start_time), [&](Db& db) -> OsResult<void> {
                                         auto row = live_process(db, pid);
                                         if (!row || unix_seconds(row->start_time) != start_time)
                                           return os_fail(kErrorInvalidParameter);
                                         if (row->real || row->protection > 0) return os_fail(kErrorAccessDenied);
                                         delete_process(db, pid);
                                         return {};
                                       });
  }

  // The tree is worked out from rows read before the first delete, so removing a parent does not
  // hide its children. A refused process gets its error in its own outcome and its descendants are
  // still tried; the call as a whole fails only for an unknown root.
  OsResult<std::vector<TreeKillOutcome>> kill_process_tree(Dword root) override {
    using Out = std::vector<TreeKillOutcome>;
    return machine_->impl().call<Out>(
        kProcessTableFacility, "KillProcessTree", fmt::format("{}", root), "", [&](Db& db) -> OsResult<Out> {
          auto all = rows(db);
          auto found = std::find_if(all.begin(), all.end(), [&](const Row& r) { return r.pid == root; });
          if (found == all.end()) return os_fail(kErrorNotFound);
          Out out;
          for (const auto& r : tree_of(all, *found)) {
            TreeKillOutcome outcome{.pid = r.pid, .parent_pid = r.parent, .name = r.name};
            if (r.real || r.protection > 0) {
              outcome.error = OsError::from_win32(kErrorAccessDenied);
            } else {
              delete_process(db, r.pid);
              outcome.killed = true;
            }
            out.push_back(std::move(outcome));
          }
          return out;
        });
  }

  OsResult<std::vector<LocalUser>> list_users() override {
    using Out = std::vector<LocalUser>;
    return machine_->impl().call<Out>(kProcessTableFacility, "NetUserEnum", "", "", [](Db& db) -> OsResult<Out> {
      Out out;
      auto q = db.query("SELECT sid, name FROM accounts WHERE kind = 'user' ORDER BY name");
      while (q.step()) {
        // An account whose SID text cannot be parsed is left out of the list and does not fail the
        // call.
        auto sid = sid_from_text(q.text(0));
        if (sid) out.push_back({std::move(*sid), to_utf16(q.text(1))});
      }
      return out;
    });
  }

 private:
  std::shared_ptr<Machine> machine_;
};

}  // namespace

std::shared_ptr<ProcessTable> make_sim_process_table(std::shared_ptr<Machine> machine) {
  return std::make_shared<SimProcessTable>(std::move(machine));
}

}  // namespace platform::sim
