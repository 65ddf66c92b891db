// Spans: named scopes with fields. A span is entered RAII-style; the current
// span is per thread and follows asynchronous tasks through the runtime's
// span-carrying executor.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "logging/field.hpp"
#include "logging/level.hpp"

namespace logging {

class Subscriber;

struct SpanNode {
  std::uint64_t id = 0;
  Level level = Level::Info;
  std::string target;
  std::string name;
  std::shared_ptr<const SpanNode> parent;
  std::shared_ptr<Subscriber> subscriber;  // the subscriber that saw it open

  std::vector<Field> fields() const;
  void record(Field f);
  ~SpanNode();

  // Data a layer keeps with the span (trace identifiers and times), found
  // by the key the layer chose; null when none was stored.
  std::shared_ptr<void> extension(const void* key) const;
  void set_extension(const void* key, std::shared_ptr<void> value) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Field> fields_;
  mutable std::vector<std::pair<const void*, std::shared_ptr<void>>> extensions_;
  friend class Span;
};

using SpanRef = std::shared_ptr<const SpanNode>;

// The current span of this thread (may be null).
SpanRef current_span();

// Makes `span` current on this thread for the guard's lifetime. A null span
// changes nothing, unless `replace` is set (executors that run a task make
// exactly the task's span current, even none).
class SpanScope {
 public:
  explicit SpanScope(SpanRef span, bool replace = false);
  ~SpanScope();
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;

 private:
  SpanRef previous_;
  bool active_;
};

class Span {
 public:
  Span() = default;  // disabled
  // Opens a span whose parent is the current span, if any layer wants it.
  Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields = {});

  bool is_disabled() const { return node_ == nullptr; }
  SpanRef node() const { return node_; }
  void record(Field f) const;

  // RAII: the span is current until the returned guard ends. Do not hold it
  // across a co_await; instrument the task instead.
  [[nodiscard]] SpanScope enter() const { return SpanScope(node_); }

 private:
  std::shared_ptr<SpanNode> node_;
};

}  // namespace logging
