// The terminal-services facility on the simulated machine.
#include <fmt/format.h>

#include "platform/utf16.hpp"
#include "sim/facilities.hpp"
#include "sim/machine_impl.hpp"
#include "sim/windows11.hpp"

namespace platform::sim {

namespace {

constexpr std::string_view kSessionsFacility = "sessions";

constexpr std::string_view kSessionsSchema = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  session_id INTEGER PRIMARY KEY, win_station_name TEXT NOT NULL, state INTEGER NOT NULL,
  user_sid TEXT, console INTEGER NOT NULL DEFAULT 0, list_order INTEGER NOT NULL DEFAULT 0);
)sql";

constexpr std::string_view kSessionsTableNames[] = {"sessions"};

void seed_sessions(Db& db, const std::filesystem::path&) {
  auto add = db.query(R"sql(INSERT INTO sessions(session_id, win_station_name, state, user_sid,
                                                 console, list_order)
                            VALUES (?1, ?2, ?3, ?4, ?5, ?6))sql");
  add.args(0, "Services", kWtsDisconnected, Null{}, 0, 0).run();
  add.args(windows11::kConsoleSession, "Console", kWtsActive, windows11::kStudentSid, 1, 1).run();
  add.args(65536, "RDP-Tcp", kWtsListen, Null{}, 0, 2).run();
}

class SimSessions final : public Sessions {
 public:
  explicit SimSessions(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}

  Dword active_console_session_id() override {
    // The call cannot fail; an injected fault detaches the console.
    auto r = machine_->impl().call<Dword>(
        kSessionsFacility, "WTSGetActiveConsoleSessionId", "", "", [](Db& db) -> OsResult<Dword> {
          auto q = db.query("SELECT session_id FROM sessions WHERE console <> 0 LIMIT 1");
          return q.step() ? static_cast<Dword>(q.integer(0)) : kNoConsoleSession;
        });
    return r ? *r : kNoConsoleSession;
  }

  OsResult<Handle> query_user_token(Dword session_id) override {
    auto& m = machine_->impl();
    return m.call<Handle>(kSessionsFacility, "WTSQueryUserToken", fmt::format("{}", session_id), "",
                          [&](Db& db) -> OsResult<Handle> {
                            auto q = db.query("SELECT user_sid FROM sessions WHERE session_id = ?1");
                            if (!q.args(session_id).step()) return os_fail(kErrorFileNotFound);
                            auto sid = q.optional_text(0);
                            if (!sid) return os_fail(kErrorNoToken);
                            return Handle{m.handles.add(TokenObject{*sid, session_id, false})};
                          });
  }

  OsResult<std::u16string> query_session_user_name(Dword session_id) override {
    return machine_->impl().call<std::u16string>(
        kSessionsFacility, "WTSQuerySessionInformationW", fmt::format("{}", session_id), "WTSUserName",
        [&](Db& db) -> OsResult<std::u16string> {
          auto q = db.query(R"sql(SELECT a.name FROM sessions s LEFT JOIN accounts a
                                  ON a.sid = s.user_sid WHERE s.session_id = ?1)sql");
          if (!q.args(session_id).step()) return os_fail(kErrorFileNotFound);
          return to_utf16(q.optional_text(0).value_or(""));
        });
  }

  OsResult<std::vector<WtsSessionInfo>> enumerate_sessions() override {
    using Out = std::vector<WtsSessionInfo>;
    return machine_->impl().call<Out>(kSessionsFacility, "WTSEnumerateSessionsW", "", "", [](Db& db) -> OsResult<Out> {
      Out out;
      auto q = db.query("SELECT session_id, win_station_name, state FROM sessions ORDER BY list_order, session_id");
      while (q.step())
        out.push_back({static_cast<Dword>(q.integer(0)), from_wtf8(q.text(1)), static_cast<Dword>(q.integer(2))});
      return out;
    });
  }

 private:
  std::shared_ptr<Machine> machine_;
};

}  // namespace

const FacilityTables kSessionsTables{
    .facility = "sessions",
    .create_sql = kSessionsSchema,
    .tables = kSessionsTableNames,
    .seed = seed_sessions,
};

std::shared_ptr<Sessions> make_sim_sessions(std::shared_ptr<Machine> machine) {
  return std::make_shared<SimSessions>(std::move(machine));
}

}  // namespace platform::sim
