// The subscriber: layers, each with its own filter, and the process-wide default.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logging/field.hpp"
#include "logging/level.hpp"
#include "logging/span.hpp"

namespace logging {

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  const std::vector<Field>& fields;
  const SpanNode* span;  // current span, or null
  const char* file;
  int line;
};

// Decides per level and target whether a layer sees a record.
class Filter {
 public:
  // Accepts everything at `level` and above.
  explicit Filter(Level level = Level::Trace) : default_level_(static_cast<int>(level)) {}
  // Directives like "info,lockdown_core=debug,lockdown_ipc::server=trace".
  // A bare level sets the default; `target=level` applies to that module and
  // its children, the longest matching target wins; "off" disables.
  static std::optional<Filter> parse(std::string_view directives);

  bool enabled(Level level, std::string_view target) const;
  // The lowest level this filter can accept anywhere (for the fast path).
  int min_level() const;

 private:
  struct Directive {
    std::string target;
    int level;  // 5 = off
  };
  int default_level_;
  std::vector<Directive> directives_;  // longest target first
};

class Layer {
 public:
  virtual ~Layer() = default;
  virtual void on_event(const Event& event) = 0;
  virtual void on_new_span(const SpanNode&) {}
  virtual void on_close(const SpanNode&) {}
  virtual void on_record(const SpanNode&, const Field&) {}
  // The span became current on a thread / stopped being current there.
  virtual void on_enter(const SpanNode&) {}
  virtual void on_exit(const SpanNode&) {}
  virtual void flush() {}
};

class Subscriber {
 public:
  void add_layer(std::shared_ptr<Layer> layer, Filter filter = Filter());

  bool enabled(Level level, std::string_view target) const;
  void dispatch(const Event& event) const;
  void new_span(const SpanNode& span) const;
  void close_span(const SpanNode& span) const;
  void record(const SpanNode& span, const Field& field) const;
  void enter_span(const SpanNode& span) const;
  void exit_span(const SpanNode& span) const;
  void flush() const;
  int min_level() const { return min_level_; }

 private:
  struct Entry {
    std::shared_ptr<Layer> layer;
    Filter filter;
  };
  std::vector<Entry> layers_;
  int min_level_ = 5;
};

// The process-wide default subscriber (none at start: everything disabled).
std::shared_ptr<Subscriber> default_subscriber();
void set_default_subscriber(std::shared_ptr<Subscriber> subscriber);

// Installs a subscriber and restores the previous one when it ends (tests).
class ScopedSubscriber {
 public:
  explicit ScopedSubscriber(std::shared_ptr<Subscriber> subscriber);
  ~ScopedSubscriber();
  ScopedSubscriber(const ScopedSubscriber&) = delete;
  ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;

 private:
  std::shared_ptr<Subscriber> previous_;
};

namespace detail {
extern std::atomic<int> g_min_level;
}

// Cheap check first: one atomic load when nothing listens at that level.
inline bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) < detail::g_min_level.load(std::memory_order_relaxed)) return false;
  auto sub = default_subscriber();
  return sub && sub->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields,
          const char* file = "", int line = 0);

}  // namespace logging
