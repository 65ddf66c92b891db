/*
 * Carries one scripted call from arrival to status over a CallIo. serve_call creates a CallRecord,
 * which takes the reply and publishes the record, then reads the requests, waits out a hold or
 * delay, sends metadata and messages, and finishes. The record is shared with the state, so once
 * published it is changed under the state's mutex, and each change wakes the waiters. That lets
 * tests follow a call while it runs.
 */
#include "server_state.hpp"

#include <algorithm>
#include <chrono>

#include "assignment/service/v1/assignment_service.pb.h"

namespace exam_server {
namespace {

using namespace std::chrono_literals;

// One call's record and reply, updated under the state's lock.
class CallRecord {
 public:
  // Fills the record without the lock, as no other thread can see it until it is pushed onto
  // `records` below.
  CallRecord(ExamServer::State& state, Method method, grpc::ServerContext* context)
      : state_(state), record_(std::make_shared<RecordedCall>()) {
    record_->method = method;
    record_->path = std::string(method_path(method));
    const grpc::string_ref authority = context->ExperimentalGetAuthority();
    record_->authority.assign(authority.data(), authority.size());
    record_->peer = context->peer();
    for (const auto& [key, value] : context->client_metadata())
      record_->metadata.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    record_->arrived = std::chrono::steady_clock::now();
    // Stored as the time left at arrival. A call without a deadline reports max(), from which no
    // useful span could be computed, so the field is left untouched.
    if (const auto deadline = context->deadline(); deadline != std::chrono::system_clock::time_point::max()) {
      record_->deadline =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::system_clock::now());
    }

    std::lock_guard lock(state_.mutex);
    auto& script = state_.script(method);
    // A queued reply is moved out and serves one call; the fallback is copied and stays for later
    // ones.
    if (script.queue.empty()) {
      reply_ = script.fallback;
    } else {
      reply_ = std::move(script.queue.front());
      script.queue.pop_front();
    }
    // Index, reply and place in `records` are taken under one lock, so concurrent calls get them
    // in the same order.
    record_->index = state_.next_index++;
    // Only a release after this moment frees the call; earlier ones do not count for it.
    releases_at_arrival_ = state_.releases;
    state_.records.push_back(record_);
    state_.changed.notify_all();
  }

  const Reply& reply() const { return reply_; }

  void add_message(std::string bytes) {
    std::lock_guard lock(state_.mutex);
    record_->messages.push_back(std::move(bytes));
    state_.changed.notify_all();
  }

  std::size_t message_count() const {
    std::lock_guard lock(state_.mutex);
    return record_->messages.size();
  }

  void set_client_done() {
    std::lock_guard lock(state_.mutex);
    record_->client_done = true;
    state_.changed.notify_all();
  }

  // Waits until a held reply is released, then out the reply's delay; false
  // when the server stops or the client cancels first.
  bool wait_before_reply(grpc::ServerContext* context) const {
    std::unique_lock lock(state_.mutex);
    // max() means that the delay has not started. It starts when the hold ends, not at arrival: a
    // reply with a 50 ms delay, released after 200 ms, goes out after about 250 ms.
    auto until = std::chrono::steady_clock::time_point::max();
    while (!state_.stopping && !context->IsCancelled()) {
      const auto now = std::chrono::steady_clock::now();
      if (until == std::chrono::steady_clock::time_point::max()) {
        if (reply_.held && state_.releases == releases_at_arrival_) {
          // A cancelled call does not notify `changed`, so the wait is cut into steps of 20 ms to
          // look at IsCancelled again. The lock is free during each step.
          state_.changed.wait_for(lock, 20ms);
          continue;
        }
        until = now + reply_.delay;
      }
      if (now >= until) return true;
      state_.changed.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now, 20ms));
    }
    return false;
  }

  // The normal message is built when it is sent, so a token or config changed during a hold still
  // shows in it. Takes the mutex itself; the caller must not hold it.
  std::string message_bytes(const std::optional<std::string>& message) const {
    if (message) return *message;
    std::lock_guard lock(state_.mutex);
    return state_.normal_message_locked(record_->method);
  }

  grpc::Status finish(grpc::Status status) {
    std::function<void(const RecordedCall&)> observer;
    RecordedCall snapshot;
    {
      std::lock_guard lock(state_.mutex);
      record_->ended = true;
      record_->code = status.error_code();
      record_->status_message = status.error_message();
      state_.changed.notify_all();
      // The observer is copied under the lock but called after it is released, with a snapshot. It
      // can then use the server's locking methods, which would deadlock on this non-recursive
      // mutex otherwise.
      observer = state_.observer;
      if (observer) snapshot = *record_;
    }
    if (observer) observer(snapshot);
    return status;
  }

 private:
  ExamServer::State& state_;
  std::shared_ptr<RecordedCall> record_;
  Reply reply_;
  std::uint64_t releases_at_arrival_ = 0;
};

