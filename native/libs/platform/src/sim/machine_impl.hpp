// Inside the simulated machine: the shared database, the process's handles and
// the call wrapper that every facility operation goes through.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/report.hpp"  // HV_TRY
#include "platform/sim/machine.hpp"
#include "sim/database.hpp"
#include "sim/handle_table.hpp"

namespace platform::sim {

class MessageQueues;

// The tables of one facility. Every facility of the simulated machine defines
// one of these and lists it in facility_tables() (machine.cpp).
struct FacilityTables {
  std::string_view facility;
  // CREATE TABLE IF NOT EXISTS ... ; run on every open.
  std::string_view create_sql;
  // Emptied by reset and clear.
  std::span<const std::string_view> tables;
  // Rows every machine needs (run after create, reset and clear; idempotent).
  void (*base)(Db&) = nullptr;
  // The content of a fresh, plausible Windows 11 machine; files go below the
  // machine's folder (`dir`).
  void (*seed)(Db&, const std::filesystem::path& dir) = nullptr;
};

std::span<const FacilityTables* const> facility_tables();

// BEGIN IMMEDIATE ... COMMIT, rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(Db& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }
  ~Transaction() {
    if (!done_) {
      try {
        db_.exec("ROLLBACK");
      } catch (const DbError&) {
      }
    }
  }
  void commit() {
    db_.exec("COMMIT");
    done_ = true;
  }

 private:
  Db& db_;
  bool done_ = false;
};

struct Machine::Impl {
  std::filesystem::path dir;
  std::optional<OsError> unavailable;
  Dword pid = 0;
  std::mutex db_mutex;
  std::unique_ptr<Db> db;
  HandleTable handles;
  // COM security is configured once per process; here once per opening.
  std::atomic<bool> com_security_done{false};
  // This process's window classes, windows and hooks (message_queues.hpp),
  // made on first use.
  std::once_flag message_queues_once;
  std::shared_ptr<MessageQueues> message_queues;

  // One facility call: an injected fault for it, else `body` inside a savepoint
  // (undone when it fails); either way one journal entry. `body` is
  // OsResult<T>(Db&). A call held by a fault waits, after its commit and
  // outside the lock, until that fault is cleared.
  template <class T, class Body>
  OsResult<T> call(std::string_view facility, std::string_view operation, const std::string& subject,
                   const std::string& detail, Body&& body) {
    if (unavailable) return std::unexpected(*unavailable);
    std::optional<std::int64_t> held;
    auto result = [&]() -> OsResult<T> {
      std::lock_guard lock(db_mutex);
      try {
        Transaction txn(*db);
        auto fault = take_fault(facility, operation, subject);
        if (fault && !fault->hold) {
          record(facility, operation, subject, detail, fault->code, true);
          txn.commit();
          return std::unexpected(OsError(fault->code));
        }
        db->exec("SAVEPOINT body");
        OsResult<T> done = body(*db);
        if (!done) db->exec("ROLLBACK TO body");
        db->exec("RELEASE body");
        record(facility, operation, subject, detail, done ? kSOk : done.error().code(), false);
        txn.commit();
        if (fault) held = fault->id;
        return done;
      } catch (const DbError& e) {
        return std::unexpected(database_failure(e));
      }
    }();
    if (held) wait_while_held(*held);
    return result;
  }

  // Administration: `body` (OsResult<T>(Db&)) in one transaction, without
  // faults or journal; committed only when it succeeds.
  template <class T, class Body>
  OsResult<T> admin(Body&& body) {
    if (unavailable) return std::unexpected(*unavailable);
    std::lock_guard lock(db_mutex);
    try {
      Transaction txn(*db);
      OsResult<T> result = body(*db);
      if (result) txn.commit();
      return result;
    } catch (const DbError& e) {
      return std::unexpected(database_failure(e));
    }
  }

  struct TakenFault {
    std::int64_t id = 0;
    Hresult code = kSOk;
    bool hold = false;
  };
  std::optional<TakenFault> take_fault(std::string_view facility, std::string_view operation,
                                       const std::string& subject);
  void wait_while_held(std::int64_t fault);
  void record(std::string_view facility, std::string_view operation, const std::string& subject,
              const std::string& detail, Hresult result, bool injected);
  static OsError database_failure(const DbError& e);
};

}  // namespace platform::sim
