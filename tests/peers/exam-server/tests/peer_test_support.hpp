// Helpers of the peer's own tests: a temporary PKI, TLS channels trusting
// the test CA, and a generic client call that shows the reply as the wire
// carries it.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "exam_server/test_pki.hpp"

namespace peer_test {

using namespace std::chrono_literals;

// The folders this process made, removed when it ends (a forked child
// leaves them to its parent).
class ProcessTempDirs {
 public:
  static ProcessTempDirs& instance() {
    static ProcessTempDirs dirs;
    return dirs;
  }
  void add(std::filesystem::path dir) {
    std::lock_guard lock(mutex_);
    dirs_.push_back(std::move(dir));
  }
  ~ProcessTempDirs() {
    if (::getpid() != owner_) return;
    std::error_code ignored;
    for (const auto& dir : dirs_) std::filesystem::remove_all(dir, ignored);
  }

 private:
  ProcessTempDirs() = default;
  pid_t owner_ = ::getpid();
  std::mutex mutex_;
  std::vector<std::filesystem::path> dirs_;
};

inline std::filesystem::path make_temp_dir() {
  auto& dirs = ProcessTempDirs::instance();
  std::string templ = (std::filesystem::temp_directory_path() / "exam-server-test-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  dirs.add(templ);
  return templ;
}

// One PKI per test binary: key generation is cheap, but one is enough.
inline const exam_server::TestPki& shared_pki() {
  static const exam_server::TestPki pki = [] {
    const auto dir = make_temp_dir();
    return exam_server::make_test_pki(dir, {"auth.test.invalid"});
  }();
  return pki;
}

inline std::shared_ptr<grpc::Channel> tls_channel(const std::string& address, const std::string& roots_pem,
                                                  int max_receive = -2) {
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = roots_pem;
  grpc::ChannelArguments args;
  // Each test gets connections of its own.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 200);
  if (max_receive != -2) args.SetMaxReceiveMessageSize(max_receive);
  return grpc::CreateCustomChannel(address, grpc::SslCredentials(ssl), args);
}

inline std::shared_ptr<grpc::Channel> trusting_channel(const std::string& address, int max_receive = -2) {
  return tls_channel(address, shared_pki().ca_cert_pem, max_receive);
}

inline bool connects(const std::shared_ptr<grpc::Channel>& channel, std::chrono::milliseconds within = 3s) {
  return channel->WaitForConnected(std::chrono::system_clock::now() + within);
}

inline std::string to_bytes(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  (void)buffer.Dump(&slices);
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

struct WireReply {
  std::vector<std::string> messages;
  grpc::Status status;
  std::multimap<std::string, std::string> trailers;
};

// Sends the request messages on `path` as one stream and reads every reply
// message up to the status, as the wire carries them.
inline WireReply wire_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                           const std::vector<std::string>& requests, std::chrono::milliseconds deadline = 5s) {
  grpc::GenericStub stub(channel);
  grpc::CompletionQueue cq;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  auto call = stub.PrepareCall(&context, path, &cq);
  void* tag = nullptr;
  bool ok = false;
  int next_tag = 1;
  auto step = [&](auto&& start) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a completion queue's tag, never read through
    void* mine = reinterpret_cast<void*>(static_cast<intptr_t>(next_tag++));
    start(mine);
    EXPECT_TRUE(cq.Next(&tag, &ok));
    EXPECT_EQ(tag, mine);
    return ok;
  };
  WireReply reply;
  bool open = step([&](void* t) { call->StartCall(t); });
  for (const auto& r : requests) {
    if (!open) break;
    grpc::Slice slice(r);
    grpc::ByteBuffer buffer(&slice, 1);
    open = step([&](void* t) { call->Write(buffer, t); });
  }
  if (open) step([&](void* t) { call->WritesDone(t); });
  for (;;) {
    grpc::ByteBuffer buffer;
    if (!step([&](void* t) { call->Read(&buffer, t); })) break;
    reply.messages.push_back(to_bytes(buffer));
  }
  step([&](void* t) { call->Finish(&reply.status, t); });
  for (const auto& [k, v] : context.GetServerTrailingMetadata())
    reply.trailers.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return reply;
}

}  // namespace peer_test
