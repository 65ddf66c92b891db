/*
 * Runs a small HTTPS server whose token endpoint answers from a script. Each connection carries
 * one request: serve reads it, picks a reply and records the request under the lock, wakes the
 * waiters, then sits out the delay and answers. Queued replies go first, in order, and the
 * fallback serves once the queue is empty. Test threads script replies and read requests while
 * connections are served, so the queue, the fallback and the request list are used under State's
 * mutex.
 */
#include "exam_server/oauth_server.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "tls_listener.hpp"

namespace exam_server {
namespace {

// Checked before each read, so a head may pass this limit by up to one chunk of 16 KiB before it
// is refused.
constexpr std::size_t kMaxHead = std::size_t{64} * 1024;
constexpr std::size_t kMaxBody = std::size_t{16} * 1024 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char can hold, hence the
           // casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool write_all(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    const int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads more bytes onto `buffer`; false at the end or on an error.
bool read_more(SSL* ssl, std::string& buffer) {
  char chunk[16384];
  const int n = SSL_read(ssl, chunk, sizeof chunk);
  // A closed connection and an error both end here; callers do not tell them apart.
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Parses the request line and headers of `head` (without the blank line).
bool parse_head(std::string_view head, HttpRequest& request) {
  // Without headers there is no CRLF: `end` is npos, the whole head is the request line and the
  // loop below does not run.
  std::size_t end = head.find("\r\n");
  const std::string_view line = head.substr(0, end);
  // The first and the last space bound the target, so "POST /a b HTTP/1.1" gives the target "/a
  // b". A line with a single space has sp1 == sp2 and is refused.
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  request.method = std::string(line.substr(0, sp1));
  request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  request.version = std::string(line.substr(sp2 + 1));
  while (end != std::string_view::npos) {
    const std::size_t start = end + 2;
    end = head.find("\r\n", start);
    const std::string_view field = head.substr(start, end == std::string_view::npos ? head.npos : end - start);
    const auto colon = field.find(':');
    // One line without a colon fails the whole request, not just that field.
    if (colon == std::string_view::npos) return false;
    request.headers.emplace_back(std::string(field.substr(0, colon)), std::string(trim(field.substr(colon + 1))));
  }
  return true;
}

// The request's Content-Length into `length` (0 without one); false when it
// does not parse.
bool content_length(const HttpRequest& request, std::size_t& length) {
  length = 0;
  auto value = request.header("content-length");
  if (!value) return true;
  // stoul throws when the text does not start with a number and when the number is out of range;
  // both become false.
  try {
    length = std::stoul(*value);
  } catch (...) {
    return false;
  }
  return true;
}

// Answers an `Expect: 100-continue` before the body is read.
void answer_expect(SSL* ssl, const HttpRequest& request) {
  // A client that sends this header may hold its body back until the interim response arrives, so
  // reading the body first could leave both sides waiting.
  if (auto expect = request.header("expect"); expect && iequals(*expect, "100-continue"))
    write_all(ssl, "HTTP/1.1 100 Continue\r\n\r\n");
}

// Reads one request; false when the client sent none that parses.
bool read_request(SSL* ssl, HttpRequest& request) {
  std::string buffer;
  std::size_t head_end;
  // The blank line can be split between two reads, so the whole buffer is searched again after
  // each one.
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxHead || !read_more(ssl, buffer)) return false;
  }
  if (!parse_head(std::string_view(buffer).substr(0, head_end), request)) return false;
  // Stamped once the head is complete, before the rest of the body is awaited.
  request.arrived = std::chrono::steady_clock::now();

  std::size_t length = 0;
  if (!content_length(request, length) || length > kMaxBody) return false;
  answer_expect(ssl, request);
  // The reads for the head may have taken body bytes too. With length 5 and "ab" already behind
  // the blank line, the loop below waits for three more bytes.
  request.body = buffer.substr(head_end + 4);
  while (request.body.size() < length)
    if (!read_more(ssl, request.body)) return false;
  // Cuts what came after the declared length; without a Content-Length the body ends up empty.
  request.body.resize(length);
  return true;
}

std::string reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// The length is taken from the body, so the client knows where it ends, and "Connection: close"
// tells it that no second request is served here.
std::string response_text(const OAuthReply& reply) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n", reply.status,
                                reason_phrase(reply.status), reply.content_type, reply.body.size());
  for (const auto& [name, value] : reply.headers) out.append(name).append(": ").append(value).append("\r\n");
  out += "Connection: close\r\n\r\n";
  out += reply.body;
  return out;
}

std::string selected_alpn(SSL* ssl) {
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  // The name comes without a terminator, so the length must be used. With no protocol agreed the
  // length is 0 and the result is empty.
  SSL_get0_alpn_selected(ssl, &data, &len);
  return std::string(reinterpret_cast<const char*>(data), len);
}

