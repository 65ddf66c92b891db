// The process table and the local user list as a system-information library
// gives them: every process with its image, command line, environment,
// working folder, user and start time; a forced kill of one process; the
// end of a whole process tree; the local users. These are not single Windows
// calls (the library walks the toolhelp snapshot and reads each process).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/types.hpp"

namespace platform {

struct TableProcess {
  Dword pid = 0;
  std::optional<Dword> parent;  // none for a parent id of 0
  std::u16string name;          // the image name: "explorer.exe"
  std::optional<std::u16string> exe;
  std::vector<std::u16string> command_line;  // element by element
  std::vector<std::u16string> environment;   // "NAME=value"
  std::optional<std::u16string> working_dir;
  std::optional<std::vector<std::byte>> user_sid;  // binary SID
  Qword start_time = 0;  // whole seconds since 1970-01-01 UTC
};

// One process of an ended tree: killed, or perhaps ended already (its kill
// failed with `error`).
struct TreeKillOutcome {
  bool killed = false;
  Dword pid = 0;
  Dword parent_pid = 0;
  std::u16string name;
  std::optional<OsError> error;
};

struct LocalUser {
  std::vector<std::byte> sid;
  std::u16string name;
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;

  // Every process, in the table's own order. A field the library cannot read
  // (a protected process) is none or empty.
  virtual OsResult<std::vector<TableProcess>> list_processes() = 0;
  // The forced kill of the process with this id and start time:
  // ERROR_INVALID_PARAMETER when it no longer runs, ERROR_ACCESS_DENIED when
  // it refuses to end.
  virtual OsResult<void> kill_process(Dword pid, Qword start_time) = 0;
  // Ends the process and all its descendants, root first; one outcome per
  // process. ERROR_NOT_FOUND when the root does not run.
  virtual OsResult<std::vector<TreeKillOutcome>> kill_process_tree(Dword root) = 0;
  // The local user accounts (NetUserEnum) with their SIDs.
  virtual OsResult<std::vector<LocalUser>> list_users() = 0;
};

}  // namespace platform
