// Rows of the process table, shared by the facilities that look at processes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// A pid for a new simulated process: a multiple of four above every pid Linux
// can give, so that no real process shares it.
Dword next_simulated_pid(Db& db);
// The current time as a FILETIME.
std::int64_t filetime_now();

// The environment block of NUL-terminated "NAME=value" entries (UTF-16LE
// bytes, one more NUL at the end) and back.
std::vector<std::byte> environment_block_bytes(const std::vector<std::u16string>& entries);
std::vector<std::u16string> environment_entries(const std::vector<std::byte>& block);

// Records what a process was started with.
void put_process_details(Db& db, Dword pid, std::int64_t start_time, const std::optional<std::u16string>& working_dir,
                         const std::vector<std::u16string>& environment);

}  // namespace platform::sim
