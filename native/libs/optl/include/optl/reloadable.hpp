// The reloadable OTLP layers of the subscriber: each holds its core layer
// in a slot that a reload swaps under a write lock; events and spans pass
// under the read lock.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string_view>

#include "logging/subscriber.hpp"
#include "optl/otlp/pipelines.hpp"
#include "optl/trace_data.hpp"

namespace optl {

template <class Core>
class ReloadableSlot {
 public:
  explicit ReloadableSlot(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  void replace(std::shared_ptr<Core> core) {
    std::unique_lock lock(mutex_);
    core_ = std::move(core);
  }
  // Runs `f` on the core under the read lock: a swap waits for it.
  template <class F>
  void with_current(F&& f) const {
    std::shared_lock lock(mutex_);
    if (core_) f(*core_);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<Core> core_;
};

// True when the OTLP logs layer takes the event: info and more severe, and
// a message without "TextualQuestion".
bool textual_question_filter(const logging::Event& event);

class OtlpLogsLayer : public logging::Layer {
 public:
  explicit OtlpLogsLayer(std::shared_ptr<otlp::LogsCoreLayer> core)
      : slot_(std::make_shared<ReloadableSlot<otlp::LogsCoreLayer>>(std::move(core))) {}
  void on_event(const logging::Event& event) override;
  std::weak_ptr<ReloadableSlot<otlp::LogsCoreLayer>> slot() const { return slot_; }

 private:
  std::shared_ptr<ReloadableSlot<otlp::LogsCoreLayer>> slot_;
};

// The trace data of every span it admits, and the reloadable span export.
class OtlpTracesLayer : public logging::Layer {
 public:
  explicit OtlpTracesLayer(std::shared_ptr<otlp::TracesCoreLayer> core)
      : slot_(std::make_shared<ReloadableSlot<otlp::TracesCoreLayer>>(std::move(core))) {}
  void on_event(const logging::Event&) override {}
  void on_new_span(const logging::SpanNode& span) override { data_.on_new_span(span); }
  void on_record(const logging::SpanNode& span, const logging::Field& field) override { data_.on_record(span, field); }
  void on_exit(const logging::SpanNode& span) override { data_.on_exit(span); }
  void on_close(const logging::SpanNode& span) override;
  std::weak_ptr<ReloadableSlot<otlp::TracesCoreLayer>> slot() const { return slot_; }

 private:
  TraceDataLayer data_;
  std::shared_ptr<ReloadableSlot<otlp::TracesCoreLayer>> slot_;
};

}  // namespace optl
