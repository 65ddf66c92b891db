// Rows of the process table, shared by the facilities that look at processes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/types.hpp"
#include "sim/database.hpp"

namespace platform::sim {

struct ProcessRow {
  Dword pid = 0;
  Dword parent_pid = 0;
  std::u16string exe_name;
  std::optional<std::u16string> image_path;
  Dword session_id = 0;
  std::optional<std::string> user_sid;
  std::int64_t start_time = 0;
  bool elevated = false;
  int protection = 0;
  bool real = false;
};

// The row of a process that runs (a real process that has ended is dropped).
std::optional<ProcessRow> live_process(Db& db, Dword pid);
// Drops the rows of real processes that have ended.
void drop_ended_real_processes(Db& db);

}  // namespace platform::sim
