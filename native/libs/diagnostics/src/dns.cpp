/*
 * Resolves host names for the diagnosis through a c-ares channel of its own. A lookup tries the
 * cache, the hosts file's IPv4 entries, an A query, the hosts file's IPv6 entries and an AAAA
 * query, in that order, and caches only what a query found. A query is driven on the calling
 * thread, which waits on the channel's sockets through Asio until the answer, the deadline or the
 * give-up flag. One mutex, held for the whole lookup, guards both the channel and the cache.
 */
#include "dns.hpp"

#include <ares.h>
#include <ares_nameser.h>
#include <idn2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

namespace diagnostics::detail {
namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // The casts are needed because std::tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A literal IPv4 or IPv6 address (no scope).
std::optional<asio::ip::address> parse_address(const std::string& text) {
  std::error_code ec;
  const auto v4 = asio::ip::make_address_v4(text, ec);
  if (!ec) return asio::ip::address(v4);
  // make_address_v6 would accept a scope, as in fe80::1%eth0, so such text is refused first.
  if (text.find('%') != std::string::npos) return std::nullopt;
  const auto v6 = asio::ip::make_address_v6(text, ec);
  if (!ec) return asio::ip::address(v6);
  return std::nullopt;
}

// The channel's sockets that became ready within `ms`, through Asio waits on
// a context of the run's own; the sockets stay the channel's.
struct SocketReady {
  ares_socket_t socket;
  // In `wanted` the flags say what to wait for; in the returned list they say what has happened.
  bool readable = false;
  bool writable = false;
};
std::vector<SocketReady> wait_for_sockets(asio::io_context& io, const std::vector<SocketReady>& wanted, int ms) {
  std::vector<SocketReady> ready;
  std::vector<std::unique_ptr<asio::ip::udp::socket>> watched;
  for (const auto& w : wanted) {
    // Added before the assignment can fail, so the result keeps one entry for each wanted socket,
    // with both flags false if it could not be watched.
    ready.push_back({w.socket});
    auto socket = std::make_unique<asio::ip::udp::socket>(io);
    std::error_code ec;
    // The protocol does not matter to a wait.
    socket->assign(asio::ip::udp::v4(), w.socket, ec);
    if (ec) continue;
    // The handlers keep an index, since a later push_back may move the elements.
    const std::size_t k = ready.size() - 1;
    if (w.readable)
      socket->async_wait(asio::socket_base::wait_read, [&ready, k](std::error_code e) { ready[k].readable = !e; });
    if (w.writable)
      socket->async_wait(asio::socket_base::wait_write, [&ready, k](std::error_code e) { ready[k].writable = !e; });
    watched.push_back(std::move(socket));
  }
  io.restart();
  // The first handler ends the wait; poll then picks up the others that are ready at the same
  // moment.
  if (io.run_one_for(std::chrono::milliseconds(ms)) > 0) io.poll();
  // The handlers refer to the local `ready`, so the waits still open are cancelled and their
  // handlers run before the return. A cancelled wait reports an error and leaves its flag false.
  for (auto& socket : watched) {
    std::error_code ec;
    socket->cancel(ec);
  }
  io.restart();
  io.poll();
  // Releasing hands the descriptor back; an Asio socket destroyed while it owns one would close it
  // under the channel.
  for (auto& socket : watched) {
    std::error_code ec;
    (void)socket->release(ec);
  }
  return ready;
}

void init_library_once() {
  // The initialiser of a local static runs once, even when several threads arrive together.
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  (void)status;
}

// Lives on the stack of query() while c-ares holds a pointer to it, so the query must be over
// before that frame goes.
struct QueryState {
  bool done = false;
  int status = ARES_ENOTFOUND;
  std::vector<unsigned char> answer;
};

void on_answer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* state = static_cast<QueryState*>(arg);
  state->done = true;
  state->status = status;
  // The buffer belongs to c-ares and is valid only during the callback, hence the copy.
  if (status == ARES_SUCCESS && abuf && alen > 0) state->answer.assign(abuf, abuf + alen);
}

