// Starting processes on the simulated machine. A process started as a user
// is a new row of the machine (image, command line, user and session of the
// token, parent, working folder and environment) and a creation event; no
// program of this host runs.
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "platform/utf16.hpp"
#include "sim/command_line.hpp"
#include "sim/facilities.hpp"
#include "sim/host_paths.hpp"
#include "sim/machine_impl.hpp"
#include "sim/process_rows.hpp"
#include "sim/wmi_events.hpp"

namespace platform::sim {

namespace {

constexpr std::string_view kProcessCreationFacility = "process_creation";
constexpr Dword kErrorDirectory = 267;
constexpr Dword kErrorBadLength = 24;
// Tells an initialised attribute list from other memory. Initialising writes it, deleting clears
// it, and header_of tests it.
constexpr std::uint64_t kListMagic = 0x54534c4154545250;  // "PRTTATLS"

// The attribute list in the caller's buffer: a header, then the attributes.
struct ListHeader {
  std::uint64_t magic;
  // Room for this many entries was fixed at initialisation; used counts those filled so far and
  // never passes count.
  std::uint32_t count;
  std::uint32_t used;
};
// Holds the caller's pointer, not a copy of what it points to. The value must stay in place until
// create_process_as_user has read it.
struct ListEntry {
  std::uint64_t attribute;
  const void* value;
  std::uint64_t size;
};

// With 8-byte pointers the header takes 16 bytes and an entry 24, so one attribute needs 40 bytes
// and two need 64.
std::size_t list_size(Dword count) { return sizeof(ListHeader) + count * sizeof(ListEntry); }

// Returns null for a null pointer, for a list that was never initialised and for one already
// deleted. The null test has to come first, as reading magic goes through the pointer.
ListHeader* header_of(std::byte* list) {
  auto* header = reinterpret_cast<ListHeader*>(list);
  return list && header->magic == kListMagic ? header : nullptr;
}

// Does no checking of its own; callers go through header_of first.
ListEntry* entries_of(std::byte* list) { return reinterpret_cast<ListEntry*>(list + sizeof(ListHeader)); }

// The environment that CreateEnvironmentBlock gives the account.
std::vector<std::u16string> user_environment(Db& db, const std::string& sid) {
  auto q = db.query("SELECT name, domain, profile_path FROM accounts WHERE sid = ?1");
  // These values serve a SID without an account row. The profile path also stands in for an
  // account whose own path is null.
  std::string name = "SYSTEM", domain = "NT AUTHORITY", profile = "C:\\Windows\\system32\\config\\systemprofile";
  if (q.args(sid).step()) {
    name = q.text(0);
    domain = q.text(1);
    profile = q.optional_text(2).value_or(profile);
  }
  // Sorted by name without regard to case, the order Windows uses for environment blocks; put a
  // new variable in its place and not at the end. With the profile C:\Users\x, APPDATA becomes
  // C:\Users\x\AppData\Roaming.
  std::vector<std::string> entries = {
      "ALLUSERSPROFILE=C:\\ProgramData",
      fmt::format("APPDATA={}\\AppData\\Roaming", profile),
      "COMPUTERNAME=HV-EXAM-PC",
      "ComSpec=C:\\Windows\\system32\\cmd.exe",
      fmt::format("LOCALAPPDATA={}\\AppData\\Local", profile),
      "OS=Windows_NT",
      "Path=C:\\Windows\\system32;C:\\Windows",
      "SystemRoot=C:\\Windows",
      fmt::format("TEMP={}\\AppData\\Local\\Temp", profile),
      fmt::format("USERDOMAIN={}", domain),
      fmt::format("USERNAME={}", name),
      fmt::format("USERPROFILE={}", profile),
      "windir=C:\\Windows",
  };
  std::vector<std::u16string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(to_utf16(e));
  return out;
}

// The entries of a block: NUL-terminated strings up to the empty one.
std::vector<std::u16string> block_entries(const char16_t* block) {
  std::vector<std::u16string> out;
  if (!block) return out;
  // For "A=1", NUL, "B=2", NUL, NUL the pointer moves on by 4 twice and then stands on the last
  // NUL, which ends the loop. The caller's block must end with that empty string, because no
  // length is passed.
  for (const char16_t* p = block; *p;) {
    std::u16string entry(p);
    p += entry.size() + 1;
    out.push_back(std::move(entry));
  }
  return out;
}

// The image a command line names, as CreateProcess finds it without an
// application name: a quoted program exactly; an unquoted one by trying the
// text up to each blank in turn (".exe" added when it has no extension).
std::optional<std::u16string> resolve_image(const std::filesystem::path& dir, const std::u16string& line) {
  // The error code overload makes a path that cannot be examined count as absent instead of
  // throwing.
  auto exists = [&](const std::u16string& candidate) {
    auto host = host_path(dir, candidate);
    std::error_code ec;
    return host && std::filesystem::is_regular_file(*host, ec);
  };
  // Looks for the dot in the file name and not in the whole path, so a dot in a folder name does
  // not stop ".exe" from being added.
  auto with_extension = [](std::u16string name) {
    auto file = file_name_of(name);
    if (file.find(u'.') == std::u16string::npos) name += u".exe";
    return name;
  };
  // The closing quote settles where the program ends, so there is one candidate and no further
  // search when it is absent.
  if (!line.empty() && line[0] == u'"') {
    auto program = split_command_line(line).at(0);
    return exists(with_extension(program)) ? std::optional(with_extension(program)) : std::nullopt;
  }
  // The shortest match wins. For C:\Program Files\App\run.exe -x the candidates are
  // C:\Program.exe, then C:\Program Files\App\run.exe, and last the whole line. The loop lets end
  // reach line.size() so that a line without blanks is tried too.
  for (std::size_t end = 0; end <= line.size(); ++end) {
    if (end < line.size() && line[end] != u' ' && line[end] != u'\t') continue;
    auto candidate = with_extension(line.substr(0, end));
    if (exists(candidate)) return candidate;
    if (end == line.size()) break;
  }
  return std::nullopt;
}

// The attribute list lives in the caller's buffer and is initialised, filled, passed to
// create_process_as_user and then deleted, in that order. Environment blocks are owned here
// instead, and blocks_ remembers which ones are out.
class SimProcessCreation final : public ProcessCreation {
 public:
  explicit SimProcessCreation(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}

