/*
 * Runs a small proxy on a thread of its own, with one more thread for each connection, and answers
 * requests from a fixed table of pages. start() has to succeed before the proxy's address and
 * certificate are of use: it makes the certificates, opens the listener and then starts the
 * accepting thread. Each connection is either one plain request or a TLS tunnel, and both get
 * their replies from answer(), which records the request and may hold it back. One mutex guards
 * the stop flag, the request log, the held page and the open descriptors. The destructor wakes and
 * joins all threads before it frees what they use.
 */
#include "test_sites.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace webview_gtk_test {
namespace {

// A file that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads up to the end of a request's head; false when the peer went away.
template <class Read>
bool read_head(Read read, std::string& head) {
  // Bytes that arrive after the blank line stay in head, as a read may bring more than the head
  // itself.
  char buffer[2048];
  while (head.find("\r\n\r\n") == std::string::npos) {
    int n = read(buffer, int(sizeof buffer));
    if (n <= 0) return false;
    head.append(buffer, std::size_t(n));
  }
  return true;
}

}  // namespace

TestSites::TestSites(std::map<std::string, std::string> pages, std::vector<std::string> hosts)
    : pages_(std::move(pages)), hosts_(std::move(hosts)) {}

// The order matters. Shutting the sockets down wakes threads that block in a read, and the
// notification wakes those that hold back an answer. The accepting thread is joined first because
// it adds to connections_, which can be walked only after that.
TestSites::~TestSites() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  released_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : connections_) t.join();
  if (listener_ >= 0) ::close(listener_);
  if (tls_) SSL_CTX_free(tls_);
  if (!folder_.empty()) std::filesystem::remove_all(folder_);
}

std::string TestSites::start() {
  // The process id keeps test programs that run at the same time out of each other's folder.
  folder_ = (std::filesystem::temp_directory_path() / ("webview-sites-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(folder_);
  std::string names;
  // Two hosts a and b give "DNS:a,DNS:b". The certificate has to list each name that the pages
  // use.
  for (const auto& h : hosts_) names += (names.empty() ? "DNS:" : ",DNS:") + h;
  std::ofstream(folder_ + "/ext") << "subjectAltName=" << names << "\n";
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // Three steps: a self-signed authority, a key and request for the sites, and the sites'
  // certificate signed by that authority with the names from the ext file. hosts_.at(0) throws if
  // no host was given.
  std::string script = "cd " + folder_ + " && openssl req -x509" + key +
                       " -keyout ca.key -out ca.pem -days 2 -subj /CN=webview-test-authority" + " && openssl req" +
                       key + " -keyout leaf.key -out leaf.csr -subj /CN=" + hosts_.at(0) +
                       " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
                       " -extfile ext -out leaf.pem";
  // NOLINTNEXTLINE(concurrency-mt-unsafe): once, before the sites' threads start
  if (std::system((script + " > openssl.log 2>&1").c_str()) != 0)
    return "openssl failed: " + read_file(folder_ + "/openssl.log");
  leaf_pem_ = read_file(folder_ + "/leaf.pem");
  tls_ = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(tls_, (folder_ + "/leaf.pem").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls_, (folder_ + "/leaf.key").c_str(), SSL_FILETYPE_PEM) != 1)
    return "cannot load the test certificate";
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0)
    return "cannot listen on 127.0.0.1";
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  // The port was left at 0 in bind, so the system chose a free one; getsockname tells which.
  port_ = ntohs(address.sin_port);
  // Started last, since the threads read tls_ and listener_ without the mutex.
  acceptor_ = std::thread([this] { accept_loop(); });
  return {};
}

std::vector<std::string> TestSites::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TestSites::accept_loop() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
    }
    pollfd p{listener_, POLLIN, 0};
    // Wakes at least every 50 ms, so that stop_ is noticed without any new connection.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    // A read that gets nothing for 20 seconds fails, so a silent peer cannot keep its thread, and
    // with it the destructor, waiting for ever.
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::lock_guard lock(mutex_);
    open_.push_back(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

bool TestSites::asked(const std::string& page) const {
  std::lock_guard lock(mutex_);
  return std::find(requests_.begin(), requests_.end(), page) != requests_.end();
}

void TestSites::hold(std::string page) {
  std::lock_guard lock(mutex_);
  // One page at a time can be held; a new name replaces the one before.
  held_ = std::move(page);
}

void TestSites::release() {
  {
    std::lock_guard lock(mutex_);
    held_.clear();
  }
  released_.notify_all();
}

std::string TestSites::answer(const std::string& host, const std::string& path) {
  {
    std::unique_lock lock(mutex_);
    // Recorded before the wait, so a test can see that a held page has been asked for while its
    // answer is still pending.
    requests_.push_back(host + path);
    released_.wait(lock, [&] { return stop_ || held_ != host + path; });
  }
  // pages_ is read without the mutex because it does not change after construction.
  auto page = pages_.find(host + path);
  if (page != pages_.end() && page->second.starts_with(kRedirect))
    return "HTTP/1.1 302 Found\r\nLocation: " + page->second.substr(kRedirect.size()) + "\r\nContent-Length: 0\r\n\r\n";
  std::string body = page == pages_.end() ? "not here" : page->second;
  return std::string(page == pages_.end() ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// A plain HTTP request in the proxy's form, GET http://host/path; one per connection.
void TestSites::serve_plain(int fd, const std::string& head) {
  auto start = head.find("://") + 3;
  auto end = head.find(' ', start);
  auto slash = std::min(head.find('/', start), end);
  std::string host = head.substr(start, slash - start);
  std::string path = slash == end ? "/" : head.substr(slash, end - slash);
  std::string reply = answer(host.substr(0, host.find(':')), path);
  // Goes in right after the status line and tells the client not to send another request here.
  reply.insert(reply.find("\r\n") + 2, "Connection: close\r\n");
  ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  std::lock_guard lock(mutex_);
  // Taken off the list and closed under one lock, so that the destructor never shuts down a number
  // the system has given to another socket.
  std::erase(open_, fd);
  ::close(fd);
}

// One tunnel: CONNECT host:port, TLS, then requests until the peer closes.
void TestSites::serve(int fd) {
  std::string head;
  auto plain = [fd](char* b, int n) { return int(::recv(fd, b, std::size_t(n), 0)); };
  bool read = read_head(plain, head);
  // serve_plain closes the descriptor itself, so nothing may touch it after this.
  if (read && head.starts_with("GET http://")) return serve_plain(fd, head);
  if (!read || !head.starts_with("CONNECT ")) {
    std::lock_guard lock(mutex_);
    std::erase(open_, fd);
    ::close(fd);
    return;
  }
  // "CONNECT " is 8 characters long; the host runs from there to the colon before the port.
  std::string host = head.substr(8, head.find(':', 8) - 8);
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  ::send(fd, established.data(), established.size(), MSG_NOSIGNAL);
  SSL* ssl = SSL_new(tls_);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    auto secure = [ssl](char* b, int n) { return SSL_read(ssl, b, n); };
    // One tunnel may carry several requests. The head is cleared after each reply, and the loop
    // ends when the peer closes or a read times out.
    for (std::string request; read_head(secure, request); request.clear()) {
      auto start = request.find(' ') + 1;
      std::string reply = answer(host, request.substr(start, request.find(' ', start) - start));
      SSL_write(ssl, reply.data(), int(reply.size()));
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  std::lock_guard lock(mutex_);
  std::erase(open_, fd);
  ::close(fd);
}

}  // namespace webview_gtk_test