Addresses parse_answer(const QueryState& state, int type, int& min_ttl) {
  Addresses out;
  if (state.status != ARES_SUCCESS) return out;
  const auto* buf = state.answer.data();
  const int len = static_cast<int>(state.answer.size());
  constexpr int kMax = 64;
  // Goes in as the room in the array and comes back as the number of entries filled, so at most 64
  // addresses are taken.
  int n = kMax;
  if (type == ns_t_a) {
    std::array<ares_addrttl, kMax> ttls{};
    if (ares_parse_a_reply(buf, len, nullptr, ttls.data(), &n) != ARES_SUCCESS) return out;
    for (int i = 0; i < n; ++i) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &ttls[i].ipaddr, b.size());
      out.emplace_back(asio::ip::address_v4(b));
      // The TTL is only ever lowered: starting from INT_MAX, records with 300 and 60 seconds leave
      // 60.
      min_ttl = std::min(min_ttl, ttls[i].ttl);
    }
  } else {
    std::array<ares_addr6ttl, kMax> ttls{};
    if (ares_parse_aaaa_reply(buf, len, nullptr, ttls.data(), &n) != ARES_SUCCESS) return out;
    for (int i = 0; i < n; ++i) {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &ttls[i].ip6addr, b.size());
      out.emplace_back(asio::ip::address_v6(b));
      min_ttl = std::min(min_ttl, ttls[i].ttl);
    }
  }
  return out;
}

std::optional<std::string> idna_to_ascii(const std::string& input, int flags) {
  char* output = nullptr;
  const int rc = idn2_to_ascii_8z(input.c_str(), &output, flags);
  std::optional<std::string> name;
  if (rc == IDN2_OK && output != nullptr) name = output;
  idn2_free(output);
  return name;
}

// Letters, digits and hyphens in labels of 1 to 63 characters that neither
// start nor end with a hyphen; a final dot is allowed.
bool is_std3_name(std::string_view name) {
  // The final dot does not count towards the 253 characters; a name that is just a dot becomes
  // empty and is refused.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  while (true) {
    const auto dot = name.find('.');
    const auto label = name.substr(0, dot);
    // An empty label comes from two dots in a row, as in a..b, or from a leading dot.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

}  // namespace

std::optional<std::string> to_dns_name(std::string_view host) {
  // The conversion takes a C string, so a name with a NUL inside would be cut there and pass as a
  // different one.
  if (host.empty() || host.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string input(host);
  // libidn2 drops characters that the STD3 rules disallow instead of
  // refusing them: a name whose conversion differs with and without the
  // rules held such a character.
  auto with_std3 = idna_to_ascii(input, IDN2_NONTRANSITIONAL | IDN2_USE_STD3_ASCII_RULES);
  const auto without_std3 = idna_to_ascii(input, IDN2_NONTRANSITIONAL);
  // For example, a_b gives ab with the rules and a_b without them, so it is refused.
  if (!with_std3 || with_std3 != without_std3 || !is_std3_name(*with_std3)) return std::nullopt;
  return with_std3;
}

bool is_ip_literal(std::string_view host) {
  if (host.find('\0') != std::string_view::npos) return false;
  return parse_address(std::string(host)).has_value();
}

// Collects the addresses of every line that lists the name, in file order and split by family. A
// file that cannot be opened gives no entries, and lines without a literal address are skipped.
HostsEntries read_hosts_file(const std::string& path, std::string_view name) {
  HostsEntries entries;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string address_text, alias;
    if (!(words >> address_text)) continue;
    const auto address = parse_address(address_text);
    if (!address) continue;
    while (words >> alias) {
      if (!equal_ignoring_case(alias, name)) continue;
      (address->is_v4() ? entries.v4 : entries.v6).push_back(*address);
      // One match is enough: a line that repeats the name still adds its address once.
      break;
    }
  }
  return entries;
}

