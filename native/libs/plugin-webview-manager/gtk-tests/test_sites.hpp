// Web sites of the tests on this machine: an HTTP proxy on 127.0.0.1 that
// answers CONNECT for any host name with TLS under a certificate of the
// tests' own authority (made with the openssl tool) and serves fixed pages,
// over TLS and as plain HTTP (GET http://host/path).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

namespace webview_gtk_test {

class TestSites {
 public:
  // `pages`: "host/path" -> HTML; `hosts`: the names the certificate holds.
  TestSites(std::map<std::string, std::string> pages, std::vector<std::string> hosts);
  ~TestSites();
  TestSites(const TestSites&) = delete;
  TestSites& operator=(const TestSites&) = delete;

  // Empty on success, else what failed.
  std::string start();
  std::string proxy_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& certificate_pem() const { return leaf_pem_; }
  const std::vector<std::string>& hosts() const { return hosts_; }
  // "host/path" of every page asked for, in order.
  std::vector<std::string> requests() const;

 private:
  void accept_loop();
  void serve(int fd);
  void serve_plain(int fd, const std::string& head);
  std::string answer(const std::string& host, const std::string& path);

  std::map<std::string, std::string> pages_;
  std::vector<std::string> hosts_;
  std::string folder_, leaf_pem_;
  SSL_CTX* tls_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  bool stop_ = false;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
  std::vector<int> open_;  // connections being served, shut down at the end
};

}  // namespace webview_gtk_test
