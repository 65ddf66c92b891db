#include <unistd.h>

#include "platform/scoped_handle.hpp"

namespace platform {

// close(2) releases the descriptor even when it reports EINTR, so it is never
// retried.
void FdTraits::close(int fd) noexcept { ::close(fd); }

}  // namespace platform
