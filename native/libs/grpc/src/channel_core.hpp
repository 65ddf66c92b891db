// The library's channel behind server_calls::Channel.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/generic/generic_stub.h>

#include "server_calls/channel.hpp"

namespace server_calls {

// One library channel and the stub over it.
struct ChannelLink {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<grpc::GenericStub> stub;
};

struct ChannelCore {
  std::string target;
  // A new library channel to the same server with the same settings.
  std::function<std::shared_ptr<grpc::Channel>()> open;

  // The link a call takes. A library channel whose last connection attempt
  // failed fails every call at once with that attempt's error until its
  // reconnect backoff (growing by 1.6 up to minutes) has passed, even when
  // the server listens again: such a link is replaced by a new one, whose
  // first call makes a connection attempt of its own.
  std::shared_ptr<ChannelLink> link_for_call();
  void set_link(std::shared_ptr<grpc::Channel> channel);

 private:
  std::mutex mutex_;
  std::shared_ptr<ChannelLink> link_;
};

}  // namespace server_calls