  // Meant to be called twice: first with a null list to learn the size, then with a buffer of that
  // size. The first call fails with insufficient buffer by design and for a count of 1 stores 40
  // in size with 8-byte pointers.
  OsResult<void> initialize_proc_thread_attribute_list(std::byte* list, Dword count, std::size_t* size) override {
    return machine_->impl().call<void>(kProcessCreationFacility, "InitializeProcThreadAttributeList", "",
                                       fmt::format("count {}", count), [&](Db&) -> OsResult<void> {
                                         if (!size) return os_fail(kErrorInvalidParameter);
                                         if (!list || *size < list_size(count)) {
                                           *size = list_size(count);
                                           return os_fail(kErrorInsufficientBuffer);
                                         }
                                         // Clears the entries as well as the header, so the magic
                                         // must be written afterwards.
                                         std::memset(list, 0, list_size(count));
                                         *reinterpret_cast<ListHeader*>(list) = ListHeader{kListMagic, count, 0};
                                         return {};
                                       });
  }

  OsResult<void> update_proc_thread_attribute(std::byte* list, Dword attribute, const void* value,
                                              std::size_t size) override {
    return machine_->impl().call<void>(kProcessCreationFacility, "UpdateProcThreadAttribute",
                                       fmt::format("0x{:x}", attribute), fmt::format("{} bytes", size),
                                       [&](Db&) -> OsResult<void> {
                                         auto* header = header_of(list);
                                         if (!header || !value) return os_fail(kErrorInvalidParameter);
                                         // parent_of later copies exactly one Handle from the
                                         // stored pointer, so another size is refused now. The
                                         // values of other attributes are stored without being
                                         // looked at.
                                         if (attribute == kProcThreadAttributeParentProcess && size != sizeof(Handle))
                                           return os_fail(kErrorBadLength);
                                         if (header->used >= header->count) return os_fail(kErrorGenFailure);
                                         // The new entry goes to the index that used had before
                                         // the increment. Setting an attribute again adds another
                                         // entry and does not replace the first.
                                         entries_of(list)[header->used++] = ListEntry{attribute, value, size};
                                         return {};
                                       });
  }

