/*
 * Holds the state of operations by id, spread over shards with a mutex of their own, so work on
 * one id blocks just the ids that share its shard. Lookups hand out copies, while changes and
 * conditional removals run a callback under the shard's lock. The methods that walk the whole map
 * lock one shard after another, so their result may mix moments and can be outdated on return.
 */
#include "lockdown_core/operation_state.hpp"

#include "base/debug_text.hpp"

namespace lockdown_core {

std::string debug_text(const OperationState& state) {
  if (auto* running = state.running())
    return base::debug::Record("Running")
        .field("operation", running->operation)
        .field("rollback", running->rollback)
        .finish();
  return "Stopped";
}

std::optional<OperationState> OperationStates::get(std::int64_t id) const {
  const Shard& s = shard(id);
  std::lock_guard lock(s.mutex);
  auto found = s.entries.find(id);
  if (found == s.entries.end()) return std::nullopt;
  return found->second;
}

void OperationStates::insert(std::int64_t id, OperationState state) {
  Shard& s = shard(id);
  std::lock_guard lock(s.mutex);
  s.entries.insert_or_assign(id, std::move(state));
}

// `change` runs with the shard's mutex held, so it should be short and stay out of this map's
// methods. An unknown id returns false and creates no entry.
bool OperationStates::update(std::int64_t id, const std::function<void(OperationState&)>& change) {
  Shard& s = shard(id);
  std::lock_guard lock(s.mutex);
  auto found = s.entries.find(id);
  if (found == s.entries.end()) return false;
  change(found->second);
  return true;
}

// The test and the removal share one lock, so the entry cannot change between them.
void OperationStates::erase_if(std::int64_t id, const std::function<bool(const OperationState&)>& should_remove) {
  Shard& s = shard(id);
  std::lock_guard lock(s.mutex);
  auto found = s.entries.find(id);
  if (found != s.entries.end() && should_remove(found->second)) s.entries.erase(found);
}

std::vector<std::pair<std::int64_t, OperationState>> OperationStates::snapshot() const {
  std::vector<std::pair<std::int64_t, OperationState>> out;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mutex);
    for (const auto& entry : s.entries) out.push_back(entry);
  }
  return out;
}

bool OperationStates::any_running() const {
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mutex);
    for (const auto& [id, state] : s.entries)
      if (state.is_running()) return true;
  }
  return false;
}

std::size_t OperationStates::size() const {
  std::size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mutex);
    n += s.entries.size();
  }
  return n;
}

}  // namespace lockdown_core
