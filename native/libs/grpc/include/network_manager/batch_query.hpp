// The event client's batch operation: up to 8 batches at a time, each on its
// own copy of the event client with retries of its own, outcomes in batch
// order.
#pragma once

#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

#include <asio/this_coro.hpp>

#include "network_manager/queries.hpp"
#include "runtime/mpsc.hpp"

namespace network_manager {

inline constexpr std::size_t kBatchConcurrency = 8;

using BatchOutcome = std::expected<void, server_calls::Status>;

namespace detail {

struct FinishedBatch {
  std::size_t index;
  BatchOutcome outcome;
  server_calls::EventServiceClient client;
};

// One batch task: attempts on its client copy until success, a status that
// is not retried, or the batch back-off gives no further wait.
template <class Item, class PerBatch>
asio::awaitable<void> run_batch_task(server_calls::EventServiceClient client, std::vector<Item> batch,
                                     std::size_t index, PerBatch per_batch,
                                     runtime::mpsc::UnboundedSender<FinishedBatch> done) {
  BatchOutcome outcome;
  // A copy to hand back should the attempt fault with the client moved away.
  const server_calls::EventServiceClient spare = client;
  try {
    server_calls::BackoffState backoff(server_calls::batch_backoff_policy());
    for (;;) {
      auto attempt = co_await per_batch(std::move(client), batch);
      client = std::move(attempt.first);
      outcome = std::move(attempt.second);
      if (outcome || !server_calls::is_retryable(outcome.error())) break;
      const auto wait = backoff.next_wait();
      if (!wait) break;
      co_await runtime::sleep(std::chrono::duration_cast<runtime::Duration>(*wait));
    }
  } catch (const std::exception& e) {
    // A fault of the task still hands its copy back and counts as a failure.
    outcome = std::unexpected(server_calls::Status(server_calls::Code::Internal, e.what()));
    client = spare;
  }
  done.send(FinishedBatch{index, std::move(outcome), std::move(client)});
}

// The batches taken one at a time from `next_batch`, only when a task can
// start: at most kBatchConcurrency batches are held at once.
template <class Item, class NextBatch, class PerBatch>
asio::awaitable<std::vector<BatchOutcome>> run_batch_source(NetworkManager& manager, NextBatch next_batch,
                                                            PerBatch per_batch) {
  co_await ensure_client<EventKind>(manager, manager.event_client);
  if (!manager.event_client) {
    co_return std::vector<BatchOutcome>{std::unexpected(no_client_available())};
  }
  std::vector<server_calls::EventServiceClient> pool(kBatchConcurrency, manager.event_client->client);
  auto channel = runtime::mpsc::unbounded_channel<FinishedBatch>();
  auto& done = channel.second;
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::pair<std::size_t, BatchOutcome>> noted;
  std::size_t running = 0;
  // The channel stays open while this holds a sender: every task's end
  // comes.
  auto take_finished = [&](std::optional<FinishedBatch> finished) {
    if (!finished) return;
    noted.emplace_back(finished->index, std::move(finished->outcome));
    pool.push_back(std::move(finished->client));
  };
  for (std::size_t i = 0;; ++i) {
    if (running == kBatchConcurrency) {
      auto finished = co_await done.recv();
      --running;
      take_finished(std::move(finished));
    }
    std::optional<std::vector<Item>> batch = co_await next_batch();
    if (!batch) break;
    auto client = std::move(pool.back());
    pool.pop_back();
    ++running;
    PerBatch task_op = per_batch;
    auto task_done = channel.first;
    auto task = run_batch_task<Item, PerBatch>(std::move(client), std::move(*batch), i, std::move(task_op),
                                               std::move(task_done));
    runtime::spawn_detached(executor, std::move(task));
  }
  for (; running > 0; --running) {
    auto finished = co_await done.recv();
    take_finished(std::move(finished));
  }
  std::sort(noted.begin(), noted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<BatchOutcome> outcomes;
  outcomes.reserve(noted.size());
  for (auto& [index, outcome] : noted) outcomes.push_back(std::move(outcome));
  co_return outcomes;
}

// The batches of a list as a batch source.
template <class Item>
struct ListedBatches {
  std::vector<std::vector<Item>> batches;
  std::size_t next = 0;
  asio::awaitable<std::optional<std::vector<Item>>> operator()() {
    if (next == batches.size()) co_return std::nullopt;
    co_return std::move(batches[next++]);
  }
};

}  // namespace detail

// `next_batch()` -> awaitable<optional<vector<Item>>>: the batches in order,
// none after the last. Otherwise as below.
template <class Item, class NextBatch, class PerBatch>
asio::awaitable<std::vector<BatchOutcome>> batch_query_event_client_from(NetworkManager& manager, NextBatch next_batch,
                                                                         PerBatch per_batch) {
  auto inner =
      detail::run_batch_source<Item, NextBatch, PerBatch>(manager, std::move(next_batch), std::move(per_batch));
  co_return co_await detail::in_span("batch_query_event_client", std::move(inner));
}

// `per_batch(client copy, batch)` -> awaitable<pair<client copy, BatchOutcome>>:
// one attempt. Without an event client the single failure "no client
// available", whatever the number of batches.
template <class Item, class PerBatch>
asio::awaitable<std::vector<BatchOutcome>> batch_query_event_client(NetworkManager& manager,
                                                                    std::vector<std::vector<Item>> batches,
                                                                    PerBatch per_batch) {
  detail::ListedBatches<Item> listed{std::move(batches)};
  auto inner = detail::run_batch_source<Item, detail::ListedBatches<Item>, PerBatch>(manager, std::move(listed),
                                                                                     std::move(per_batch));
  co_return co_await detail::in_span("batch_query_event_client", std::move(inner));
}

}  // namespace network_manager
