// The security facility (tokens, SIDs, accounts) on the simulated machine.
#include <cstring>

#include "platform/utf16.hpp"
#include "sim/facilities.hpp"
#include "sim/machine_impl.hpp"
#include "sim/sid_format.hpp"
#include "sim/windows11.hpp"

namespace platform::sim {

namespace {

constexpr std::string_view kFacility = "security";

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  sid TEXT PRIMARY KEY, name TEXT NOT NULL, domain TEXT NOT NULL, kind TEXT NOT NULL,
  profile_path TEXT);
)sql";

constexpr std::string_view kTables[] = {"accounts"};

void seed_accounts(Db& db) {
  auto add = db.query(
      "INSERT INTO accounts(sid, name, domain, kind, profile_path) VALUES (?1, ?2, ?3, ?4, ?5)");
  add.args(windows11::kLocalSystemSid, "SYSTEM", "NT AUTHORITY", "well-known",
           "C:\\Windows\\system32\\config\\systemprofile")
      .run();
  add.args(windows11::kLocalServiceSid, "LOCAL SERVICE", "NT AUTHORITY", "well-known", Null{}).run();
  add.args(windows11::kNetworkServiceSid, "NETWORK SERVICE", "NT AUTHORITY", "well-known", Null{})
      .run();
  add.args("S-1-5-32-544", "Administrators", "BUILTIN", "alias", Null{}).run();
  add.args("S-1-5-32-545", "Users", "BUILTIN", "alias", Null{}).run();
  add.args(windows11::kStudentSid, windows11::kStudentName, windows11::kComputerName, "user",
           windows11::kStudentProfile)
      .run();
}

// TOKEN_USER: the SID pointer and the attributes, padded to pointer alignment.
constexpr std::size_t kTokenUserHeader = sizeof(void*) == 8 ? 16 : 8;

class SimSecurity final : public Security {
 public:
  explicit SimSecurity(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}

  OsResult<void> get_token_information(Handle token, Dword info_class, std::byte* buffer,
                                       Dword length, Dword* return_length) override {
    auto& m = machine_->impl();
    return m.call<void>(kFacility, "GetTokenInformation", fmt_handle(token),
                        std::to_string(info_class), [&](Db&) -> OsResult<void> {
      auto object = m.handles.get<TokenObject>(token.value);
      if (!object) return os_fail(kErrorInvalidHandle);
      if (!return_length) return os_fail(kErrorInvalidParameter);
      std::vector<std::byte> data;
      switch (info_class) {
        case kTokenUser: {
          auto sid = sid_from_text(object->user_sid);
          if (!sid) return os_fail(kErrorInvalidSid);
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
        const std::byte* sid_in_buffer = buffer + kTokenUserHeader;
        std::memcpy(buffer, &sid_in_buffer, sizeof sid_in_buffer);
      }
      return {};
    });
  }

  OsResult<std::u16string> convert_sid_to_string_sid(const std::byte* sid) override {
    return machine_->impl().call<std::u16string>(
        kFacility, "ConvertSidToStringSidW", "", "", [&](Db&) -> OsResult<std::u16string> {
          if (!sid) return os_fail(kErrorInvalidParameter);
          auto text = sid_to_text(sid);
          if (!text) return os_fail(kErrorInvalidSid);
          return to_utf16(*text);
        });
  }

 private:
  static std::string fmt_handle(Handle h) { return "handle " + std::to_string(h.value); }
  static std::vector<std::byte> dword_bytes(Dword v) {
    std::vector<std::byte> out(4);
    std::memcpy(out.data(), &v, 4);
    return out;
  }

  std::shared_ptr<Machine> machine_;
};

}  // namespace

const FacilityTables kSecurityTables{
    .facility = "security",
    .create_sql = kSchema,
    .tables = kTables,
    .seed = seed_accounts,
};

std::shared_ptr<Security> make_sim_security(std::shared_ptr<Machine> machine) {
  return std::make_shared<SimSecurity>(std::move(machine));
}

}  // namespace platform::sim
