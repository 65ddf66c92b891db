/*
 * Keeps one process-wide set of backends behind a mutex. The first request builds the defaults,
 * and installing or scoping a set swaps the shared pointer, so callers that already hold a set
 * keep it alive.
 */
#include "platform/backends.hpp"

#include <mutex>

namespace platform {

namespace {

std::mutex& set_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const Backends>& current_set() {
  static std::shared_ptr<const Backends> set;
  return set;
}

}  // namespace

std::shared_ptr<const Backends> backends() {
  std::lock_guard lock(set_mutex());
  auto& set = current_set();
  if (!set) set = std::make_shared<const Backends>(make_default_backends());
  return set;
}

void install_backends(Backends set) {
  auto made = std::make_shared<const Backends>(std::move(set));
  std::lock_guard lock(set_mutex());
  current_set() = std::move(made);
}

ScopedBackends::ScopedBackends(Backends set) {
  auto made = std::make_shared<const Backends>(std::move(set));
  std::lock_guard lock(set_mutex());
  previous_ = std::move(current_set());
  current_set() = std::move(made);
}

ScopedBackends::~ScopedBackends() {
  std::lock_guard lock(set_mutex());
  // Scopes must end in reverse order of creation. A null previous set makes backends() build the
  // defaults again.
  current_set() = std::move(previous_);
}

}  // namespace platform
