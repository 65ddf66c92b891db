// The six client entries of the manager and what differs between them: the
// stub, the server address and the name in log events.
#pragma once

#include <string_view>

#include "network_manager/service.hpp"
#include "server_calls/service_stubs.hpp"

namespace network_manager {

// Compile-time tag with no state: templates such as ClientWrapper and run_query take it as Kind,
// so each entry becomes a distinct type and the wrong pairing of field and kind does not compile.
struct AssignmentKind {
  using Stub = server_calls::AssignmentServiceClient;
  static constexpr Service service = Service::Assignment;
  static constexpr std::string_view field_name = "assignment_client";
  // True for this kind alone: its access token is renewed by the RefreshToken call, while the
  // other five use the OAuth refresh.
  static constexpr bool refreshes_by_rpc = true;
};
struct IntServerKind {
  using Stub = server_calls::IntServerServiceClient;
  // Deliberately the same service as AssignmentKind: both stubs reach one server address, so an
  // override of the assignment address moves both.
  static constexpr Service service = Service::Assignment;
  static constexpr std::string_view field_name = "intserver_client";
  static constexpr bool refreshes_by_rpc = false;
};
struct EventKind {
  using Stub = server_calls::EventServiceClient;
  static constexpr Service service = Service::Event;
  // Also the value logged as "client" when a rebuild starts or faults.
  static constexpr std::string_view field_name = "event_client";
  static constexpr bool refreshes_by_rpc = false;
};
struct LockdownKind {
  using Stub = server_calls::LockdownServiceClient;
  static constexpr Service service = Service::Lockdown;
  static constexpr std::string_view field_name = "lockdown_client";
  static constexpr bool refreshes_by_rpc = false;
};
struct IamKind {
  using Stub = server_calls::IamServiceClient;
  static constexpr Service service = Service::IAM;
  static constexpr std::string_view field_name = "iam_client";
  static constexpr bool refreshes_by_rpc = false;
};
struct LisKind {
  using Stub = server_calls::LisServiceClient;
  static constexpr Service service = Service::LIS;
  static constexpr std::string_view field_name = "lis_client";
  static constexpr bool refreshes_by_rpc = false;
};

}  // namespace network_manager
