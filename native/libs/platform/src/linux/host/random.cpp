/*
 * Fills a buffer from the kernel's random source, repeating getrandom until every byte is written
 * or an error occurs.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace platform {

// An empty span succeeds without a system call. After an error the buffer may be partly filled.
HostResult<void> gen_random(std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::getrandom(buffer.data() + done, buffer.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace platform
