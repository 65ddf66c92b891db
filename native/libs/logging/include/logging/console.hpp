// Events as lines of text on a stream, for programs that a person runs from a
// terminal: they show why a call failed.
#pragma once

#include <cstdio>
#include <mutex>

#include "logging/subscriber.hpp"

namespace logging {

// "WARN grpc::network_manager: failed to create client channel err=... client=..."
class ConsoleLayer : public Layer {
 public:
  explicit ConsoleLayer(std::FILE* stream) : stream_(stream) {}
  void on_event(const Event& event) override;
  void flush() override;

 private:
  std::mutex mutex_;
  std::FILE* stream_;
};

// Makes a subscriber with one console layer on standard error the process's
// default. The filter is $HV_LOG when it holds valid directives, else
// `directives` (such as "warn").
void log_to_stderr(std::string_view directives);

}  // namespace logging
