// The OAuth server through libcurl, the no-h2 TLS server through a grpc++
// channel, and the two failing TCP addresses.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "exam_server/loopback_addresses.hpp"
#include "exam_server/oauth_server.hpp"
#include "peer_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using exam_server::OAuthReply;
using exam_server::OAuthServer;

// The code tells how the transfer went and the status what HTTP answered. A 400 still has
// CURLE_OK, and a connection that ends without a response leaves the status 0.
struct CurlReply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// libcurl may deliver a body in several pieces, hence the append. Returning anything but the
// number of bytes handed over would make it abort the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Blocks until the reply, an error or the timeout. A non-empty resolve has libcurl's form
// HOST:PORT:ADDRESS and replaces the name lookup for that host and port.
CurlReply post_form(const std::string& url, const std::string& body, long timeout_ms = 5000,
                    const std::string& resolve = "") {
  CurlReply reply;
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
  curl_slist* resolves = resolve.empty() ? nullptr : curl_slist_append(nullptr, resolve.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Makes the request a POST. libcurl keeps only the pointer, so the body must outlive the
  // transfer, as the caller's string does here.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  // The server's certificate is checked against the test CA, so a CURLE_OK also shows that its
  // chain and host name were accepted.
  curl_easy_setopt(curl, CURLOPT_CAINFO, peer_test::shared_pki().ca_cert_file.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  // Keeps libcurl from using signals for timeouts, which matters because one test calls this from
  // a second thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  if (resolves) curl_easy_setopt(curl, CURLOPT_RESOLVE, resolves);
  reply.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  // libcurl does not copy these lists, so they are freed only after the transfer.
  curl_slist_free_all(headers);
  curl_slist_free_all(resolves);
  curl_easy_cleanup(curl);
  return reply;
}

TEST(OAuthServer, AnswersTheTokenRequestAndRecordsIt) {
  OAuthServer server(peer_test::shared_pki());
  const auto reply = post_form(server.token_url(), "grant_type=refresh_token&refresh_token=a%2Bb+c&client_id=");
  ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"access_token":"oauth-access-token","refresh_token":"oauth-refresh-token",)"
                        R"("id_token":"oauth-id-token","expires_in":3600})");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path(), "/oauth/v2/token");
  // The header was sent as Content-Type, so this lookup also checks that case does not matter.
  EXPECT_EQ(r.header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.header("Host"), "localhost:" + std::to_string(server.port()));
  // The body is recorded as sent, while form_fields() decodes it: in a%2Bb+c the %2B becomes a
  // plus and the plus a space, giving "a+b c". An empty value such as client_id= keeps its entry.
  EXPECT_EQ(r.body, "grant_type=refresh_token&refresh_token=a%2Bb+c&client_id=");
  EXPECT_EQ(r.form_fields(), (exam_server::MetadataList{
                                 {"grant_type", "refresh_token"}, {"refresh_token", "a+b c"}, {"client_id", ""}}));
  EXPECT_EQ(r.alpn, "http/1.1");
  EXPECT_EQ(r.server_name, "localhost");
}

TEST(OAuthServer, ScriptedRepliesThenTheDefault) {
  OAuthServer server(peer_test::shared_pki());
  // The two pushed replies are used up in order by x=1 and x=2; from x=3 on the default answers.
  server.push_reply(OAuthReply::json(400, R"({"error":"invalid_grant"})"));
  server.push_reply(OAuthReply::tokens("a", "r", "i", 0).after(200ms));
  server.set_default_reply(OAuthReply::json(503, "{}"));

  const auto bad = post_form(server.token_url(), "x=1");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"invalid_grant"})");
  const auto start = std::chrono::steady_clock::now();
  const auto slow = post_form(server.token_url(), "x=2");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(slow.body, R"({"access_token":"a","refresh_token":"r","id_token":"i","expires_in":0})");
  EXPECT_EQ(post_form(server.token_url(), "x=3").status, 503);
  // A path other than the token path gets 404 instead of the default 503, yet it is recorded,
  // which makes the count 4.
  EXPECT_EQ(post_form(server.base_url() + "/other", "x=4").status, 404);
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST(OAuthServer, DroppedConnectionAndAnExtraHostName) {
  OAuthServer server(peer_test::shared_pki());
  server.push_reply(OAuthReply::dropped());
  EXPECT_NE(post_form(server.token_url(), "x=1").code, CURLE_OK);

  // The PKI of these tests also names auth.test.invalid.
  const std::string port = std::to_string(server.port());
  // Names under .invalid never resolve in DNS, so the resolve entry leads this one to loopback.
  // The URL keeps the name, and so the TLS handshake sends it as the server name.
  const auto reply = post_form("https://auth.test.invalid:" + port + "/oauth/v2/token", "x=2", 5000,
                               "auth.test.invalid:" + port + ":127.0.0.1");
  EXPECT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  EXPECT_EQ(server.requests().back().server_name, "auth.test.invalid");
}

