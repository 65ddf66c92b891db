// WebKitGTK keeps objects that a web view's construction makes in reference
// cycles until the process ends. Under the leak check, what is allocated on
// this thread while one of these lives is not counted, so the check can name
// the rest of WebKit's memory by its own functions (scripts/sanitize/lsan.supp)
// and still see the leaks of the code that WebKit calls back.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace shell {

class UntrackedAllocations {
 public:
#if defined(__SANITIZE_ADDRESS__)
  UntrackedAllocations() { __lsan_disable(); }
  ~UntrackedAllocations() { __lsan_enable(); }
#else
  UntrackedAllocations() = default;
  ~UntrackedAllocations() = default;
#endif
  UntrackedAllocations(const UntrackedAllocations&) = delete;
  UntrackedAllocations& operator=(const UntrackedAllocations&) = delete;
};

}  // namespace shell
