// The most bytes that operator new held at one time while a PeakBytes
// lived, above what was held when it began. The program's operator new is
// replaced for it (peak_bytes.cpp), so it lives in a test binary of its own.
#pragma once

#include <cstddef>

namespace plugin_io_test {

class PeakBytes {
 public:
  PeakBytes();
  ~PeakBytes();
  PeakBytes(const PeakBytes&) = delete;
  PeakBytes& operator=(const PeakBytes&) = delete;
  std::size_t peak() const;
};

}  // namespace plugin_io_test
