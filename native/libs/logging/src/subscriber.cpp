/*
 * Decides which events and span notices reach which layer, and holds the process-wide default
 * subscriber. emit() takes the default and dispatches to it; the subscriber then asks each layer's
 * own filter before passing the event on. A filter is a default level plus per-target directives
 * read from text. Setting the default also publishes its lowest level in an atomic, so add the
 * layers first and set the subscriber afterwards.
 */
#include "logging/subscriber.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace logging {

namespace detail {
std::atomic<int> g_min_level{5};
}

namespace {
// Above every level, so a threshold of `kOff` is never reached.
constexpr int kOff = 5;

std::shared_mutex g_default_mutex;
std::shared_ptr<Subscriber> g_default;

// Matches whole path segments: "a" covers "a" and "a::b" but not "ab", since what follows the
// prefix must begin with "::".
bool target_matches(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

std::optional<int> parse_level_or_off(std::string_view text) {
  if (text == "off" || text == "OFF") return kOff;
  if (auto l = parse_level(text)) return static_cast<int>(*l);
  return std::nullopt;
}
}  // namespace

// Reads comma-separated parts: "warn,a=debug,b" gives default warn, `a` at debug and `b` at trace.
// Empty parts are skipped, so empty text leaves the default at error. When several bare levels are
// given, the last one wins.
std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter f(Level::Error);
  f.default_level_ = static_cast<int>(Level::Error);
  size_t pos = 0;
  while (pos <= directives.size()) {
    size_t comma = directives.find(',', pos);
    if (comma == std::string_view::npos) comma = directives.size();
    std::string_view part = directives.substr(pos, comma - pos);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    pos = comma + 1;
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level_or_off(part);
      if (level) {
        f.default_level_ = *level;
      } else {
        // A bare target enables everything under it.
        f.directives_.push_back({std::string(part), static_cast<int>(Level::Trace)});
      }
      continue;
    }
    auto level = parse_level_or_off(part.substr(eq + 1));
    // One bad part rejects the whole text. Blanks around '=' are not trimmed, so "a = debug" fails
    // here too.
    if (!level || eq == 0) return std::nullopt;
    f.directives_.push_back({std::string(part.substr(0, eq)), *level});
  }
  // Longest target first, so the first match in enabled() is the most specific one. The stable
  // sort keeps equal targets in written order, so the first of two duplicates wins.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  int l = static_cast<int>(level);
  for (const auto& d : directives_) {
    if (target_matches(d.target, target)) return l >= d.level;
  }
  return l >= default_level_;
}

// The lowest threshold anywhere in the filter: "warn,a=trace" gives trace, because an event below
// it cannot pass any directive.
int Filter::min_level() const {
  int m = default_level_;
  for (const auto& d : directives_) m = std::min(m, d.level);
  return m;
}

void Subscriber::add_layer(std::shared_ptr<Layer> layer, Filter filter) {
  // set_default_subscriber() reads this minimum once; a layer added later would not lower the
  // published level. `layers_` is also read without a lock.
  min_level_ = std::min(min_level_, filter.min_level());
  layers_.push_back({std::move(layer), std::move(filter)});
}

bool Subscriber::enabled(Level level, std::string_view target) const {
  return std::any_of(layers_.begin(), layers_.end(), [&](const Entry& e) { return e.filter.enabled(level, target); });
}

void Subscriber::dispatch(const Event& event) const {
  for (const auto& e : layers_)
    if (e.filter.enabled(event.level, event.target)) e.layer->on_event(event);
}

// The span's own level and target decide here and in the other span notices, so a layer that saw a
// span open also sees it close.
void Subscriber::new_span(const SpanNode& span) const {
  for (const auto& e : layers_)
    if (e.filter.enabled(span.level, span.target)) e.layer->on_new_span(span);
}

void Subscriber::close_span(const SpanNode& span) const {
  for (const auto& e : layers_)
    if (e.filter.enabled(span.level, span.target)) e.layer->on_close(span);
}

void Subscriber::record(const SpanNode& span, const Field& field) const {
  for (const auto& e : layers_)
    if (e.filter.enabled(span.level, span.target)) e.layer->on_record(span, field);
}

void Subscriber::enter_span(const SpanNode& span) const {
  for (const auto& e : layers_)
    if (e.filter.enabled(span.level, span.target)) e.layer->on_enter(span);
}

void Subscriber::exit_span(const SpanNode& span) const {
  for (const auto& e : layers_)
    if (e.filter.enabled(span.level, span.target)) e.layer->on_exit(span);
}

void Subscriber::flush() const {
  for (const auto& e : layers_) e.layer->flush();
}

// The returned reference keeps the subscriber alive for the caller even if another thread replaces
// the default meanwhile.
std::shared_ptr<Subscriber> default_subscriber() {
  std::shared_lock lock(g_default_mutex);
  return g_default;
}

void set_default_subscriber(std::shared_ptr<Subscriber> subscriber) {
  std::unique_lock lock(g_default_mutex);
  detail::g_min_level.store(subscriber ? subscriber->min_level() : kOff, std::memory_order_relaxed);
  g_default = std::move(subscriber);
}

// Scopes have to end in reverse order, since each puts back the default it found.
ScopedSubscriber::ScopedSubscriber(std::shared_ptr<Subscriber> subscriber) : previous_(default_subscriber()) {
  set_default_subscriber(std::move(subscriber));
}

ScopedSubscriber::~ScopedSubscriber() { set_default_subscriber(std::move(previous_)); }

void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields, const char* file,
          int line) {
  auto sub = default_subscriber();
  if (!sub) return;
  // Held in a local so that the raw pointer in the event stays valid during dispatch.
  auto span = current_span();
  Event event{level, target, message, fields, span.get(), file, line};
  sub->dispatch(event);
}

}  // namespace logging
