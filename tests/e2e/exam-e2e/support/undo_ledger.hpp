// What the undos of the built-in configuration did, read from outside: the
// undoing calls in the machine's journal, and the undos the two programs'
// recovery logs still hold.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>

#include "stage.hpp"

namespace exam_e2e {

// Per undo, how often it ran: the most calls it made on any one of its
// subjects (a run cut short makes fewer). The undos told apart are those
// whose calls no run or stop makes: each registry restorer (it deletes the
// value, which was not there before), the task restorer (it looks each task
// up by its path), the update blocker's undo (it resumes updates) and the
// process reviver (it starts the killed programs). The power-button undo
// makes the same calls as its operation's own stop and is not counted.
using UndoRuns = std::map<std::string, int>;

// The journal of one stage's machine, read a stretch at a time.
class UndoLedger {
 public:
  explicit UndoLedger(const Stage& stage) : stage_(stage) {}

  // The id of the newest journal row (0 when there is none).
  std::int64_t mark();
  // The undo runs in the rows after `from` up to `to` (marks); an error
  // when the journal, which keeps only its newest rows, no longer holds
  // the row `from`.
  std::expected<UndoRuns, std::string> runs(std::int64_t from, std::int64_t to);

 private:
  const Stage& stage_;
  std::int64_t last_ = 0;
};

// "name: n" per line.
std::string undo_table(const UndoRuns& runs);

// The undos left in the desktop program's and the service's recovery logs,
// one line each ("service_recovery_log: -7 RegistryValueRestorer"); empty
// when both hold none.
std::string recovery_logs_left(const Stage& stage);

}  // namespace exam_e2e
