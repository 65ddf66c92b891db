// The library's channel behind server_calls::Channel.
#pragma once

#include <memory>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/generic/generic_stub.h>

#include "server_calls/channel.hpp"

namespace server_calls {

struct ChannelCore {
  std::shared_ptr<grpc::Channel> channel;
  std::string target;
  std::unique_ptr<grpc::GenericStub> stub;
};

}  // namespace server_calls
