// Loopback peers and environment helpers of the diagnostics tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace grpc {
class CallbackGenericService;
class Server;
}// namespace grpc

namespace diagnostics::testing_support {

// Sets (or unsets) an environment variable for the guard's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& content) const;
  // An executable shell script `name` with `body` after its #!/bin/sh line.
  std::filesystem::path write_program(const std::string& name, const std::string& body) const;

 private:
  std::filesystem::path path_;
};

// A UDP name server on 127.0.0.1 that answers A and AAAA queries from its
// table (NXDOMAIN for unknown names) and records every question. A silent
// server records questions and never answers.
class FakeDnsServer {
 public:
  struct Question {
    std::string name;
    int type;
    bool operator==(const Question&) const = default;
  };
  struct Records {
    std::vector<std::string> v4;
    std::vector<std::string> v6;
  };

  explicit FakeDnsServer(std::map<std::string, Records> table, bool silent = false);
  ~FakeDnsServer();
  std::uint16_t port() const { return port_; }
  std::vector<Question> questions() const;

 private:
  void serve();
  std::vector<unsigned char> answer(const unsigned char* query, std::size_t size);

  std::map<std::string, Records> table_;
  bool silent_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Question> questions_;
  std::thread thread_;
};

// A TCP listener on 127.0.0.1 that accepts and counts connections. With
// `tls_cert_pem` it completes a TLS handshake on each without selecting any
// ALPN protocol, then holds the connection until the peer closes it.
class CountingListener {
 public:
  CountingListener();
  CountingListener(std::string tls_cert_pem, std::string tls_key_pem);
  ~CountingListener();
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void serve();
  void serve_tls(int connection);

  std::string cert_pem_, key_pem_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A grpc++ server with TLS (the given certificate) on 127.0.0.1 and no
// services.
class GrpcTlsServer {
 public:
  GrpcTlsServer(const std::string& cert_pem, const std::string& key_pem);
  ~GrpcTlsServer();
  std::uint16_t port() const { return port_; }

 private:
  std::unique_ptr<grpc::CallbackGenericService> generic_;
  std::unique_ptr<grpc::Server> server_;
  std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 where nothing listens (connections are refused).
std::uint16_t closed_port();

}  // namespace diagnostics::testing_support
