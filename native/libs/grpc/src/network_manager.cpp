/*
 * Creates the manager that holds one client entry per service, rebuilds those entries, and hands
 * out one shared instance for the process. Creation and set_region both run init_clients, which
 * starts all the rebuilds, collects their entries and then attaches assignment tokens that came
 * too early. network_manager() creates the instance on first use and puts it in a cell, from which
 * later callers get it behind an async lock.
 */
#include "network_manager/network_manager.hpp"

#include <mutex>

#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "logging/log.hpp"
#include "network_manager/rebuild_task.hpp"
#include "runtime/task.hpp"

namespace network_manager {
namespace {

constexpr std::string_view kNetworkManagerTarget = "grpc::network_manager";

// The process-wide cell: empty until the first creation completes, then
// never emptied.
struct ManagerCell {
  // Guards value for the length of a pointer copy and is never held across a co_await. permit is
  // the lock for the long wait while the manager is created.
  std::mutex lock;
  SharedNetworkManager value;
  runtime::AsyncMutex permit;

  SharedNetworkManager get() {
    std::lock_guard guard(lock);
    return value;
  }
  void set(SharedNetworkManager v) {
    std::lock_guard guard(lock);
    value = std::move(v);
  }
};

ManagerCell& cell() {
  static auto* c = new ManagerCell();  // lives until the process ends
  return *c;
}

}  // namespace

asio::awaitable<NetworkManager> NetworkManager::create() {
  HttpClient http_client;
  co_return co_await create(std::move(http_client));
}

asio::awaitable<NetworkManager> NetworkManager::create(HttpClient http_client) {
  warn_about_address_overrides();
  NetworkManager manager{.http_client = std::move(http_client)};
  co_await manager.init_clients();
  co_return manager;
}

asio::awaitable<void> NetworkManager::init_clients() {
  // Read once, so that all the rebuilds use the same region even if the field changes during the
  // waits.
  const Region current = region;
  // The six rebuilds interleave on one strand and never run in parallel.
  // Each works on a copy of its entry, so an abandoned wait here leaves the
  // manager's fields alone.
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::any_io_executor(asio::make_strand(executor));
  // Every rebuild is started before the first one is awaited; awaiting each right after its start
  // would run them one after another.
  auto assignment = spawn_rebuild<AssignmentKind>(strand, assignment_client, http_client, current);
  auto intserver = spawn_rebuild<IntServerKind>(strand, intserver_client, http_client, current);
  auto event = spawn_rebuild<EventKind>(strand, event_client, http_client, current);
  auto lockdown = spawn_rebuild<LockdownKind>(strand, lockdown_client, http_client, current);
  auto iam = spawn_rebuild<IamKind>(strand, iam_client, http_client, current);
  auto lis = spawn_rebuild<LisKind>(strand, lis_client, http_client, current);
  co_await take_rebuilt_entry<AssignmentKind>(assignment, assignment_client);
  co_await take_rebuilt_entry<IntServerKind>(intserver, intserver_client);
  co_await take_rebuilt_entry<EventKind>(event, event_client);
  co_await take_rebuilt_entry<LockdownKind>(lockdown, lockdown_client);
  co_await take_rebuilt_entry<IamKind>(iam, iam_client);
  co_await take_rebuilt_entry<LisKind>(lis, lis_client);
  // Comes after the entries are taken, because the tokens can be attached only once
  // assignment_client is there.
  co_await attach_pending_tokens();
}

asio::awaitable<void> NetworkManager::set_region(Region new_region) {
  // Must be set first, since init_clients reads the region from the field.
  region = new_region;
  co_await init_clients();
}

// Success can also mean that the tokens were merely kept: without an assignment client they wait
// for attach_pending_tokens, and a later pair replaces an earlier one. With a client, the new
// record is built completely before it is stored, so a failure leaves the previous credentials in
// place.
asio::awaitable<Result<void>> NetworkManager::set_assignment_tokens(StoredToken access_token,
                                                                    StoredToken refresh_token) {
  if (!assignment_client) {
    pending_assignment_tokens = PendingTokens{std::move(access_token), std::move(refresh_token)};
    HV_INFO(kNetworkManagerTarget, "assignment tokens kept until the assignment client exists");
    co_return Result<void>{};
  }
  TokenSlot slot(std::move(access_token));
  std::string client_id;
  auto record = co_await create_authenticated_client<AssignmentKind>(std::move(refresh_token), std::move(client_id),
                                                                     std::move(slot), http_client, region);
  if (!record) {
    HV_ERROR(kNetworkManagerTarget,
             fmt::format("Failed to recreate authenticated client: {}", record.error().plain_text()));
    co_return std::unexpected(std::move(record.error()));
  }
  assignment_client->authenticated = std::move(*record);
  co_return Result<void>{};
}

asio::awaitable<void> NetworkManager::attach_pending_tokens() {
  if (!pending_assignment_tokens || !assignment_client) co_return;
  PendingTokens tokens = *pending_assignment_tokens;
  // Emptied before the wait, so that anything found here afterwards is newer. If pair A fails to
  // attach while pair B was stored, B stays and A is dropped.
  pending_assignment_tokens.reset();
  // Copies go into the call because tokens may have to be put back whole.
  StoredToken access = tokens.access_token;
  StoredToken refresh = tokens.refresh_token;
  auto attached = co_await set_assignment_tokens(std::move(access), std::move(refresh));
  // Kept for the next build when this one could not take them, unless
  // newer tokens came meanwhile.
  if (!attached && !pending_assignment_tokens) pending_assignment_tokens = std::move(tokens);
}

asio::awaitable<SharedNetworkManager> network_manager() {
  auto& c = cell();
  if (auto existing = c.get()) co_return existing;
  auto permit = co_await c.permit.lock();
  // Looks again under the permit. When two callers both find the cell empty, the first creates the
  // manager while the second waits, and the second then finds it here instead of creating another.
  if (auto existing = c.get()) co_return existing;
  auto manager = co_await NetworkManager::create();
  auto shared = std::make_shared<runtime::AsyncLocked<NetworkManager>>(std::move(manager));
  // Stored while the permit is still held, so the next holder is sure to see it.
  c.set(shared);
  co_return shared;
}

}  // namespace network_manager
