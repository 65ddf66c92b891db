// The kernel handle facility (CloseHandle and friends).
#pragma once

#include "platform/os_error.hpp"
#include "platform/types.hpp"

namespace platform {

class Handles {
 public:
  virtual ~Handles() = default;

  // CloseHandle. ERROR_INVALID_HANDLE for a handle the process does not hold.
  virtual OsResult<void> close_handle(Handle handle) = 0;
};

}  // namespace platform
