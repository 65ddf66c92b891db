/*
 * Rethrows a captured exception to find its type, then returns its text, or a fixed one for
 * unknown types.
 */
#include "handler/fault.hpp"

namespace lockdown_core::detail {

std::string fault_payload(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text;
  } catch (...) {
  }
  return "unknown panic payload";
}

}  // namespace lockdown_core::detail
