/*
 * Opens TLS channels and replaces them after a connection fails. connect_channel checks the URI,
 * builds the credentials and arguments, waits until the first connection stands and hands it to a
 * ChannelCore together with the function that made it. Calls then ask link_for_call for a link,
 * which opens a new channel with that function when the current one is in failure. The waits run
 * as steps on the CallEngine queue and resume the awaiting coroutine through a oneshot channel; a
 * mutex guards the current link.
 */
#include <atomic>
#include <chrono>

#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "call_engine.hpp"
#include "channel_core.hpp"
#include "network_manager/settings.hpp"
#include "platform/tls_roots.hpp"
#include "runtime/oneshot.hpp"
#include "server_calls/connect_channel.hpp"
#include "server_calls/raw_call.hpp"
#include "uri.hpp"

namespace server_calls {
namespace {

// The cause behind a channel error.
struct Cause {
  std::string message;
};
std::string display(const Cause& c) { return c.message; }

ChannelError failure(std::string message) { return ChannelError{std::move(message)}; }

base::Report<ChannelError> caused(std::string cause, std::string message) {
  return base::Report<Cause>(Cause{std::move(cause)}).change_context(failure(std::move(message)));
}

// A bracketed host is an IPv6 address, tested here just for its brackets and some content: "[::1]"
// passes, "[]" does not. Other names may have up to 253 characters, the limit for a DNS name. The
// unsigned char keeps std::isalnum defined for bytes above 127.
bool valid_server_name(std::string_view host) {
  if (host.starts_with('[')) return host.ends_with(']') && host.size() > 2;
  if (host.empty() || host.size() > 253) return false;
  for (unsigned char c : host)
    if (!std::isalnum(c) && c != '-' && c != '.') return false;
  return true;
}

std::atomic<int> g_initial_reconnect_backoff_ms{0};

grpc::ChannelArguments channel_arguments() {
  grpc::ChannelArguments args;
  // A connection quiet for 60 s is pinged and closed when no answer comes within 20 s, so a dead
  // one is noticed after about 80 s. The next two settings let these pings go on with no call open
  // and without a limit on pings between data.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 60'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 1);
  // The subchannel's connect time-out.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 10'000);
  // Initial and maximum wait get the same value, so the wait does not grow from one attempt to the
  // next.
  if (const int backoff = g_initial_reconnect_backoff_ms.load(); backoff > 0) {
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, backoff);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, backoff);
  }
  // One connection per channel, not shared with other channels.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // A reply message over the call layer's limit is refused by the library
  // from its length, before it is buffered; the call layer gives the status.
  args.SetInt(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, static_cast<int>(kMaxResponseMessage));
  // No compression either way.
  args.SetInt(GRPC_ARG_MAX_SEND_MESSAGE_LENGTH, -1);
  // The value is a bit set: bit 0 is GRPC_COMPRESS_NONE, so 1 leaves that as the sole algorithm.
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1);
  return args;
}

// One wait for the channel's state to change, on the calls' completion
// queue: no thread is held while the connection is made.
class StateWait final : public detail::CallEngine::Step {
 public:
  explicit StateWait(runtime::oneshot::Sender<bool> done) : done_(std::move(done)) {}
  void proceed(bool changed) override {
    (void)done_.send(changed);
    // The queue returns this tag once, so the step frees itself here, or in fail() when the send
    // threw.
    delete this;
  }
  void fail(std::exception_ptr) noexcept override { delete this; }

 private:
  runtime::oneshot::Sender<bool> done_;
};

// False when the deadline passed first.
asio::awaitable<bool> state_changed(grpc::Channel& channel, grpc_connectivity_state last,
                                    std::chrono::system_clock::time_point deadline) {
  auto ends = runtime::oneshot::channel<bool>();
  auto receiver = std::move(ends.second);
  auto* wait = new StateWait(std::move(ends.first));
  // From here the engine's thread may complete and delete the step at once, so `wait` must not be
  // touched again.
  channel.NotifyOnStateChange(last, deadline, &detail::CallEngine::instance().queue(), wait);
  auto changed = co_await receiver.recv();
  co_return changed&&* changed;
}

// Until the channel is ready; fails at once when a connection attempt fails.
asio::awaitable<std::expected<void, std::string>> wait_until_connected(std::shared_ptr<grpc::Channel> channel,
                                                                       std::chrono::seconds limit) {
  // One deadline covers all the state changes together, so a channel that passes through several
  // states gets no extra time.
  const auto deadline = std::chrono::system_clock::now() + limit;
  // The argument true makes an idle channel start connecting; the loop repeats it in case the
  // channel falls idle again.
  auto state = channel->GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) co_return std::unexpected("connection attempt failed");
    if (state == GRPC_CHANNEL_SHUTDOWN) co_return std::unexpected("channel shut down");
    // `state` is the last one seen: if the channel has moved on since GetState, the wait completes
    // at once and no change is missed.
    if (!co_await state_changed(*channel, state, deadline)) co_return std::unexpected("connection timed out");
    state = channel->GetState(true);
  }
  co_return std::expected<void, std::string>();
}

}  // namespace

