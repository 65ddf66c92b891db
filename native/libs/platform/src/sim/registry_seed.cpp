// The registry of a fresh simulated machine: a Windows 11 Pro 23H2 exam PC.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/reg_data.hpp"
#include "sim/registry_store.hpp"
#include "sim/windows11.hpp"

namespace platform::sim {

namespace {

// The text kinds are separate types so that the variant can tell them apart and put can choose the
// registry type from the C++ type alone.
struct Sz {
  std::string text;
};
// Text whose %NAME% parts are meant to be expanded by the reader; it is stored unexpanded, with
// the same bytes as plain text but another type.
struct ExpandSz {
  std::string text;
};
struct MultiSz {
  std::vector<std::string> texts;
};
using SeedData = std::variant<std::uint32_t, std::uint64_t, Sz, ExpandSz, MultiSz>;

// An empty name stands for the key's default value, as for the .txt class below.
struct SeedValue {
  std::string name;
  SeedData data;
};

// Splits at each backslash and nothing more: no short root names, no HKCU and no 32-bit view. Seed
// paths must therefore spell out the full root name and WOW6432Node.
reg::Path parse(std::string_view path) {
  reg::Path out;
  std::size_t start = 0;
  // For "A\B" the parts are [0,1) and [2,3), and start then becomes 4, past the size of 3. Because
  // of the <=, a trailing backslash adds an empty last part, so seed paths must not end in one.
  while (start <= path.size()) {
    auto end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Without values this just makes the key exist, so that opening it succeeds and enumerating its
// values finds none.
void put(Db& db, std::string_view path, const std::vector<SeedValue>& values = {}) {
  auto [id, created] = reg::create(db, parse(path));
  for (const auto& v : values) {
    // The alternative held in the variant decides both the registry type and the encoding. The
    // last branch takes whatever is left as MultiSz, so a new alternative needs its own branch
    // before it.
    std::visit(
        [&](const auto& d) {
          using D = std::decay_t<decltype(d)>;
          if constexpr (std::is_same_v<D, std::uint32_t>) reg::put_value(db, id, v.name, kRegDword, reg_data::dword(d));
          else if constexpr (std::is_same_v<D, std::uint64_t>)
            reg::put_value(db, id, v.name, kRegQword, reg_data::qword(d));
          else if constexpr (std::is_same_v<D, Sz>) reg::put_value(db, id, v.name, kRegSz, reg_data::sz(d.text));
          else if constexpr (std::is_same_v<D, ExpandSz>)
            reg::put_value(db, id, v.name, kRegExpandSz, reg_data::sz(d.text));
          else reg::put_value(db, id, v.name, kRegMultiSz, reg_data::multi_sz(d.texts));
        },
        v.data);
  }
}

void seed_machine_hive(Db& db) {
  const std::string cv = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  // Numbers are written as std::uint32_t because the variant also holds a 64-bit alternative; a
  // plain int would not select either one.
  put(db, cv,
      {{"ProductName", Sz{"Windows 10 Pro"}},  // Windows 11 still says 10 here
       {"EditionID", Sz{"Professional"}},
       {"DisplayVersion", Sz{"23H2"}},
       {"CurrentBuild", Sz{"22631"}},
       {"CurrentBuildNumber", Sz{"22631"}},
       {"CurrentMajorVersionNumber", std::uint32_t{10}},
       {"CurrentMinorVersionNumber", std::uint32_t{0}},
       {"InstallationType", Sz{"Client"}},
       {"SystemRoot", Sz{"C:\\Windows"}},
       {"RegisteredOwner", Sz{std::string(windows11::kStudentName)}}});
  // Windows finds a user's profile folder through the key named after the SID, so this must be the
  // same SID that seed_user_hive is given.
  put(db, cv + "\\ProfileList\\" + std::string(windows11::kStudentSid),
      {{"ProfileImagePath", ExpandSz{std::string(windows11::kStudentProfile)}}});
  // S-1-5-18 is the well-known SID of the LocalSystem account.
  put(db, cv + "\\ProfileList\\S-1-5-18",
      {{"ProfileImagePath", ExpandSz{"%systemroot%\\system32\\config\\systemprofile"}}});
  put(db, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion",
      {{"ProgramFilesDir", Sz{"C:\\Program Files"}},
       {"ProgramFilesDir (x86)", Sz{"C:\\Program Files (x86)"}},
       {"CommonFilesDir", Sz{"C:\\Program Files\\Common Files"}}});
  put(db, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System",
      {{"EnableLUA", std::uint32_t{1}}, {"ConsentPromptBehaviorAdmin", std::uint32_t{5}}});
  // Policy keys are seeded empty: a program that looks for a policy finds the key but no value,
  // which reads as not configured.
  put(db, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer");
  put(db, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Microsoft\\Windows");
  put(db, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\.txt", {{"", Sz{"txtfile"}}});
  // The 32-bit view of SOFTWARE, where ProgramFilesDir names the x86 folder instead of the one
  // seeded above.
  put(db, "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion",
      {{"ProgramFilesDir", Sz{"C:\\Program Files (x86)"}}});

  // In Windows CurrentControlSet is a link to a numbered control set; here it is seeded directly
  // as an ordinary key.
  const std::string control = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control";
  put(db, control + "\\ComputerName\\ComputerName", {{"ComputerName", Sz{std::string(windows11::kComputerName)}}});
  put(db, control + "\\Session Manager\\Environment",
      {{"OS", Sz{"Windows_NT"}},
       {"windir", ExpandSz{"%SystemRoot%"}},
       {"Path", ExpandSz{"%SystemRoot%\\system32;%SystemRoot%;%SystemRoot%\\System32\\Wbem"}}});
  struct Layout {
    const char* id;
    const char* file;
    const char* text;
  };
  // The id is the key's name: 00000409 gives Keyboard Layouts\00000409, which the user's Preload
  // entry refers to. A layout preloaded for a user should have its entry here.
  for (const auto& l : {Layout{"00000409", "KBDUS.DLL", "US"}, Layout{"00000407", "KBDGR.DLL", "German"},
                        Layout{"0000040c", "KBDFR.DLL", "French"}, Layout{"00000809", "KBDUK.DLL", "United Kingdom"}})
    put(db, control + "\\Keyboard Layouts\\" + l.id, {{"Layout File", Sz{l.file}}, {"Layout Text", Sz{l.text}}});
  put(db, "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services");
  put(db, "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current");
  put(db, "HKEY_LOCAL_MACHINE\\HARDWARE\\DESCRIPTION\\System\\BIOS",
      {{"BIOSVendor", Sz{"American Megatrends International, LLC."}},
       {"SystemManufacturer", Sz{"Exam Devices Ltd."}},
       {"SystemProductName", Sz{"EDL 14 Notebook"}},
       {"BaseBoardManufacturer", Sz{"Exam Devices Ltd."}}});
  put(db, "HKEY_LOCAL_MACHINE\\HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
      {{"ProcessorNameString", Sz{"Intel(R) Core(TM) i5-1235U"}}, {"~MHz", std::uint32_t{1300}}});
  put(db, "HKEY_LOCAL_MACHINE\\SAM");
  put(db, "HKEY_LOCAL_MACHINE\\SECURITY");
}

// Written under HKEY_USERS because HKCU is only another name for the signed-in user's hive there.
void seed_user_hive(Db& db, const std::string& sid) {
  const std::string root = "HKEY_USERS\\" + sid;
  put(db, root + "\\Control Panel\\Desktop", {{"WallPaper", Sz{""}}});
  put(db, root + "\\Environment",
      {{"TEMP", ExpandSz{"%USERPROFILE%\\AppData\\Local\\Temp"}},
       {"TMP", ExpandSz{"%USERPROFILE%\\AppData\\Local\\Temp"}}});
  // Value names under Preload are positions, so "1" is the user's first and default layout.
  put(db, root + "\\Keyboard Layout\\Preload", {{"1", Sz{"00000409"}}});
  put(db, root + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Policies");
  put(db, root + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced",
      {{"HideFileExt", std::uint32_t{1}}});
  put(db, root + "\\Software\\Classes");
}

}  // namespace

void seed_windows11_registry(Db& db, const std::filesystem::path&) {
  seed_machine_hive(db);
  put(db, "HKEY_USERS\\.DEFAULT\\Control Panel\\Desktop");
  // The service accounts get a hive with nothing but an empty Software key, enough for their
  // HKEY_USERS entries to be found.
  for (auto sid : {windows11::kLocalSystemSid, windows11::kLocalServiceSid, windows11::kNetworkServiceSid})
    put(db, fmt::format("HKEY_USERS\\{}\\Software", sid));
  seed_user_hive(db, std::string(windows11::kStudentSid));
  // Windows keeps a user's class registrations in a second hive named after the SID with _Classes
  // added, so it stands beside the user's hive, not inside it.
  put(db, fmt::format("HKEY_USERS\\{}_Classes\\Local Settings", windows11::kStudentSid));
}

}  // namespace platform::sim
