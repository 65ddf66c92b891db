#include "server_calls/raw_call.hpp"

#include <grpcpp/alarm.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "call_engine.hpp"
#include "channel_core.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"

namespace server_calls {
namespace {

std::atomic<std::int64_t> g_request_timeout_ms{std::chrono::milliseconds(kRequestTimeout).count()};

// The library's own deadline (and the server's, sent with the call) comes
// this much after the request time-out, so the call's alarm decides: the
// library's timer may fire a few milliseconds early, and a server's
// DeadlineExceeded before the time-out is the server's own status.
constexpr auto kLibraryDeadlineSlack = std::chrono::seconds(1);

std::string to_string(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

void append(Metadata& out, const std::multimap<grpc::string_ref, grpc::string_ref>& entries) {
  for (const auto& [key, value] : entries)
    out.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
}

using detail::CallEngine;

// One call: start, each request message, the end of the stream, every
// response message, the status. One operation at a time, beside the alarm of
// its request time-out; the object deletes itself once it has the status and
// the alarm has come back. Every completion runs on the engine's one thread.
class AsyncCall final : public CallEngine::Step {
 public:
  AsyncCall(std::vector<std::string> messages, runtime::oneshot::Sender<RawReply> done) : done_(std::move(done)) {
    requests_.reserve(messages.size());
    for (const auto& m : messages) requests_.push_back(to_buffer(m));
    deadline_ = std::chrono::system_clock::now() + request_timeout();
    context_.set_deadline(deadline_ + kLibraryDeadlineSlack);
  }

  grpc::ClientContext& context() { return context_; }

  void start(grpc::GenericStub& stub, std::string_view path) {
    path_ = std::string(path);
    auto& queue = CallEngine::instance().queue();
    stream_ = stub.PrepareCall(&context_, path_, &queue);
    phase_ = Phase::Started;
    alarm_.Set(&queue, deadline_, time_limit_.tag());
    stream_->StartCall(tag());
  }

  void proceed(bool ok) override {
    switch (phase_) {
      case Phase::Started:
      case Phase::Writing:
        if (!ok) return finish();
        if (next_ < requests_.size()) {
          phase_ = Phase::Writing;
          stream_->Write(requests_[next_++], tag());
        } else {
          phase_ = Phase::WritesDone;
          stream_->WritesDone(tag());
        }
        return;
      case Phase::WritesDone: return read_next();
      case Phase::Reading:
        if (!ok) return finish();
        take_message();
        return read_next();
      case Phase::Finishing: return complete();
    }
  }

  // The call fails with the fault's text; the library's side of it is
  // cancelled and finished, and the object goes with the status.
  void fail(std::exception_ptr fault) noexcept override {
    send_reply(RawReply{std::nullopt, 0, Status(Code::Unknown, "call failed: " + runtime::exception_text(fault)), {}});
    if (phase_ == Phase::Finishing) {
      end();
      return;
    }
    context_.TryCancel();
    finish();
  }

 private:
  enum class Phase { Started, Writing, WritesDone, Reading, Finishing };

  // The alarm's completion: fired at the request time-out, or cancelled
  // once the call has its status.
  struct TimeLimit final : CallEngine::Step {
    explicit TimeLimit(AsyncCall& call) : call(call) {}
    void* tag() { return static_cast<CallEngine::Step*>(this); }
    void proceed(bool fired) override {
      call.alarm_pending_ = false;
      if (call.ended_) {
        delete &call;
        return;
      }
      if (fired) {
        call.timed_out_ = true;
        call.context_.TryCancel();
      }
    }
    void fail(std::exception_ptr) noexcept override { proceed(false); }
    AsyncCall& call;
  };

  // The status is in: the object goes now, or once the alarm is back.
  void end() {
    ended_ = true;
    if (!alarm_pending_) {
      delete this;
      return;
    }
    alarm_.Cancel();
  }

  void* tag() { return static_cast<CallEngine::Step*>(this); }

  void read_next() {
    phase_ = Phase::Reading;
    read_buffer_.Clear();
    stream_->Read(&read_buffer_, tag());
  }

  // Only the first message counts; later ones are read and dropped.
  void take_message() {
    if (reply_.first_message) return;
    reply_.first_length = read_buffer_.Length();
    reply_.first_message = reply_.first_length > kMaxResponseMessage ? std::string() : to_string(read_buffer_);
  }

  void finish() {
    phase_ = Phase::Finishing;
    stream_->Finish(&status_, tag());
  }

  void complete() {
    if (!replied_) {
      append(reply_.metadata, context_.GetServerInitialMetadata());
      append(reply_.metadata, context_.GetServerTrailingMetadata());
      reply_.status = convert(status_);
      take_refused_message();
      send_reply(std::move(reply_));
    }
    end();
  }

  void send_reply(RawReply reply) noexcept {
    if (std::exchange(replied_, true)) return;
    try {
      done_.send(std::move(reply));
    } catch (...) {
      // The waiting side goes without a reply: "call ended without a reply".
    }
  }

  // A message over a limit is refused by the library before it is
  // buffered (RESOURCE_EXHAUSTED, "Received message larger than max (N vs.
  // M)"): the client's own limit on a response, and the service's on a
  // request, in the same text. The service's refusal names the length of a
  // request this call wrote and stays the service's status; for a response
  // its length stands in for the message, so the caller sees the same
  // status as for any message that is too long.
  void take_refused_message() {
    if (reply_.first_message || status_.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED) return;
    unsigned long long length = 0;
    long long limit = 0;
    if (std::sscanf(status_.error_message().c_str(), "Received message larger than max (%llu vs. %lld)", &length,
                    &limit) != 2)
      return;
    if (wrote_request_of_length(length)) return;
    reply_.first_length = static_cast<std::size_t>(length);
    reply_.first_message = std::string();
  }

  bool wrote_request_of_length(unsigned long long length) const {
    return std::any_of(requests_.begin(), requests_.begin() + static_cast<std::ptrdiff_t>(next_),
                       [&](const grpc::ByteBuffer& request) { return request.Length() == length; });
  }

  Status convert(const grpc::Status& status) const {
    if (status.ok()) return Status(Code::Ok, "");
    const auto code = status.error_code();
    if ((timed_out_ && (code == grpc::StatusCode::CANCELLED || code == grpc::StatusCode::DEADLINE_EXCEEDED)) ||
        (code == grpc::StatusCode::DEADLINE_EXCEEDED && std::chrono::system_clock::now() >= deadline_)) {
      return Status(Code::Cancelled, "Timeout expired");
    }
    Status out(code_from_int(static_cast<int>(status.error_code())), status.error_message());
    out.details = status.error_details();
    append(out.metadata, context_.GetServerTrailingMetadata());
    return out;
  }

  grpc::ClientContext context_;
  std::string path_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> stream_;
  std::chrono::system_clock::time_point deadline_;
  std::vector<grpc::ByteBuffer> requests_;
  std::size_t next_ = 0;
  Phase phase_ = Phase::Started;
  grpc::ByteBuffer read_buffer_;
  grpc::Status status_;
  RawReply reply_;
  bool replied_ = false;
  runtime::oneshot::Sender<RawReply> done_;
  TimeLimit time_limit_{*this};
  grpc::Alarm alarm_;
  bool alarm_pending_ = true;  // set in start(), before any completion
  bool timed_out_ = false;
  bool ended_ = false;
};

}  // namespace

std::chrono::milliseconds request_timeout() { return std::chrono::milliseconds(g_request_timeout_ms.load()); }
void set_request_timeout_for_tests(std::chrono::milliseconds timeout) { g_request_timeout_ms = timeout.count(); }

asio::awaitable<RawReply> raw_call(const Channel& channel, std::string_view path,
                                   std::vector<std::string> request_messages) {
  const auto link = channel.core()->link_for_call();
  if (link->channel->GetState(false) == GRPC_CHANNEL_SHUTDOWN) {
    co_return RawReply{std::nullopt, 0, Status(Code::Unknown, "Service was not ready: channel closed"), {}};
  }
  Metadata request_metadata;
  if (const auto* interceptor = channel.interceptor()) {
    if (auto refused = interceptor->intercept(request_metadata)) {
      co_return RawReply{std::nullopt, 0, std::move(*refused), {}};
    }
  }
  // No structured binding: g++ 12 destroys those twice across a co_await.
  auto ends = runtime::oneshot::channel<RawReply>();
  auto receiver = std::move(ends.second);
  auto* call = new AsyncCall(std::move(request_messages), std::move(ends.first));
  for (const auto& [key, value] : request_metadata) call->context().AddMetadata(key, value);
  call->start(*link->stub, path);
  auto reply = co_await receiver.recv();
  if (!reply) co_return RawReply{std::nullopt, 0, Status(Code::Unknown, "call ended without a reply"), {}};
  co_return std::move(*reply);
}

}  // namespace server_calls