// Picks http/1.1 when the client offers it; no protocol otherwise.
int select_http1(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                 void*) {
  // ALPN wire form: a length byte, 8, then the eight characters of the name.
  static const unsigned char http1[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  // Without a match OpenSSL still sets `selected`, to a fallback, so `out` is written only after a
  // negotiated result. NOACK lets the handshake go on without ALPN.
  if (SSL_select_next_proto(&selected, outlen, http1, sizeof http1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

struct OAuthServer::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<OAuthReply> queue;
  OAuthReply fallback = OAuthReply::tokens("oauth-access-token", "oauth-refresh-token", "oauth-id-token", 3600);
  std::vector<HttpRequest> requests;
  std::unique_ptr<TlsListener> listener;

  // Handles one connection. A request that does not parse gets no response and is not recorded.
  void serve(SSL* ssl) {
    HttpRequest request;
    if (!read_request(ssl, request)) return;
    request.alpn = selected_alpn(ssl);
    if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) request.server_name = name;

    OAuthReply reply = OAuthReply::json(404, R"({"error":"not_found"})");
    {
      std::lock_guard lock(mutex);
      // Only a POST to the token path uses up a queued reply. Other requests keep the 404 and
      // leave the queue alone, but are recorded as well.
      if (request.method == "POST" && request.path() == kTokenPath) {
        if (queue.empty()) {
          reply = fallback;
        } else {
          reply = std::move(queue.front());
          queue.pop_front();
        }
      }
      // Recorded before the delay and the answer, so a test can wait for a request whose reply is
      // still pending or will be dropped. `request` is moved from here on.
      requests.push_back(std::move(request));
      changed.notify_all();
    }
    // Waits outside the lock, so tests can still push replies and read requests during the delay.
    // A stop of the listener ends the wait without an answer.
    if (reply.delay.count() > 0 && !listener->sleep_unless_stopped(reply.delay)) return;
    // Comes after the delay, so dropped().after(wait) holds the connection open for that time and
    // then ends it without a response.
    if (reply.drop_connection) return;
    write_all(ssl, response_text(reply));
  }
};

OAuthReply OAuthReply::tokens(std::string access_token, std::string refresh_token, std::string id_token,
                              std::int64_t expires_in) {
  // Token texts of tests hold no characters that JSON must escape.
  return json(200, fmt::format(R"({{"access_token":"{}","refresh_token":"{}","id_token":"{}","expires_in":{}}})",
                               access_token, refresh_token, id_token, expires_in));
}

OAuthReply OAuthReply::json(int status, std::string body) {
  OAuthReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

OAuthReply OAuthReply::dropped() {
  OAuthReply r;
  r.drop_connection = true;
  return r;
}

// Changes a copy, so one reply can be the base of several.
OAuthReply OAuthReply::after(std::chrono::milliseconds wait) const {
  OAuthReply r = *this;
  r.delay = wait;
  return r;
}

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  // Names match without regard to case, and the first of several equal headers wins.
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// Without a '?' find gives npos and the whole target is the path; "/t?x=1" gives "/t".
std::string HttpRequest::path() const { return target.substr(0, target.find('?')); }

// Keeps order and duplicates. "a=1&b&c=x=y" gives (a, 1), (b, empty) and (c, "x=y"), as only the
// first '=' of a pair splits it. A trailing '&' adds no field.
MetadataList HttpRequest::form_fields() const {
  MetadataList out;
  std::string_view rest = body;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    out.emplace_back(form_decode(pair.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      // "a+b%21" becomes "a b!". A '%' without two hex digits behind it is kept as it stands, so
      // "100%" stays the same.
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

OAuthServer::OAuthServer(const TestPki& pki) : state_(std::make_shared<State>()) {
  SslCtxPtr context = new_server_context(pki.server.cert_pem, pki.server.key_pem);
  SSL_CTX_set_alpn_select_cb(context.get(), &select_http1, nullptr);
  // The handler is kept by the listener, which State owns. Capturing the shared pointer instead
  // would make a cycle, and State would never be freed.
  State* state = state_.get();
  state_->listener = std::make_unique<TlsListener>(std::move(context), [state](SSL* ssl) { state->serve(ssl); });
}

// Stops the listener while State still exists, since handlers reach it by raw pointer. After an
// explicit shutdown() this calls stop() a second time.
OAuthServer::~OAuthServer() { shutdown(); }

void OAuthServer::shutdown() { state_->listener->stop(); }

std::uint16_t OAuthServer::port() const { return state_->listener->port(); }
// "localhost" is one of the names that make_test_pki puts into the server certificate, so host
// name checks pass.
std::string OAuthServer::base_url() const { return "https://localhost:" + std::to_string(port()); }
std::string OAuthServer::token_url() const { return base_url() + kTokenPath; }

void OAuthServer::push_reply(OAuthReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->queue.push_back(std::move(reply));
}

void OAuthServer::set_default_reply(OAuthReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->fallback = std::move(reply);
}

std::vector<HttpRequest> OAuthServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

// `count` is the total since the server started, not the number of new requests; if it is already
// reached, this returns true at once. False means the timeout passed first.
bool OAuthServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

}  // namespace exam_server