// The c-ares channel of one resolver: the configured servers over UDP and
// TCP, no search domains, none of the machine's configuration.
struct DnsResolver::Channel {
  ares_channel channel = nullptr;
  ~Channel() {
    if (channel) ares_destroy(channel);
  }

  static std::unique_ptr<Channel> create(const DiagnosticsSettings& settings) {
    init_library_once();
    auto made = std::make_unique<Channel>();
    ares_options options{};
    options.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
    options.timeout = static_cast<int>(settings.dns_query_timeout.count());
    options.tries = std::max(1, settings.dns_attempts);
    options.ndots = 1;
    options.domains = nullptr;
    options.ndomains = 0;
    // "b" makes c-ares use DNS alone; the hosts file is handled in lookup(), which can so place
    // its IPv4 and IPv6 entries around the A query.
    char lookups[] = "b";
    options.lookups = lookups;
    char no_config[] = "/dev/null";
    options.resolvconf_path = no_config;
    // c-ares heeds only the options whose bit is in the mask, so a new field above needs its bit
    // here.
    const int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS | ARES_OPT_DOMAINS |
                     ARES_OPT_LOOKUPS | ARES_OPT_RESOLVCONF;
    if (ares_init_options(&made->channel, &options, mask) != ARES_SUCCESS) return nullptr;

    std::vector<ares_addr_port_node> servers;
    for (const auto& text : settings.name_servers) {
      const auto address = parse_address(text);
      if (!address) continue;
      ares_addr_port_node node{};
      node.family = address->is_v4() ? AF_INET : AF_INET6;
      if (address->is_v4()) {
        const auto b = address->to_v4().to_bytes();
        std::memcpy(&node.addr.addr4, b.data(), b.size());
      } else {
        const auto b = address->to_v6().to_bytes();
        std::memcpy(&node.addr.addr6, b.data(), b.size());
      }
      node.udp_port = settings.name_server_port;
      node.tcp_port = settings.name_server_port;
      servers.push_back(node);
    }
    // Without a usable address there is no channel, rather than one that falls back to a default
    // server.
    if (servers.empty()) return nullptr;
    // Linked only once the vector is complete, since a growing vector would move the nodes and
    // leave `next` dangling. The last node keeps its null.
    for (std::size_t i = 0; i + 1 < servers.size(); ++i) servers[i].next = &servers[i + 1];
    if (ares_set_servers_ports(made->channel, servers.data()) != ARES_SUCCESS) return nullptr;
    return made;
  }

  // Drives the channel until the query is answered, `deadline` passes or
  // `give_up` is set; a query still open then is cancelled.
  void run(QueryState& state, std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& give_up) {
    asio::io_context io;
    // `done` may be set before the first round, as ares_query can call back at once when it fails.
    while (!state.done) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline || give_up.load()) {
        // Cancelling calls on_answer before it returns, so c-ares no longer points to `state` when
        // the caller's frame goes.
        ares_cancel(channel);
        break;
      }
      std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> socks{};
      const int bits = ares_getsock(channel, socks.data(), ARES_GETSOCK_MAXNUM);
      std::vector<SocketReady> wanted;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        const bool readable = ARES_GETSOCK_READABLE(bits, i);
        const bool writable = ARES_GETSOCK_WRITABLE(bits, i);
        if (readable || writable) wanted.push_back({socks[i], readable, writable});
      }
      // Short waits, so that a run that gives up is seen soon.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      // With 5000 ms left this is 100 ms, or 100000 microseconds, which stays below the one second
      // that the second field may hold.
      timeval max_wait{0, static_cast<suseconds_t>(std::min<long long>(left.count(), 100) * 1000)};
      timeval wait{};
      // Gives the shorter of max_wait and the time to the channel's next retry.
      const timeval* next = ares_timeout(channel, &max_wait, &wait);
      const int ms = static_cast<int>(next->tv_sec * 1000 + next->tv_usec / 1000);
      // At least 1 ms, so that a remainder rounded down to zero does not make the loop spin.
      for (const auto& fd : wait_for_sockets(io, wanted, std::max(ms, 1))) {
        if (fd.readable || fd.writable)
          ares_process_fd(channel, fd.readable ? fd.socket : ARES_SOCKET_BAD,
                          fd.writable ? fd.socket : ARES_SOCKET_BAD);
      }
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
    }
  }
};

