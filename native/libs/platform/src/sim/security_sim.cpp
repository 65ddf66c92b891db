// The security facility (tokens, SIDs, accounts) on the simulated machine.
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "platform/host_process_ids.hpp"
#include "platform/utf16.hpp"
#include "sim/facilities.hpp"
#include "sim/machine_impl.hpp"
#include "sim/process_rows.hpp"
#include "sim/sddl.hpp"
#include "sim/sid_format.hpp"
#include "sim/windows11.hpp"

namespace platform::sim {

namespace {

// kSecurityTables repeats this name as its facility, so the two have to stay equal.
constexpr std::string_view kSecurityFacility = "security";

constexpr std::string_view kSecuritySchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  sid TEXT PRIMARY KEY, name TEXT NOT NULL, domain TEXT NOT NULL, kind TEXT NOT NULL,
  profile_path TEXT);
)sql";

constexpr std::string_view kSecurityTableNames[] = {"accounts"};

// Runs one prepared statement once per account with fresh arguments. It is a plain INSERT, so
// seeding a table that already holds these SIDs violates the primary key. The kind texts matter:
// lookup_account_sid turns "user" and "alias" into their own SID types and takes anything else as
// a well-known group.
void seed_accounts(Db& db, const std::filesystem::path&) {
  auto add = db.query("INSERT INTO accounts(sid, name, domain, kind, profile_path) VALUES (?1, ?2, ?3, ?4, ?5)");
  add.args(windows11::kLocalSystemSid, "SYSTEM", "NT AUTHORITY", "well-known",
           "C:\\Windows\\system32\\config\\systemprofile")
      .run();
  add.args(windows11::kLocalServiceSid, "LOCAL SERVICE", "NT AUTHORITY", "well-known", Null{}).run();
  add.args(windows11::kNetworkServiceSid, "NETWORK SERVICE", "NT AUTHORITY", "well-known", Null{}).run();
  add.args("S-1-5-32-544", "Administrators", "BUILTIN", "alias", Null{}).run();
  add.args("S-1-5-32-545", "Users", "BUILTIN", "alias", Null{}).run();
  add.args(windows11::kStudentSid, windows11::kStudentName, windows11::kComputerName, "user",
           windows11::kStudentProfile)
      .run();
}

// TOKEN_USER: the SID pointer and the attributes, padded to pointer alignment.
constexpr std::size_t kTokenUserHeader = sizeof(void*) == 8 ? 16 : 8;

// Answers the token, SID and account calls from the machine's handle table and database. A token
// handle refers to a TokenObject holding a user SID, a session and an elevation flag;
// open_process_token creates it, duplicate_token_ex copies it and get_token_information reads it.
// SIDs cross this interface in binary form but are kept as text in tokens and tables, so the
// methods convert at the edges. Apart from is_well_known_sid, the public methods run their work
// through the machine's call wrapper under the facility name.
class SimSecurity final : public Security {
 public:
  explicit SimSecurity(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}

  // Builds the whole answer first, then stores its size before looking at the buffer, so a caller
  // can pass a null buffer to learn the size and call again. A bad handle or an unsupported class
  // leaves the size untouched.
  OsResult<void> get_token_information(Handle token, Dword info_class, std::byte* buffer, Dword length,
                                       Dword* return_length) override {
    auto& m = machine_->impl();
    return m.call<void>(kSecurityFacility, "GetTokenInformation", fmt_handle(token), std::to_string(info_class),
                        [&](Db&) -> OsResult<void> {
                          auto object = m.handles.get<TokenObject>(token.value);
                          if (!object) return os_fail(kErrorInvalidHandle);
                          if (!return_length) return os_fail(kErrorInvalidParameter);
                          std::vector<std::byte> data;
                          switch (info_class) {
                            case kTokenUser: {
                              auto sid = sid_from_text(object->user_sid);
                              if (!sid) return os_fail(kErrorInvalidSid);
                              // The resize zero-fills the header, which leaves the attributes at 0
                              // and the pointer to be set later. In a 64-bit build a SID with one
                              // sub-authority takes 12 bytes, so the answer is 16 + 12 = 28.
                              data.resize(kTokenUserHeader);
                              data.insert(data.end(), sid->begin(), sid->end());
                              break;
                            }
                            case kTokenSessionId: data = dword_bytes(object->session_id); break;
                            case kTokenElevation: data = dword_bytes(object->elevated ? 1 : 0); break;
                            default: return os_fail(kErrorInvalidParameter);
                          }
                          *return_length = static_cast<Dword>(data.size());
                          if (!buffer || length < data.size()) return os_fail(kErrorInsufficientBuffer);
                          std::memcpy(buffer, data.data(), data.size());
                          if (info_class == kTokenUser) {
                            // The pointer has to refer to the SID inside the caller's buffer, an
                            // address the local copy cannot know, so it is written after the copy.
                            // Using memcpy avoids assuming that the buffer is aligned for a
                            // pointer.
                            const std::byte* sid_in_buffer = buffer + kTokenUserHeader;
                            std::memcpy(buffer, &sid_in_buffer, sizeof sid_in_buffer);
                          }
                          return {};
                        });
  }

