// Human-readable events on standard output, for development.
#pragma once

#include "logging/subscriber.hpp"

namespace optl {

class ConsoleLayer : public logging::Layer {
 public:
  void on_event(const logging::Event& event) override;
};

}  // namespace optl
