// The user-profile facility (userenv).
#pragma once

#include <string>

#include "platform/os_error.hpp"
#include "platform/types.hpp"

namespace platform {

class Profiles {
 public:
  virtual ~Profiles() = default;

  // LoadUserProfileW with a PROFILEINFOW naming the user (flags 0): the
  // profile's registry handle (hProfile).
  virtual OsResult<Handle> load_user_profile(Handle token, std::u16string_view user_name) = 0;
  // UnloadUserProfile.
  virtual OsResult<void> unload_user_profile(Handle token, Handle profile) = 0;
};

}  // namespace platform
