// The program files of a fresh simulated machine, shared by the seeds that
// put them on disk and sign them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::sim::windows11 {

struct SystemFile {
  std::string_view path;
  // How the trust store signs it: "embedded" by the Windows signer, "catalog"
  // (listed in the Windows catalog), or "" (unsigned).
  std::string_view signing;
};

inline constexpr SystemFile kSystemFiles[] = {
    {"C:\\Windows\\explorer.exe", "embedded"},
    {"C:\\Windows\\System32\\smss.exe", "embedded"},
    {"C:\\Windows\\System32\\csrss.exe", "embedded"},
    {"C:\\Windows\\System32\\wininit.exe", "embedded"},
    {"C:\\Windows\\System32\\winlogon.exe", "embedded"},
    {"C:\\Windows\\System32\\services.exe", "embedded"},
    {"C:\\Windows\\System32\\lsass.exe", "embedded"},
    {"C:\\Windows\\System32\\svchost.exe", "catalog"},
    {"C:\\Windows\\System32\\dwm.exe", "embedded"},
    {"C:\\Windows\\System32\\RuntimeBroker.exe", "catalog"},
    {"C:\\Windows\\System32\\notepad.exe", "catalog"},
    {"C:\\Windows\\System32\\cmd.exe", "embedded"},
    {"C:\\Windows\\System32\\sfc.exe", "embedded"},
    {"C:\\Windows\\System32\\tasklist.exe", "embedded"},
    {"C:\\Windows\\System32\\taskkill.exe", "embedded"},
    {"C:\\Windows\\System32\\dnsapi.dll", "catalog"},
    {"C:\\Program Files\\Common Files\\Tools\\helper.exe", ""},
};

// The bytes of a seeded program file (a small stand-in, unique per path).
inline std::string system_file_content(std::string_view path) {
  return std::string("MZ\x90\x00 simulated image: ", 21) + std::string(path) + "\n";
}

inline constexpr std::string_view kWindowsCatalog =
    "C:\\Windows\\System32\\CatRoot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}\\"
    "Microsoft-Windows-Client-Desktop-Required-Package~amd64~~10.0.22621.1.cat";

}  // namespace platform::sim::windows11
