/*
 * Spans form a chain through `parent`, and each thread has its own current span, which a new span
 * takes as its parent. A span that passes the level check gets a node that keeps the subscriber it
 * was created under, and the node's later notices go there even if the default has changed since.
 * A scope swaps the current span for its own lifetime; the close is reported when the node's last
 * reference goes.
 */
#include "logging/span.hpp"

#include "logging/subscriber.hpp"

namespace logging {

namespace {
thread_local SpanRef t_current;
std::atomic<std::uint64_t> g_next_span_id{1};
}  // namespace

SpanRef current_span() { return t_current; }

namespace {
void notify_enter(const SpanRef& span) {
  if (span && span->subscriber) span->subscriber->enter_span(*span);
}
void notify_exit(const SpanRef& span) {
  if (span && span->subscriber) span->subscriber->exit_span(*span);
}
}  // namespace

// A null span without `replace` makes the scope inert; with `replace` it leaves the thread without
// a current span until the scope ends.
SpanScope::SpanScope(SpanRef span, bool replace) : active_(span != nullptr || replace) {
  if (!active_) return;
  notify_enter(span);
  previous_ = std::exchange(t_current, std::move(span));
}

SpanScope::~SpanScope() {
  if (!active_) return;
  // Exit is reported while the span is still current. Nested scopes must end in reverse order, or
  // the wrong span is restored.
  notify_exit(t_current);
  t_current = std::move(previous_);
}

std::shared_ptr<void> SpanNode::extension(const void* key) const {
  std::lock_guard lock(mutex_);
  for (const auto& [k, v] : extensions_)
    if (k == key) return v;
  return nullptr;
}

void SpanNode::set_extension(const void* key, std::shared_ptr<void> value) const {
  std::lock_guard lock(mutex_);
  for (auto& [k, v] : extensions_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  extensions_.emplace_back(key, std::move(value));
}

std::vector<Field> SpanNode::fields() const {
  std::lock_guard lock(mutex_);
  return fields_;
}

void SpanNode::record(Field f) {
  {
    std::lock_guard lock(mutex_);
    bool replaced = false;
    for (auto& existing : fields_) {
      if (existing.name == f.name) {
        existing = f;
        replaced = true;
      }
    }
    if (!replaced) fields_.push_back(f);
  }
  // The lock is released by now, so a layer can call fields() on this span without locking
  // `mutex_` twice.
  if (subscriber) subscriber->record(*this, f);
}

SpanNode::~SpanNode() {
  if (subscriber) subscriber->close_span(*this);
}

Span::Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields) {
  if (!logging::enabled(level, target)) return;
  auto sub = default_subscriber();
  if (!sub) return;
  node_ = std::make_shared<SpanNode>();
  node_->id = g_next_span_id.fetch_add(1, std::memory_order_relaxed);
  node_->level = level;
  node_->target = std::string(target);
  node_->name = std::string(name);
  node_->parent = t_current;
  node_->fields_ = std::move(fields);
  node_->subscriber = sub;
  sub->new_span(*node_);
}

void Span::record(Field f) const {
  if (node_) node_->record(std::move(f));
}

}  // namespace logging
