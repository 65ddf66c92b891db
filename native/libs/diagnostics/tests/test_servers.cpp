#include "test_servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

namespace diagnostics::testing_support {
namespace {

// Binding to port 0 makes the system pick a free port, which `getsockname` then reads back into
// `port`. The caller owns the returned descriptor, and a stream socket still needs `listen`.
int bound_socket(int type, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Waits up to 50 ms for `fd` to be readable.
bool readable(int fd) {
  // The short timeout bounds how long an idle loop takes to notice its stop flag. A poll error
  // counts as not readable.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 50) > 0;
}

}  // namespace

// NOLINTBEGIN(concurrency-mt-unsafe): a test changes its environment while no thread of its own runs
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the variable is changed, since `setenv` may invalidate the pointer. An empty
  // `old_` means the variable was not set, which the destructor restores by unsetting it; a
  // variable set to empty text is kept apart.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}
// NOLINTEND(concurrency-mt-unsafe)

TempDir::TempDir() {
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() / ("diagnostics-test-" + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code reports failure without throwing, which a destructor needs.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& content) const {
  auto file = path_ / name;
  // The temporary stream closes at the end of the statement, so the content is written out before
  // the path is returned.
  std::ofstream(file, std::ios::binary) << content;
  return file;
}

std::filesystem::path TempDir::write_program(const std::string& name, const std::string& body) const {
  auto file = write(name, "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  return file;
}

FakeDnsServer::FakeDnsServer(std::map<std::string, Records> table, bool silent)
    : table_(std::move(table)), silent_(silent) {
  fd_ = bound_socket(SOCK_DGRAM, port_);
  // Started last, because the loop uses `fd_` as soon as it runs.
  thread_ = std::thread([this] { serve(); });
}

FakeDnsServer::~FakeDnsServer() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

std::vector<FakeDnsServer::Question> FakeDnsServer::questions() const {
  // The serving thread appends to the list meanwhile, so callers get a copy taken under the lock.
  std::lock_guard lock(mutex_);
  return questions_;
}

void FakeDnsServer::serve() {
  unsigned char buf[1500];
  while (!stop_) {
    if (!readable(fd_)) continue;
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    // Shorter than a DNS header, so there is no question to read.
    if (n < 12) continue;
    const auto reply = answer(buf, static_cast<std::size_t>(n));
    if (reply.empty()) continue;
    ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  }
}

// Parses the question, records it and builds the reply; an empty result means that nothing is
// sent. For the name `a.b` the labels start at offset 12, the closing zero is at 16, the type at
// 17 and 18, the class at 19 and 20, and the question ends at 21.
std::vector<unsigned char> FakeDnsServer::answer(const unsigned char* query, std::size_t size) {
  // The question: labels, then type and class.
  std::size_t at = 12;
  std::string name;
  while (at < size && query[at] != 0) {
    const std::size_t len = query[at++];
    if (at + len > size) return {};
    if (!name.empty()) name.push_back('.');
    name.append(reinterpret_cast<const char*>(query + at), len);
    at += len;
  }
  // The closing zero, two bytes of type and two of class must all be present.
  if (at + 5 > size) return {};
  const int type = (query[at + 1] << 8) | query[at + 2];
  const std::size_t question_end = at + 5;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the silent check, so a silent server still shows what it was asked.
    questions_.push_back({name, type});
  }
  if (silent_) return {};

  std::vector<std::string> addresses;
  const auto found = table_.find(name);
  // Type 1 is A and 28 is AAAA. A known name asked for another type, or without addresses of that
  // type, gets a reply with no error and no records.
  if (found != table_.end()) addresses = type == 1 ? found->second.v4 : type == 28 ? found->second.v6 : addresses;
  const bool nxdomain = found == table_.end();

  // Starting from the query keeps its ID and question, which the client matches against. Whatever
  // followed the question is cut off, so the authority and additional counts are set to zero
  // below.
  std::vector<unsigned char> out(query, query + question_end);
  out[2] = 0x81;  // response, recursion desired
  out[3] = nxdomain ? 0x83 : 0x80;  // recursion available, NXDOMAIN or no error
  out[6] = 0;
  out[7] = static_cast<unsigned char>(addresses.size());
  out[8] = out[9] = out[10] = out[11] = 0;
  for (const auto& text : addresses) {
    unsigned char rdata[16];
    const bool v4 = type == 1;
    ::inet_pton(v4 ? AF_INET : AF_INET6, text.c_str(), rdata);
    // `C0 0C` is a compression pointer to offset 12, the name in the question. Then come the type,
    // class 1 (IN), a lifetime of 60 seconds and the address length, 4 or 16.
    const unsigned char rr[] = {0xC0, 0x0C, 0, static_cast<unsigned char>(type),       0, 1, 0, 0,
                                0,    60,   0, static_cast<unsigned char>(v4 ? 4 : 16)};
    out.insert(out.end(), rr, rr + sizeof rr);
    out.insert(out.end(), rdata, rdata + (v4 ? 4 : 16));
  }
  return out;
}

// Empty PEM texts select plain TCP: `serve` tests the certificate to decide on a handshake.
CountingListener::CountingListener() : CountingListener({}, {}) {}

CountingListener::CountingListener(std::string tls_cert_pem, std::string tls_key_pem)
    : cert_pem_(std::move(tls_cert_pem)), key_pem_(std::move(tls_key_pem)) {
  // A handshake written to a connection the TCP step already closed.
  ::signal(SIGPIPE, SIG_IGN);
  fd_ = bound_socket(SOCK_STREAM, port_);
  ::listen(fd_, 16);
  thread_ = std::thread([this] { serve(); });
}

CountingListener::~CountingListener() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

// Handles one connection at a time. While a TLS connection is held, further ones wait in the
// listen queue and are not yet counted.
void CountingListener::serve() {
  while (!stop_) {
    if (!readable(fd_)) continue;
    const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    ++accepted_;
    if (!cert_pem_.empty()) serve_tls(connection);
    ::close(connection);
  }
}

void CountingListener::serve_tls(int connection) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cert_bio = BIO_new_mem_buf(cert_pem_.data(), static_cast<int>(cert_pem_.size()));
  BIO* key_bio = BIO_new_mem_buf(key_pem_.data(), static_cast<int>(key_pem_.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  SSL* ssl = SSL_new(ctx);
  // Does not pass ownership of the descriptor, so `serve` closes it after this method returns.
  SSL_set_fd(ssl, connection);
  if (SSL_accept(ssl) == 1) {
    char buf[512];
    // Until the client gives up on the connection.
    while (!stop_) {
      if (!readable(connection)) continue;
      // The bytes received are thrown away; a result of zero or less, as when the peer closes,
      // ends the hold.
      if (SSL_read(ssl, buf, sizeof buf) <= 0) break;
    }
  }
  SSL_free(ssl);
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  SSL_CTX_free(ctx);
}

GrpcTlsServer::GrpcTlsServer(const std::string& cert_pem, const std::string& key_pem)
    : generic_(std::make_unique<grpc::CallbackGenericService>()) {
  grpc::SslServerCredentialsOptions options;
  // The private key comes first in this pair, the reverse of the constructor's parameters.
  options.pem_key_cert_pairs.push_back({key_pem, cert_pem});
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system choose. The number is filled in only by `BuildAndStart`, and a value
  // still 0 after it means that binding failed.
  builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(options), &port);
  // Every method answers UNIMPLEMENTED; the probe makes no call anyway.
  builder.RegisterCallbackGenericService(generic_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || port == 0) throw std::runtime_error("grpc test server did not start");
  port_ = static_cast<std::uint16_t>(port);
}

GrpcTlsServer::~GrpcTlsServer() {
  // `Wait` returns once the shutdown is complete. `server_` is declared after `generic_` and so is
  // destroyed first, as the service must outlive the server using it.
  server_->Shutdown();
  server_->Wait();
}

// Takes a free port from the system and releases it again without ever listening on it.
std::uint16_t closed_port() {
  std::uint16_t port = 0;
  ::close(bound_socket(SOCK_STREAM, port));
  return port;
}

}  // namespace diagnostics::testing_support
