/*
 * Sends a form as an HTTPS POST through libcurl and returns the status with the body. post_form
 * packs the url, the body and the shared options into a work item for runtime::spawn_blocking,
 * where perform runs the blocking transfer on a handle of its own and collect gathers the reply.
 * Requests share nothing here but the constant options.
 */
#include "network_manager/http_client.hpp"

#include <curl/curl.h>

#include <mutex>

#include <fmt/format.h>

#include "network_manager/settings.hpp"
#include "platform/tls_roots.hpp"
#include "runtime/task.hpp"

namespace network_manager {

struct HttpClient::State {
  HttpClientOptions options;
};

namespace {

// libcurl's global set-up belongs before the first handle; call_once lets clients be constructed
// on several threads at once.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The reply body, up to its limit.
struct Body {
  std::string text;
  std::size_t limit;
  bool too_long = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  auto* body = static_cast<Body*>(out);
  const std::size_t n = size * count;
  // text never grows past limit, so the subtraction cannot wrap. With a limit of 10 and 8 bytes
  // held, a chunk of 2 is taken and a chunk of 3 is refused whole.
  if (n > body->limit - body->text.size()) {
    body->too_long = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  body->text.append(data, n);
  return n;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Only a failed transfer is an error. A reply with status 404 or 500 comes back as an HttpReply,
// and the caller has to look at its status.
Result<HttpReply> perform(const HttpClientOptions& options, const std::string& url, const std::string& body) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(base::Report(Error{"failed to create an HTTP request"}));
  std::unique_ptr<curl_slist, ListDeleter> headers(
      curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"));
  std::unique_ptr<curl_slist, ListDeleter> connect_to;
  // The append returns the head of the same list, so ownership is released first; otherwise reset
  // would free the list that was just extended.
  for (const auto& entry : options.connect_to) connect_to.reset(curl_slist_append(connect_to.release(), entry.c_str()));
  std::string roots = platform::trusted_tls_roots_pem();
  // With NOCOPY libcurl reads the certificates in place, so roots must stay alive and unchanged
  // through the transfer.
  curl_blob ca{roots.data(), roots.size(), CURL_BLOB_NOCOPY};
  Body reply_body{{}, options.max_body};
  char error_text[CURL_ERROR_SIZE] = {0};

  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying the bytes. The explicit size below lets a body with
  // zero bytes go out whole.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
  curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.time_limit.count()));
  // Keeps libcurl from using signals for time-outs, which would not suit transfers on worker
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply_body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);

  if (const CURLcode rc = curl_easy_perform(c); rc != CURLE_OK) {
    // The buffer starts empty, so an empty text means that libcurl wrote no detail and the general
    // text for the code is used. For an oversized body the cause is replaced, since libcurl would
    // report just a write error.
    std::string cause = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    if (reply_body.too_long) cause = fmt::format("reply body longer than {} bytes", options.max_body);
    return std::unexpected(
        base::Report(Error{std::move(cause)}).change_context(Error{"error sending request for url (" + url + ")"}));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return HttpReply{status, std::move(reply_body.text)};
}

}  // namespace

HttpClient::HttpClient()
    : HttpClient(HttpClientOptions{settings::kOAuthRequestLimit, {}, settings::kOAuthReplyLimit}) {}

HttpClient::HttpClient(HttpClientOptions options) : state_(std::make_shared<const State>(State{std::move(options)})) {
  global_init();
}

asio::awaitable<Result<HttpReply>> HttpClient::post_form(std::string url, std::string body) const {
  // The work owns its strings and a share of the options, so it does not depend on this client or
  // the coroutine frame staying alive.
  auto work = [state = state_, url = std::move(url), body = std::move(body)] {
    return perform(state->options, url, body);
  };
  co_return co_await runtime::spawn_blocking(std::move(work));
}

}  // namespace network_manager
