// A thread of this process with a stack of a given size (CreateThread with
// dwStackSize, SetThreadDescription, WaitForSingleObject). A host facility.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "platform/host_error.hpp"

namespace platform {

// Runs `body` on a new thread named `name` with `stack_bytes` of stack and
// waits for it to end. Fails when the thread cannot be created (`body` has
// not run then).
HostResult<void> run_thread_with_stack(std::size_t stack_bytes, const std::string& name,
                                       const std::function<void()>& body);

}  // namespace platform
