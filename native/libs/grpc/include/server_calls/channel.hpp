// Connected gRPC channels over HTTP/2 and TLS to the exam servers.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/report.hpp"
#include "server_calls/status.hpp"

namespace server_calls {

// Runs on every request of a client before it is sent and may add metadata.
// A status fails that one request without sending it.
class RequestInterceptor {
 public:
  virtual ~RequestInterceptor() = default;
  virtual std::optional<Status> intercept(Metadata& request_metadata) const = 0;
};

struct ChannelCore;  // the library's channel; private

// A handle to one server; copies share one HTTP/2 connection.
class Channel {
 public:
  explicit Channel(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {}

  // A copy whose requests pass through `interceptor`.
  Channel with_interceptor(std::shared_ptr<const RequestInterceptor> interceptor) const;
  const RequestInterceptor* interceptor() const { return interceptor_.get(); }
  const std::shared_ptr<ChannelCore>& core() const { return core_; }
  // "host:port" that the channel connects to.
  const std::string& target() const;

 private:
  std::shared_ptr<ChannelCore> core_;
  std::shared_ptr<const RequestInterceptor> interceptor_;
};

// An error of the channel step: its message; causes are attached contexts.
struct ChannelError {
  std::string message;
};
inline std::string display(const ChannelError& e) { return e.message; }

using ChannelResult = base::Result<Channel, ChannelError>;

// Channels made from now on wait this long between connection attempts
// from the first failed one on, as a channel does after an outage of
// minutes; 0: the library's default.
void set_initial_reconnect_backoff_for_tests(std::chrono::milliseconds backoff);

// The built-in root certificate (ISRG Root X1) as PEM text with CR LF lines.
std::string_view builtin_root_pem();

}  // namespace server_calls