DnsResolver::DnsResolver(DiagnosticsSettings settings) : settings_(std::move(settings)) {}
DnsResolver::~DnsResolver() = default;

// The longest a lookup may spend on its two queries, A and then AAAA: with 5000 ms and 2 attempts,
// 2 * 5000 * 2 = 20000 ms. Waiting for another lookup's lock is not counted.
std::chrono::milliseconds DnsResolver::lookup_limit() const {
  return 2 * settings_.dns_query_timeout * std::max(1, settings_.dns_attempts);
}

Addresses DnsResolver::lookup(const std::string& name, const std::atomic<bool>& give_up) {
  std::lock_guard lock(mutex_);
  if (auto hit = cached(name)) return *hit;
  // Read again on each cache miss; its entries are returned without being cached.
  const auto from_hosts = read_hosts_file(settings_.hosts_file, name);
  if (!from_hosts.v4.empty()) return from_hosts.v4;
  // The channel is made on first need and tried only once. After a failure, lookups go on with the
  // hosts file alone.
  if (!channel_ && !channel_failed_) {
    channel_ = Channel::create(settings_);
    channel_failed_ = channel_ == nullptr;
  }
  int ttl = INT_MAX;
  Addresses found;
  if (channel_) found = query(name, ns_t_a, give_up, ttl);
  if (found.empty() && !from_hosts.v6.empty()) return from_hosts.v6;
  if (found.empty() && channel_) found = query(name, ns_t_aaaa, give_up, ttl);
  // An empty result is not kept, so the next lookup of that name asks again.
  if (!found.empty()) remember(name, found, ttl);
  return found;
}

Addresses DnsResolver::query(const std::string& name, int type, const std::atomic<bool>& give_up, int& min_ttl) {
  QueryState state;
  ares_query(channel_->channel, name.c_str(), ns_c_in, type, on_answer, &state);
  // Bounds all attempts together: 5000 ms and 2 attempts give 10 seconds for this one query.
  const auto deadline =
      std::chrono::steady_clock::now() + settings_.dns_query_timeout * std::max(1, settings_.dns_attempts);
  channel_->run(state, deadline, give_up);
  return parse_answer(state, type, min_ttl);
}

std::optional<Addresses> DnsResolver::cached(const std::string& name) {
  const auto it = cache_.find(name);
  if (it == cache_.end()) return std::nullopt;
  if (std::chrono::steady_clock::now() >= it->second.expires) {
    // The list node goes first, because its iterator is stored in the map entry erased next.
    recent_.erase(it->second.order);
    cache_.erase(it);
    return std::nullopt;
  }
  // Moves the name to the front as the most recently used; splice keeps the iterator in the entry
  // valid.
  recent_.splice(recent_.begin(), recent_, it->second.order);
  return it->second.addresses;
}

// Called only after a miss in cached(), under the same lock, so the name is not in the list yet
// and cannot get a second node.
void DnsResolver::remember(const std::string& name, const Addresses& addresses, int ttl_seconds) {
  if (settings_.dns_cache_entries == 0 || ttl_seconds <= 0) return;
  if (cache_.size() >= settings_.dns_cache_entries) {
    // The back of the list is the least recently used name; the map entry goes first, while that
    // name can still be read.
    cache_.erase(recent_.back());
    recent_.pop_back();
  }
  recent_.push_front(name);
  cache_[name] = {addresses, std::chrono::steady_clock::now() + std::chrono::seconds(ttl_seconds), recent_.begin()};
}

}  // namespace diagnostics::detail
