// The package's general error: a message; causes are earlier contexts.
#pragma once

#include <string>

#include "base/report.hpp"

namespace network_manager {

struct Error {
  std::string message;
};
inline std::string display(const Error& e) { return e.message; }

template <class T>
using Result = base::Result<T, Error>;

}  // namespace network_manager