  // The invalid handle value doubles as the pseudo handle of the current process, so it is tested
  // before the object is required. For other handles the token is built from the process row as it
  // is now, not from the time the handle was opened. The requested access goes only into the
  // call's detail text.
  OsResult<Handle> open_process_token(Handle process, Dword access) override {
    auto& m = machine_->impl();
    // Looked up ahead of the call because the subject text needs the pid.
    auto object = m.handles.get<ProcessObject>(process.value);
    bool self = process == kInvalidHandle;
    std::string subject = self ? "current process" : object ? fmt::format("{}", object->pid) : "invalid handle";
    return m.call<Handle>(
        kSecurityFacility, "OpenProcessToken", subject, fmt::format("access 0x{:x}", access),
        [&](Db& db) -> OsResult<Handle> {
          if (self) return Handle{m.handles.add(own_token(db))};
          if (!object) return os_fail(kErrorInvalidHandle);
          // Either of the two query rights is enough.
          constexpr Dword kQueryRights = kProcessQueryInformation | kProcessQueryLimitedInformation;
          if ((object->access & kQueryRights) == 0) return os_fail(kErrorAccessDenied);
          auto row = live_process(db, object->pid);
          // A pid can be reused after a process ends. Comparing start times keeps an old handle
          // from yielding the token of a newer process with the same pid.
          if (!row || row->start_time != object->start_time) return os_fail(kErrorAccessDenied);
          // A protected process refuses even a handle that has query rights.
          if (row->protection > 0) return os_fail(kErrorAccessDenied);
          // A row without a user SID counts as LocalSystem.
          return Handle{m.handles.add(TokenObject{row->user_sid.value_or(std::string(windows11::kLocalSystemSid)),
                                                  row->session_id, row->elevated})};
        });
  }

  // The new handle gets the same user, session and elevation as the source. Access, level and type
  // appear in the detail text, and the type is also checked, but none of them is passed on to the
  // new token.
  OsResult<Handle> duplicate_token_ex(Handle token, Dword access, Dword impersonation_level,
                                      Dword token_type) override {
    auto& m = machine_->impl();
    return m.call<Handle>(kSecurityFacility, "DuplicateTokenEx", fmt_handle(token),
                          fmt::format("access 0x{:x} level {} type {}", access, impersonation_level, token_type),
                          [&](Db&) -> OsResult<Handle> {
                            auto object = m.handles.get<TokenObject>(token.value);
                            if (!object) return os_fail(kErrorInvalidHandle);
                            if (token_type != kTokenPrimary && token_type != kTokenImpersonation)
                              return os_fail(kErrorInvalidParameter);
                            return Handle{m.handles.add(*object)};
                          });
  }

  // The result is the SID in binary form, owned by the returned vector.
  OsResult<std::vector<std::byte>> convert_string_sid_to_sid(std::u16string_view text) override {
    using Out = std::vector<std::byte>;
    auto utf8 = from_utf16_lossy(text);
    return machine_->impl().call<Out>(kSecurityFacility, "ConvertStringSidToSidW", utf8, "", [&](Db&) -> OsResult<Out> {
      auto sid = sid_from_text(utf8);
      if (!sid) return os_fail(kErrorInvalidSid);
      return *sid;
    });
  }

  // Compares SIDs as text, so both sides need the same spelling that sid_to_text produces. A null
  // or unreadable SID, or a type other than these three, is simply false, with no error to tell
  // them apart.
  bool is_well_known_sid(const std::byte* sid, Dword well_known_type) override {
    auto text = sid ? sid_to_text(sid) : std::nullopt;
    if (!text) return false;
    switch (well_known_type) {
      case kWinLocalSystemSid: return *text == windows11::kLocalSystemSid;
      case kWinLocalServiceSid: return *text == windows11::kLocalServiceSid;
      case kWinNetworkServiceSid: return *text == windows11::kNetworkServiceSid;
      default: return false;
    }
  }