// Reads request messages until the reply's rejection point or the end of
// the client's stream.
void read_requests(CallRecord& call, CallIo& io, grpc::ServerContext* context) {
  const auto& limit = call.reply().reject_after;
  std::string bytes;
  // Without a limit this reads to the end of the client's stream. On reaching a limit it stops
  // without another read, so client_done stays unset even if the client has sent its last message.
  while (!limit || call.message_count() < *limit) {
    if (!io.read(&bytes)) {
      // A read also ends when the call is cancelled; that is no end of the
      // client's stream.
      if (!context->IsCancelled()) call.set_client_done();
      return;
    }
    call.add_message(std::move(bytes));
  }
}

}  // namespace

std::string ExamServer::State::normal_message_locked(Method m) const {
  switch (m) {
    case Method::GetLockdownConfig: {
      lockdown::service::v1::GetLockdownConfigResponse response;
      // Without a config the field is absent from the response, which a client can tell from a
      // config that is present but empty.
      if (lockdown_config) *response.mutable_config() = *lockdown_config;
      return response.SerializeAsString();
    }
    case Method::RefreshToken: {
      assignment::service::v1::RefreshTokenResponse response;
      response.set_access_token(access_token);
      if (access_token_expires_at) {
        response.mutable_access_token_expires_at()->set_seconds(access_token_expires_at->seconds);
        response.mutable_access_token_expires_at()->set_nanos(access_token_expires_at->nanos);
      }
      return response.SerializeAsString();
    }
    case Method::CheckDeprecation: {
      assignment::service::v1::CheckDeprecationResponse response;
      response.set_is_deprecated(is_deprecated);
      return response.SerializeAsString();
    }
    // No bytes are a valid protobuf message with its fields at their defaults.
    case Method::SaveTextualAnswer:
    case Method::StreamClientLog:
    case Method::Ping: return {};
  }
  return {};
}

std::size_t ExamServer::State::count_locked(Method m, bool ended_only) const {
  return static_cast<std::size_t>(std::count_if(
      records.begin(), records.end(), [&](const auto& r) { return r->method == m && (!ended_only || r->ended); }));
}

grpc::Status serve_call(ExamServer::State& state, Method method, grpc::ServerContext* context, CallIo& io) {
  // The reply is fixed here, before a request message is read; replies scripted later do not
  // affect this call.
  CallRecord call(state, method, context);
  const Reply& reply = call.reply();
  read_requests(call, io, context);
  // Reports the mismatch as INTERNAL, so a test sees it instead of a reply cut down to one
  // message.
  if (state.mode == ServerMode::Generated && reply.needs_raw_mode())
    return call.finish({grpc::StatusCode::INTERNAL, "reply needs raw mode"});
  if (!call.wait_before_reply(context))
    return call.finish({grpc::StatusCode::CANCELLED, "exam server stopped the call"});

  // Must come before the first write, which sends the initial metadata. Trailing metadata leaves
  // with the status.
  for (const auto& [key, value] : reply.initial_metadata) context->AddInitialMetadata(key, value);
  for (const auto& [key, value] : reply.trailing_metadata) context->AddTrailingMetadata(key, value);
  for (const auto& message : reply.messages) {
    grpc::Status written = io.write(call.message_bytes(message));
    // A failed write ends the call with its own status, and the scripted one is not used.
    if (!written.ok()) return call.finish(written);
  }
  return call.finish({reply.code, reply.status_message});
}

}  // namespace exam_server