  // The buffer belongs to the caller and is not freed. Clearing the magic makes later use of the
  // list fail in header_of, and a null or uninitialised list is ignored.
  void delete_proc_thread_attribute_list(std::byte* list) override {
    (void)machine_->impl().call<void>(kProcessCreationFacility, "DeleteProcThreadAttributeList", "", "",
                                      [&](Db&) -> OsResult<void> {
                                        if (auto* header = header_of(list)) header->magic = 0;
                                        return {};
                                      });
  }

  // The returned block is allocated here and belongs to the caller until it is given back to
  // destroy_environment_block.
  OsResult<const char16_t*> create_environment_block(Handle token, bool inherit) override {
    auto& m = machine_->impl();
    return m.call<const char16_t*>(kProcessCreationFacility, "CreateEnvironmentBlock",
                                   fmt::format("handle {}", token.value), inherit ? "inherit" : "",
                                   [&](Db& db) -> OsResult<const char16_t*> {
                                     // The SID of the local system account, used when the token is
                                     // zero. A token that is given but unknown fails and does not
                                     // fall back to it.
                                     std::string sid = "S-1-5-18";
                                     if (token.value != 0) {
                                       auto object = m.handles.get<TokenObject>(token.value);
                                       if (!object) return os_fail(kErrorInvalidHandle);
                                       sid = object->user_sid;
                                     }
                                     // Each entry carries its own NUL and one more closes the
                                     // block, the form block_entries reads. The size of the string
                                     // counts these NULs, so the copy needs no extra terminator.
                                     std::u16string block;
                                     for (const auto& e : user_environment(db, sid)) block += e + u'\0';
                                     block += u'\0';
                                     auto* copy = new char16_t[block.size()];
                                     std::copy(block.begin(), block.end(), copy);
                                     // Records the pointer so that destroy_environment_block can
                                     // recognise it.
                                     std::lock_guard lock(mutex_);
                                     blocks_.insert(copy);
                                     return copy;
                                   });
  }

  OsResult<void> destroy_environment_block(const char16_t* block) override {
    return machine_->impl().call<void>(kProcessCreationFacility, "DestroyEnvironmentBlock", "", "",
                                       [&](Db&) -> OsResult<void> {
                                         std::lock_guard lock(mutex_);
                                         // Erasing first decides whether the pointer may be freed.
                                         // A block from elsewhere, a null pointer or one already
                                         // destroyed is not in the set and gives an error in place
                                         // of a bad delete.
                                         if (!blocks_.erase(block)) return os_fail(kErrorInvalidParameter);
                                         delete[] block;
                                         return {};
                                       });
  }

  // The interface takes the command line as a changeable string, but create receives it as const
  // and it comes back unaltered.
  OsResult<ProcessInformation> create_process_as_user(Handle token, std::u16string& command_line, Dword flags,
                                                      const char16_t* environment,
                                                      std::optional<std::u16string_view> working_dir,
                                                      const StartupInfoEx& startup) override {
    auto& m = machine_->impl();
    auto detail = fmt::format("flags 0x{:08x} desktop {} cwd {}", flags, from_utf16_lossy(startup.desktop),
                              working_dir ? from_utf16_lossy(*working_dir) : "-");
    return m.call<ProcessInformation>(kProcessCreationFacility, "CreateProcessAsUserW", from_utf16_lossy(command_line),
                                      detail, [&](Db& db) -> OsResult<ProcessInformation> {
                                        return create(db, token, command_line, flags, environment, working_dir,
                                                      startup);
                                      });
  }