TEST(OAuthServer, ShutdownEndsADelayedReply) {
  auto server = std::make_unique<OAuthServer>(peer_test::shared_pki());
  server->set_default_reply(OAuthReply::tokens("a", "r", "i", 1).after(30s));
  CurlReply reply;
  // The request blocks, so it needs its own thread. Its 20 s timeout lies far above the 3 s bound
  // below, so a quick end can only come from the shutdown.
  std::thread client([&] { reply = post_form(server->token_url(), "x=1", 20000); });
  // Shutting down before the request has arrived would not test a delayed reply.
  ASSERT_TRUE(server->wait_for_requests(1, 3s));
  const auto start = std::chrono::steady_clock::now();
  server->shutdown();
  // The join also makes it valid to read the reply that the other thread wrote.
  client.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_NE(reply.code, CURLE_OK);
}

TEST(NoH2TlsServer, GrpcChannelCompletesTlsButRefusesTheConnection) {
  exam_server::NoH2TlsServer server(peer_test::shared_pki());
  auto channel = peer_test::trusting_channel(server.address());
  EXPECT_FALSE(peer_test::connects(channel, 1500ms));
  // A completed handshake together with the h2 offer below shows that the channel failed over the
  // protocol and not over the certificate.
  EXPECT_TRUE(server.wait_for_handshakes(1, 2s));
  const auto offered = server.offered_protocols();
  EXPECT_NE(std::find(offered.begin(), offered.end(), "h2"), offered.end());
}

// Starts a non-blocking connection; the errno after `wait_ms`, 0 once
// connected, or EINPROGRESS while still pending.
int connect_outcome(std::uint16_t port, int wait_ms) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  int outcome = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    outcome = errno;
    pollfd p{fd, POLLOUT, 0};
    // poll returns 1 when the attempt has ended either way, and SO_ERROR then replaces the outcome
    // with 0 or the real error. On a timeout it returns 0 and EINPROGRESS stays; an immediate
    // error skips the poll.
    if (outcome == EINPROGRESS && ::poll(&p, 1, wait_ms) == 1) {
      socklen_t len = sizeof outcome;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &outcome, &len);
    }
  }
  ::close(fd);
  return outcome;
}

TEST(LoopbackAddresses, SilentAddressLeavesConnectsPendingAndRefusingOneRefuses) {
  exam_server::SilentTcpAddress silent;
  EXPECT_EQ(connect_outcome(silent.port(), 500), EINPROGRESS);
  EXPECT_EQ(silent.uri(), "https://127.0.0.1:" + std::to_string(silent.port()));

  exam_server::RefusingTcpAddress refusing;
  EXPECT_EQ(connect_outcome(refusing.port(), 500), ECONNREFUSED);
}

TEST(LoopbackAddresses, GrpcChannelToTheSilentAddressNeverConnects) {
  exam_server::SilentTcpAddress silent;
  auto channel = peer_test::trusting_channel(silent.address());
  EXPECT_FALSE(peer_test::connects(channel, 800ms));
  // Passing false reads the state without starting a connection. CONNECTING means that the attempt
  // is still pending and has not failed.
  EXPECT_EQ(channel->GetState(false), GRPC_CHANNEL_CONNECTING);
}

}  // namespace
