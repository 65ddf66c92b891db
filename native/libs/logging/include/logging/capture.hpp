// A layer that records events and spans, for tests.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logging/subscriber.hpp"

namespace logging {

struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  std::vector<std::string> spans;  // names of the enclosing spans, outermost first

  // Plain text of a field, if present.
  std::optional<std::string> field(std::string_view name) const;
  bool in_span(std::string_view name) const;
};

struct CapturedSpan {
  std::uint64_t id;
  Level level;
  std::string target;
  std::string name;
  std::vector<Field> fields;
  std::optional<std::string> parent;
  bool closed = false;
  std::optional<std::string> field(std::string_view name) const;
};

class CaptureLayer : public Layer {
 public:
  void on_event(const Event& event) override;
  void on_new_span(const SpanNode& span) override;
  void on_close(const SpanNode& span) override;
  void on_record(const SpanNode& span, const Field& field) override;

  std::vector<CapturedEvent> events() const;
  std::vector<CapturedSpan> spans() const;
  // Events with this message, in order.
  std::vector<CapturedEvent> find(std::string_view message) const;
  bool contains(std::string_view message) const { return !find(message).empty(); }
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
  std::vector<CapturedSpan> spans_;
};

// Installs a subscriber with one capture layer for the guard's lifetime.
class LogCapture {
 public:
  explicit LogCapture(Level level = Level::Trace);
  CaptureLayer& operator*() { return *layer_; }
  CaptureLayer* operator->() { return layer_.get(); }

 private:
  std::shared_ptr<CaptureLayer> layer_;
  std::unique_ptr<ScopedSubscriber> scope_;
};

}  // namespace logging
