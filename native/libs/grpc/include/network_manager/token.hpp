// Access tokens: the stored record, the shared slot, the expiry rule and the
// bearer interceptor.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "network_manager/utc_time.hpp"
#include "server_calls/channel.hpp"

namespace network_manager {

struct StoredToken {
  std::string token;
  UtcTime expires_at;
  bool operator==(const StoredToken&) const = default;
};

// True when `expires_at` is at or before now; no margin.
bool token_expired(const StoredToken& token);
bool token_expired(const StoredToken& token, const UtcTime& now);

// {"token":"...","expires_at":"2031-05-06T07:08:09Z"}
std::string serialize_stored_token(const StoredToken& token);

// One token record shared by its holders; never empty.
class TokenSlot {
 public:
  explicit TokenSlot(StoredToken token);

  StoredToken read() const;
  std::string read_token_text() const;
  void replace(StoredToken token);

 private:
  struct State {
    mutable std::shared_mutex lock;
    StoredToken token;
  };
  std::shared_ptr<State> state_;
};

// Adds "authorization: Bearer <token>" to every request, replacing any
// earlier value under that key. A token that cannot form a header value the
// gRPC library sends (printable ASCII) fails that one request with
// Unauthenticated, nothing sent.
class AuthInterceptor final : public server_calls::RequestInterceptor {
 public:
  explicit AuthInterceptor(TokenSlot slot) : slot_(std::move(slot)) {}
  std::optional<server_calls::Status> intercept(server_calls::Metadata& metadata) const override;
  const TokenSlot& slot() const { return slot_; }

 private:
  TokenSlot slot_;
};

std::shared_ptr<const server_calls::RequestInterceptor> auth_interceptor(TokenSlot slot);

}  // namespace network_manager