  // The lengths count characters and change meaning with the outcome. On input they are
  // capacities; when a buffer is too small they become the needed sizes including the terminator;
  // on success they exclude it. For SYSTEM in NT AUTHORITY a first call with null buffers gets 7
  // and 13, and the call that succeeds reports 6 and 12.
  OsResult<void> lookup_account_sid(const std::byte* sid, char16_t* name, Dword* name_length, char16_t* domain,
                                    Dword* domain_length, Dword* use) override {
    // Converted before the call because the text is also its subject. A null SID becomes no text
    // and is reported as an invalid SID.
    auto text = sid ? sid_to_text(sid) : std::nullopt;
    return machine_->impl().call<void>(
        kSecurityFacility, "LookupAccountSidW", text.value_or(""), "", [&](Db& db) -> OsResult<void> {
          if (!text) return os_fail(kErrorInvalidSid);
          if (!name_length || !domain_length || !use) return os_fail(kErrorInvalidParameter);
          auto q = db.query("SELECT name, domain, kind FROM accounts WHERE sid = ?1");
          if (!q.args(*text).step()) return os_fail(kErrorNoneMapped);
          auto account = to_utf16(q.text(0));
          auto account_domain = to_utf16(q.text(1));
          auto kind = q.text(2);
          // The comparison is strict to leave room for the terminator.
          bool fits = name && domain && *name_length > account.size() && *domain_length > account_domain.size();
          // If either buffer is too small, both sizes are reported and neither buffer is written,
          // so one retry is enough.
          if (!fits) {
            *name_length = static_cast<Dword>(account.size() + 1);
            *domain_length = static_cast<Dword>(account_domain.size() + 1);
            return os_fail(kErrorInsufficientBuffer);
          }
          std::copy(account.begin(), account.end(), name);
          name[account.size()] = u'\0';
          std::copy(account_domain.begin(), account_domain.end(), domain);
          domain[account_domain.size()] = u'\0';
          *name_length = static_cast<Dword>(account.size());
          *domain_length = static_cast<Dword>(account_domain.size());
          *use = kind == "user" ? kSidTypeUser : kind == "alias" ? kSidTypeAlias : kSidTypeWellKnownGroup;
          return {};
        });
  }

  // The result is the SDDL text as bytes, so code that receives the descriptor must not read it as
  // a binary structure.
  OsResult<std::vector<std::byte>> convert_string_security_descriptor(std::u16string_view sddl,
                                                                      Dword revision) override {
    using Out = std::vector<std::byte>;
    auto text = from_utf16_lossy(sddl);
    return machine_->impl().call<Out>(kSecurityFacility, "ConvertStringSecurityDescriptorToSecurityDescriptorW", text,
                                      "", [&](Db&) -> OsResult<Out> {
                                        // The revision is checked first, so a wrong one is
                                        // reported even when the text is malformed too.
                                        if (revision != kSddlRevision1) return os_fail(kErrorUnknownRevision);
                                        auto descriptor = security_descriptor_from_sddl_text(text);
                                        if (!descriptor) return os_fail(kErrorInvalidParameter);
                                        return *descriptor;
                                      });
  }

  // A null SID is an invalid parameter here, whereas lookup_account_sid reports it as an invalid
  // SID.
  OsResult<std::u16string> convert_sid_to_string_sid(const std::byte* sid) override {
    return machine_->impl().call<std::u16string>(kSecurityFacility, "ConvertSidToStringSidW", "", "",
                                                 [&](Db&) -> OsResult<std::u16string> {
                                                   if (!sid) return os_fail(kErrorInvalidParameter);
                                                   auto text = sid_to_text(sid);
                                                   if (!text) return os_fail(kErrorInvalidSid);
                                                   return to_utf16(*text);
                                                 });
  }

 private:
  static std::string fmt_handle(Handle h) { return "handle " + std::to_string(h.value); }

  // The token of this process: its row when the machine lists it, else the
  // account processes run as here (LocalSystem, elevated).
  static TokenObject own_token(Db& db) {
    if (auto row = live_process(db, own_process_id()))
      return TokenObject{row->user_sid.value_or(std::string(windows11::kLocalSystemSid)), row->session_id,
                         row->elevated};
    // The 0 is the session id and true the elevation flag.
    return TokenObject{std::string(windows11::kProcessAccountSid), 0, true};
  }
  // Copies the value in the machine's own byte order, as a caller reading a Dword from the buffer
  // expects.
  static std::vector<std::byte> dword_bytes(Dword v) {
    std::vector<std::byte> out(4);
    std::memcpy(out.data(), &v, 4);
    return out;
  }

  // Shared ownership keeps the machine alive for as long as this object uses it.
  std::shared_ptr<Machine> machine_;
};

}  // namespace

const FacilityTables kSecurityTables{
    .facility = "security",
    .create_sql = kSecuritySchema,
    .tables = kSecurityTableNames,
    .seed = seed_accounts,
};

std::shared_ptr<Security> make_sim_security(std::shared_ptr<Machine> machine) {
  return std::make_shared<SimSecurity>(std::move(machine));
}

}  // namespace platform::sim
