// The table of the operations a lockdown core has started: operation id ->
// OperationState, sharded with one lock per shard and no lock over the
// whole table. Every call holds one shard's lock for its own length only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>
#include "lockdown_core/model.hpp"

namespace lockdown_core {

struct OperationState {
  struct Running {
    ApplicableOperation operation;
    std::optional<ApplicableOperation> rollback;
    // Tells one local run from a later run under the same id.
    std::uint64_t run_serial = 0;
    bool operator==(const Running&) const = default;
  };
  struct Stopped {
    bool operator==(const Stopped&) const = default;
  };

  std::variant<Running, Stopped> value;

  bool is_running() const { return std::holds_alternative<Running>(value); }
  const Running* running() const { return std::get_if<Running>(&value); }
  bool operator==(const OperationState&) const = default;
};

std::string debug_text(const OperationState& state);

class OperationStates {
 public:
  std::optional<OperationState> get(std::int64_t id) const;
  void insert(std::int64_t id, OperationState state);
  // Calls `change` with the entry under the shard's lock; false when absent.
  bool update(std::int64_t id, const std::function<void(OperationState&)>& change);
  // Removes the entry when `should_remove` says so, under the shard's lock.
  void erase_if(std::int64_t id, const std::function<bool(const OperationState&)>& should_remove);
  // A copy of every entry, one shard after the other.
  std::vector<std::pair<std::int64_t, OperationState>> snapshot() const;
  bool any_running() const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<std::int64_t, OperationState> entries;
  };
  Shard& shard(std::int64_t id) { return shards_[static_cast<std::uint64_t>(id) % kShards]; }
  const Shard& shard(std::int64_t id) const { return shards_[static_cast<std::uint64_t>(id) % kShards]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace lockdown_core
