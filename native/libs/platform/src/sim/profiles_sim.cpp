// The user-profile facility on the simulated machine: a profile loads for a
// token whose user has an account with a profile folder.
#include <fmt/format.h>

#include "platform/utf16.hpp"
#include "sim/facilities.hpp"
#include "sim/machine_impl.hpp"

namespace platform::sim {

namespace {

// Both operations run as callbacks inside the machine's call. A loaded profile is just a
// ProfileObject in the handle table, holding the user's SID.
class SimProfiles final : public Profiles {
 public:
  explicit SimProfiles(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}

  OsResult<Handle> load_user_profile(Handle token, std::u16string_view user_name) override {
    auto& m = machine_->impl();
    auto name = from_utf16_lossy(user_name);
    return m.call<Handle>("profiles", "LoadUserProfileW", name, "", [&](Db& db) -> OsResult<Handle> {
      auto object = m.handles.get<TokenObject>(token.value);
      if (!object) return os_fail(kErrorInvalidHandle);
      // The account is found by the SID in the token, not by the name passed in.
      auto q = db.query("SELECT name, profile_path FROM accounts WHERE sid = ?1");
      // A missing account and an account with a null profile_path both end as file not found.
      if (!q.args(object->user_sid).step() || q.is_null(1)) return os_fail(kErrorFileNotFound);
      // An empty name skips this check; any other must equal the account name exactly.
      if (!name.empty() && q.text(0) != name) return os_fail(kErrorInvalidParameter);
      return Handle{m.handles.add(ProfileObject{object->user_sid})};
    });
  }

  OsResult<void> unload_user_profile(Handle token, Handle profile) override {
    auto& m = machine_->impl();
    return m.call<void>("profiles", "UnloadUserProfile", fmt::format("handle {}", profile.value), "",
                        [&](Db&) -> OsResult<void> {
                          // The token is checked before anything is removed, so a bad token leaves
                          // the profile handle open and it can still be unloaded later.
                          if (!m.handles.get<TokenObject>(token.value)) return os_fail(kErrorInvalidHandle);
                          if (!m.handles.remove<ProfileObject>(profile.value)) return os_fail(kErrorInvalidHandle);
                          return {};
                        });
  }

 private:
  std::shared_ptr<Machine> machine_;
};

}  // namespace

std::shared_ptr<Profiles> make_sim_profiles(std::shared_ptr<Machine> machine) {
  return std::make_shared<SimProfiles>(std::move(machine));
}

}  // namespace platform::sim
