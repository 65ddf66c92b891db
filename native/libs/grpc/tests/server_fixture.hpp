// A test exam server on loopback that the process trusts and that every
// server address points at.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "exam_server/exam_server.hpp"
#include "exam_server/test_pki.hpp"
#include "network_manager/settings.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace grpc_test {

// The PKI the process trusts (only it). The authorization hosts are reached
// on loopback under their own names.
inline exam_server::TestPki trusted_pki() {
  const std::string domain(network_manager::settings::kBaseDomain);
  return exam_server::process_trusted_pki({"auth.staging." + domain, "auth.eu." + domain});
}

inline void point_addresses_at(const std::string& uri) { exam_server::point_server_addresses_at(uri); }

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = trusted_pki();
    runtime_ = std::move(*runtime::Runtime::create(4));
  }
  void TearDown() override {
    if (server_) server_->shutdown();
  }

  exam_server::ExamServer& start_server(exam_server::ServerMode mode = exam_server::ServerMode::Generated,
                                        exam_server::Certificate certificate = exam_server::Certificate::Good) {
    server_ = std::make_unique<exam_server::ExamServer>(exam_server::ServerOptions{pki_, certificate, mode, 0});
    point_addresses_at(server_->uri());
    return *server_;
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    return runtime_->block_on(std::move(work));
  }

  exam_server::TestPki pki_;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::unique_ptr<exam_server::ExamServer> server_;
};

}  // namespace grpc_test
