// Web sites of the tests on this machine: an HTTP proxy on 127.0.0.1 that
// answers CONNECT for any host name with TLS under a certificate of the
// tests' own authority (made with the openssl tool) and serves fixed pages,
// over TLS and as plain HTTP (GET http://host/path).
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

namespace webview_gtk_test {

// A page whose text is this prefix and a URL is a redirect (302) to that URL.
inline constexpr std::string_view kRedirect = "redirect:";

class TestSites {
 public:
  // `pages`: "host/path" -> HTML or a redirect; `hosts`: the names the certificate holds.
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
  bool asked(const std::string& page) const;
  // The answer for "host/path" waits until `release()` (or the end).
  void hold(std::string page);
  void release();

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
  std::string held_;
  std::condition_variable released_;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
  std::vector<int> open_;  // connections being served, shut down at the end
};

}  // namespace webview_gtk_test
