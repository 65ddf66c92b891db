// The program's frame with a connection manager that talks to a test exam
// server on loopback, which the process trusts.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "exam_server/exam_server.hpp"
#include "exam_server/test_pki.hpp"
#include "frame_fixture.hpp"
#include "network_manager/network_manager.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/task.hpp"

namespace server_test {

using namespace std::chrono_literals;

// A manager made on a runtime of its own (kept for the manager's lifetime),
// for the server addresses as they are now.
struct ManagerOwner {
  std::unique_ptr<runtime::Runtime> runtime = std::move(*runtime::Runtime::create(2));
  network_manager::SharedNetworkManager manager = make();

  network_manager::SharedNetworkManager make() {
    auto built = runtime->block_on(network_manager::NetworkManager::create());
    return std::make_shared<runtime::AsyncLocked<network_manager::NetworkManager>>(std::move(built));
  }
  // Runs `f` on the manager under its lock; `f` gives a value.
  template <class F>
  auto with_manager(F f) {
    using T = decltype(f(std::declval<network_manager::NetworkManager&>()));
    auto m = manager;
    return runtime->block_on(runtime::co_lambda([m, f]() -> asio::awaitable<T> {
      auto guard = co_await m->lock();
      co_return f(*guard);
    }));
  }
  // Holds the manager's lock from its return until it goes.
  struct Hold {
    runtime::CancellationToken release;
    ~Hold() { release.cancel(); }
  };
  std::unique_ptr<Hold> hold() {
    auto held = std::make_unique<Hold>();
    auto locked = std::make_shared<std::promise<void>>();
    auto done = locked->get_future();
    runtime::spawn_detached(
        runtime->executor(),
        runtime::co_lambda([m = manager, locked, release = held->release]() -> asio::awaitable<void> {
          auto guard = co_await m->lock();
          locked->set_value();
          co_await release.cancelled();
        }));
    done.wait();
    return held;
  }
};

inline std::unique_ptr<exam_server::ExamServer> start_exam_server() {
  const auto& pki = exam_server::process_trusted_pki();
  auto server = std::make_unique<exam_server::ExamServer>(
      exam_server::ServerOptions{pki, exam_server::Certificate::Good, exam_server::ServerMode::Generated, 0});
  exam_server::point_server_addresses_at(server->uri());
  return server;
}

// Expiry texts an hour ahead and an hour back.
inline std::string rfc3339_in(std::chrono::seconds from_now) {
  auto t = network_manager::UtcTime::now().plus_seconds(from_now.count());
  return network_manager::UtcTime{t->seconds, 0}.rfc3339();
}

inline exam_server::Timestamp timestamp_in(std::chrono::seconds from_now) {
  return {network_manager::UtcTime::now().plus_seconds(from_now.count())->seconds, 0};
}

inline nlohmann::json token_args(const std::string& access, const std::string& access_expiry,
                                 const std::string& refresh = "refresh-token-4d2e",
                                 const std::string& refresh_expiry = rfc3339_in(std::chrono::hours(24))) {
  return {{"accessToken", access},
          {"accessTokenExpiration", access_expiry},
          {"refreshToken", refresh},
          {"refreshTokenExpiration", refresh_expiry}};
}

// The exam server, the manager and the frame whose AppState holds it.
struct ServerFrame {
  std::unique_ptr<exam_server::ExamServer> server = start_exam_server();
  ManagerOwner owner;
  frame_test::Frame frame;

  ServerFrame() { frame.state->connection_manager = owner.manager; }
  ~ServerFrame() { server->shutdown(); }

  // Hands the frame assignment tokens that are good for an hour.
  void hand_over_tokens(const std::string& access = "access-token-9c1b") {
    auto a = frame.call("set_assignment_service_refresh_token", token_args(access, rfc3339_in(std::chrono::hours(1))));
    ASSERT_TRUE(a.ok) << a.value;
    ASSERT_EQ(a.value, true);
  }
};

}  // namespace server_test
