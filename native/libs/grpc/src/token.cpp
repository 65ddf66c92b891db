/*
 * Keeps the current access token and adds it to outgoing calls. The token sits in a state behind a
 * shared_ptr with a reader-writer lock: reads share the lock and replace() takes it alone. The
 * interceptor reads its slot anew on each call, so a replaced token is used from the next call on
 * without building a new interceptor.
 */
#include "network_manager/token.hpp"

#include <algorithm>
#include <mutex>

#include "strict_json/writer.hpp"

namespace network_manager {
namespace {

// The gRPC library sends printable ASCII only (a tab or a byte above 0x7E
// would stop the process there), so the value is checked here.
bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c <= 0x7E;
  });
}

}  // namespace

// The bound is inclusive: a token that expires exactly at `now` has expired.
bool token_expired(const StoredToken& token, const UtcTime& now) { return token.expires_at <= now; }
bool token_expired(const StoredToken& token) { return token_expired(token, UtcTime::now()); }

std::string serialize_stored_token(const StoredToken& token) {
  std::string out = "{\"token\":";
  // The token may hold any characters and is escaped by the JSON writer; the time text consists of
  // digits, signs and letters that need no escaping.
  strict_json::append_string(out, token.token);
  out += ",\"expires_at\":\"";
  out += token.expires_at.rfc3339();
  out += "\"}";
  return out;
}

TokenSlot::TokenSlot(StoredToken token) : state_(std::make_shared<State>()) { state_->token = std::move(token); }

// Returns a copy made under the lock, so the caller can use it while another thread replaces the
// token.
StoredToken TokenSlot::read() const {
  std::shared_lock lock(state_->lock);
  return state_->token;
}

std::string TokenSlot::read_token_text() const {
  std::shared_lock lock(state_->lock);
  return state_->token.token;
}

void TokenSlot::replace(StoredToken token) {
  std::unique_lock lock(state_->lock);
  state_->token = std::move(token);
}

// Returns nullopt when the call may go ahead, or the status to fail it with. The value is checked
// before the metadata is touched, so a refused call leaves the entries unchanged.
std::optional<server_calls::Status> AuthInterceptor::intercept(server_calls::Metadata& metadata) const {
  std::string value = "Bearer " + slot_.read_token_text();
  if (!valid_header_value(value)) {
    return server_calls::Status(server_calls::Code::Unauthenticated, "access token is not a valid header value");
  }
  // Older entries go first, so running this twice on the same metadata still leaves one
  // authorization entry.
  std::erase_if(metadata, [](const auto& entry) { return entry.first == "authorization"; });
  metadata.emplace_back("authorization", std::move(value));
  return std::nullopt;
}

std::shared_ptr<const server_calls::RequestInterceptor> auth_interceptor(TokenSlot slot) {
  return std::make_shared<AuthInterceptor>(std::move(slot));
}

}  // namespace network_manager
