// Counts the allocations of the test program (every thread) while an
// AllocationCount lives. One at a time.
#pragma once

#include <cstddef>

namespace runtime_test {

class AllocationCount {
 public:
  AllocationCount();
  ~AllocationCount();
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;
  std::size_t taken() const;
};

}  // namespace runtime_test
