// Who is who on a freshly seeded simulated machine: a Windows 11 Pro exam PC
// with one student logged on at the console.
#pragma once

#include <string_view>

#include "platform/types.hpp"

namespace platform::sim::windows11 {

inline constexpr std::string_view kComputerName = "HV-EXAM-PC";
inline constexpr std::string_view kStudentName = "student";
inline constexpr std::string_view kStudentSid = "S-1-5-21-3623811015-3361044348-30300820-1001";
inline constexpr std::string_view kStudentProfile = "C:\\Users\\student";
inline constexpr std::string_view kLocalSystemSid = "S-1-5-18";
inline constexpr std::string_view kLocalServiceSid = "S-1-5-19";
inline constexpr std::string_view kNetworkServiceSid = "S-1-5-20";
inline constexpr Dword kConsoleSession = 1;

// The account the processes of this machine run as when nothing else says so
// (HKEY_CURRENT_USER of a process maps to its hive).
inline constexpr std::string_view kProcessAccountSid = kLocalSystemSid;

}  // namespace platform::sim::windows11