 private:
  // The parent of the new process: the attribute's process, else the caller.
  OsResult<Dword> parent_of(const StartupInfoEx& startup, Dword flags) {
    auto& m = machine_->impl();
    // Without the extended flag the list is ignored even when one is set. With the flag, a null
    // list means no attributes, while a list without the magic is an error.
    auto* header = (flags & kExtendedStartupInfoPresent) ? header_of(startup.attribute_list) : nullptr;
    if (startup.attribute_list && (flags & kExtendedStartupInfoPresent) && !header)
      return os_fail(kErrorInvalidParameter);
    // The first parent attribute decides and others are skipped over; a null header skips the loop
    // and leaves the caller as parent.
    for (std::uint32_t i = 0; header && i < header->used; ++i) {
      const auto& entry = entries_of(startup.attribute_list)[i];
      if (entry.attribute != kProcThreadAttributeParentProcess) continue;
      Handle parent;
      std::memcpy(&parent, entry.value, sizeof parent);
      auto object = m.handles.get<ProcessObject>(parent.value);
      if (!object) return os_fail(kErrorInvalidHandle);
      // Naming a process as parent needs a handle that was opened with this right; merely holding
      // a handle to it is not enough.
      if (!(object->access & kProcessCreateProcess)) return os_fail(kErrorAccessDenied);
      return object->pid;
    }
    return m.pid;
  }

  // Each check that can refuse the call stands before the first insert, so a refused call leaves
  // no process row, no event and no handles. Keep new checks above next_simulated_pid.
  OsResult<ProcessInformation> create(Db& db, Handle token, const std::u16string& command_line, Dword flags,
                                      const char16_t* environment, std::optional<std::u16string_view> working_dir,
                                      const StartupInfoEx& startup) {
    auto& m = machine_->impl();
    auto user = m.handles.get<TokenObject>(token.value);
    if (!user) return os_fail(kErrorInvalidHandle);
    // cb has to be exactly 112, whether or not the extended flag is set.
    if (startup.cb != 112 || command_line.empty()) return os_fail(kErrorInvalidParameter);
    // block_entries reads 16-bit units, so a block that is not marked as Unicode is refused.
    if (environment && !(flags & kCreateUnicodeEnvironment)) return os_fail(kErrorInvalidParameter);
    auto parent = parent_of(startup, flags);
    if (!parent) return std::unexpected(parent.error());
    if (working_dir) {
      auto folder = host_path(m.dir, *working_dir);
      std::error_code ec;
      if (!folder || !std::filesystem::is_directory(*folder, ec)) return os_fail(kErrorDirectory);
    }
    auto image = resolve_image(m.dir, command_line);
    if (!image) return os_fail(kErrorFileNotFound);
    Dword pid = next_simulated_pid(db);
    // Taken once and used for the row, the details and the process handle, so the three agree on
    // which process this pid means.
    std::int64_t start = filetime_now();
    // The subquery puts the process after the existing ones: one past the highest list_order, or 1
    // in an empty table.
    db.query(R"sql(
      INSERT INTO processes(pid, parent_pid, exe_name, image_path, command_line, session_id, user_sid,
                            start_time, list_order)
      VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, (SELECT COALESCE(MAX(list_order), 0) + 1 FROM processes)))sql")
        .args(pid, *parent, to_wtf8(file_name_of(*image)), to_wtf8(*image), to_wtf8(command_line), user->session_id,
              user->user_sid, start)
        .run();
    std::optional<std::u16string> dir;
    if (working_dir) dir = std::u16string(*working_dir);
    // Without a block from the caller the process gets the environment of the token's user, not
    // that of the calling process.
    auto entries = environment ? block_entries(environment) : user_environment(db, user->user_sid);
    put_process_details(db, pid, start, dir, entries);
    // The event gets the pid alone, so whatever it needs from the row or the details must be
    // written by now.
    post_process_creation_event(db, pid);
    // The last value is the access mask that parent_of tests if this handle is later named as a
    // parent.
    Handle process{m.handles.add(ProcessObject{pid, start, 0x1FFFFF})};
    Handle thread{m.handles.add(ThreadObject{pid, pid + 4})};
    return ProcessInformation{process, thread, pid, pid + 4};
  }

  std::shared_ptr<Machine> machine_;
  // Guards blocks_, which is changed both when a block is made and when it is destroyed.
  std::mutex mutex_;
  // Blocks handed out and not yet destroyed.
  std::set<const char16_t*> blocks_;
};

}  // namespace

// Gives other source files their way to the class, which is local to this one.
std::shared_ptr<ProcessCreation> make_sim_process_creation(std::shared_ptr<Machine> machine) {
  return std::make_shared<SimProcessCreation>(std::move(machine));
}

}  // namespace platform::sim
