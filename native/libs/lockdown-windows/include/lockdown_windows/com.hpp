// COM initialisation of the calling thread.
#pragma once

#include <stdexcept>
#include <string>

namespace lockdown_windows::com {

// Thrown by init_com when COM cannot be initialised: the calling thread's
// work is abandoned. Thread bodies and COM worker tasks catch it at their top
// and end (a worker task reports ComInitializationFailed with its text).
class ComAbandoned : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Joins the calling thread to an apartment (multithreaded or single-threaded,
// OLE1 DDE off) and configures the process's COM security. True when this call
// configured the security, false when it was configured before.
bool init_com(bool multithreaded);

}  // namespace lockdown_windows::com
