// libFuzzer entry: the first byte picks a message, the rest is decoded as
// its binary form. A decode ends with a message or an error text; a decoded
// message encodes to bytes that decode to the same encoding again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol_client/assignment_answer.hpp"
#include "protocol_client/assignment_service.hpp"
#include "protocol_client/event_service.hpp"
#include "protocol_client/forms.hpp"
#include "protocol_client/intserver_service.hpp"
#include "protocol_client/lockdown_service.hpp"

namespace {

template <class T>
void check(std::string_view bytes) {
  auto decoded = protocol::decode<T>(bytes);
  if (!decoded) {
    if (!decoded.error().text().starts_with("failed to decode Protobuf message: ")) __builtin_trap();
    return;
  }
  std::string once = protocol::encode_to_string(*decoded);
  if (once.size() > bytes.size() + std::size_t{16} * 1024) __builtin_trap();  // no growth from nothing
  auto again = protocol::decode<T>(once);
  if (!again || protocol::encode_to_string(*again) != once) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  namespace aa = protocol::assignment::answer::v1;
  namespace as = protocol::assignment::service::v1;
  switch (data[0] % 8) {
    case 0: check<as::RefreshTokenResponse>(bytes); break;
    case 1: check<as::CheckDeprecationResponse>(bytes); break;
    case 2: check<aa::SaveTextualAnswerRequest>(bytes); break;
    case 3: check<protocol::event::service::v1::StreamClientLogRequest>(bytes); break;
    case 4: check<protocol::intserver::service::v1::PingResponse>(bytes); break;
    case 5: check<as::SaveTextualAnswerResponse>(bytes); break;
    case 6: check<as::CheckDeprecationRequest>(bytes); break;
    default: check<protocol::lockdown::service::v1::GetLockdownConfigResponse>(bytes); break;
  }
  return 0;
}