Channel Channel::with_interceptor(std::shared_ptr<const RequestInterceptor> interceptor) const {
  Channel copy = *this;
  copy.interceptor_ = std::move(interceptor);
  return copy;
}

const std::string& Channel::target() const { return core_->target; }

std::shared_ptr<ChannelLink> ChannelCore::link_for_call() {
  std::lock_guard lock(mutex_);
  // The argument false only looks, without starting a connection. A failed channel waits out its
  // back-off before it tries again; a new one has none to wait for and connects with its first
  // call. The lock is held over test and replacement, so calls arriving together do not each open
  // a channel.
  if (link_->channel->GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE) {
    // Calls in flight keep the old link until they end.
    auto fresh = std::make_shared<ChannelLink>();
    fresh->channel = open();
    fresh->stub = std::make_unique<grpc::GenericStub>(fresh->channel);
    link_ = std::move(fresh);
  }
  return link_;
}

void ChannelCore::set_link(std::shared_ptr<grpc::Channel> channel) {
  auto link = std::make_shared<ChannelLink>();
  link->stub = std::make_unique<grpc::GenericStub>(channel);
  link->channel = std::move(channel);
  std::lock_guard lock(mutex_);
  link_ = std::move(link);
}

void set_initial_reconnect_backoff_for_tests(std::chrono::milliseconds backoff) {
  g_initial_reconnect_backoff_ms = static_cast<int>(backoff.count());
}

asio::awaitable<ChannelResult> connect_channel(std::string uri) {
  // The library stays initialised until the process ends: a shutdown while
  // the callback threads of finished calls still wind down aborts at exit.
  static const bool library_kept = [] {
    grpc_init();
    return true;
  }();
  (void)library_kept;
  auto parsed = detail::parse_uri(uri);
  if (!parsed) co_return std::unexpected(caused(parsed.error(), fmt::format("Invalid URI: {}", uri)));
  if (!parsed->host) co_return std::unexpected(base::Report(failure(fmt::format("URI missing host: {}", uri))));
  const std::string scheme = parsed->scheme.value_or("https");
  if (scheme != "https" && scheme != "grpcs") {
    co_return std::unexpected(base::Report(failure(fmt::format("Expected https/grpcs URI, got `{}`", scheme))));
  }
  // The endpoint parses the text again.
  auto endpoint = detail::parse_uri(uri);
  if (!endpoint)
    co_return std::unexpected(caused(endpoint.error(), fmt::format("Failed to create endpoint from URI: {}", uri)));
  const auto& endpoint_host = endpoint->host;
  if (!endpoint_host)
    co_return std::unexpected(caused("missing host", fmt::format("Failed to create endpoint from URI: {}", uri)));
  const std::string host = *endpoint_host;
  const std::string target = fmt::format("{}:{}", host, endpoint->port.value_or(443));

  const std::string platform_roots = platform::trusted_tls_roots_pem();
  if (platform_roots.empty()) {
    co_return std::unexpected(caused("no root certificates in the platform store", "Failed to configure TLS"));
  }
  if (!valid_server_name(host)) {
    co_return std::unexpected(caused("invalid server name", "Failed to configure TLS"));
  }
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = platform_roots + std::string(builtin_root_pem());
  auto args = channel_arguments();
  // The target keeps the brackets to set the address apart from the port, but the certificate is
  // checked against the bare address: "[::1]" gives "::1".
  if (host.starts_with('[')) args.SetSslTargetNameOverride(host.substr(1, host.size() - 2));
  // Captured by value, as ChannelCore may call this long after this coroutine's locals are gone.
  auto open = [target, credentials = grpc::SslCredentials(tls), args] {
    return grpc::CreateCustomChannel(target, credentials, args);
  };
  auto channel = open();

  auto connected = co_await wait_until_connected(channel, network_manager::settings::kChannelConnectLimit);
  if (!connected) co_return std::unexpected(caused(connected.error(), "Failed to connect to channel"));

  auto core = std::make_shared<ChannelCore>();
  core->target = target;
  core->open = std::move(open);
  // The channel connected above becomes the first link, so the first call can use its connection.
  core->set_link(std::move(channel));
  co_return Channel(std::move(core));
}

}  // namespace server_calls
