// libFuzzer entry: any bytes as one exam document. The read must end with a
// converted text or an error text, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string>

#include "halvarin_models/hve.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvarin_models::hve;
  std::vector<NamedDocument> docs;
  docs.push_back({"fuzz.hve", std::string(reinterpret_cast<const char*>(data), size)});
  auto result = read_hve_document(std::move(docs));
  if (result) {
    // A converted document is compact JSON: it starts with its object.
    if (result->size() != 1 || !(*result)[0].content.starts_with("{\"examDetails\":")) __builtin_trap();
  } else if (result.error().text().empty()) {
    __builtin_trap();
  }
  return 0;
}
