#include "base/check.hpp"

#include <cstdio>
#include <cstdlib>

namespace base {

void invariant_failed(const char* condition, const char* message, std::source_location where) {
  std::fprintf(stderr, "invariant failed: %s (%s) at %s:%u\n", message, condition, where.file_name(),
               static_cast<unsigned>(where.line()));
  std::fflush(stderr);
  std::abort();
}

}  // namespace base
