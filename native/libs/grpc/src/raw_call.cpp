#include "server_calls/raw_call.hpp"

#include <grpcpp/client_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

#include "channel_core.hpp"
#include "runtime/oneshot.hpp"

namespace server_calls {
namespace {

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

// Owns itself from the start of the call until the library reports it done.
class CallReactor final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  CallReactor(std::vector<std::string> messages, runtime::oneshot::Sender<RawReply> done)
      : done_(std::move(done)) {
    requests_.reserve(messages.size());
    for (const auto& m : messages) requests_.push_back(to_buffer(m));
    deadline_ = std::chrono::system_clock::now() + kRequestTimeout;
    context_.set_deadline(deadline_);
  }

  grpc::ClientContext& context() { return context_; }

  void start(grpc::GenericStub& stub, const std::string& path) {
    grpc::StubOptions options;
    stub.PrepareBidiStreamingCall(&context_, path, options, this);
    StartRead(&read_buffer_);
    write_next();
    StartCall();
  }

  void OnWriteDone(bool ok) override {
    if (ok) write_next();
  }

  void OnReadDone(bool ok) override {
    if (!ok) return;
    // Only the first message counts; later ones are read and dropped.
    if (!reply_.first_message) {
      reply_.first_length = read_buffer_.Length();
      reply_.first_message = reply_.first_length > kMaxResponseMessage ? std::string()
                                                                       : to_string(read_buffer_);
    }
    read_buffer_.Clear();
    StartRead(&read_buffer_);
  }

  void OnDone(const grpc::Status& status) override {
    append(reply_.metadata, context_.GetServerInitialMetadata());
    append(reply_.metadata, context_.GetServerTrailingMetadata());
    reply_.status = convert(status);
    done_.send(std::move(reply_));
    delete this;
  }

 private:
  void write_next() {
    if (next_ < requests_.size()) {
      StartWrite(&requests_[next_++]);
    } else if (!writes_done_) {
      writes_done_ = true;
      StartWritesDone();
    }
  }

  Status convert(const grpc::Status& status) const {
    if (status.ok()) return Status(Code::Ok, "");
    if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED &&
        std::chrono::system_clock::now() >= deadline_) {
      return Status(Code::Cancelled, "Timeout expired");
    }
    Status out(code_from_int(static_cast<int>(status.error_code())), status.error_message());
    out.details = status.error_details();
    append(out.metadata, context_.GetServerTrailingMetadata());
    return out;
  }

  grpc::ClientContext context_;
  std::chrono::system_clock::time_point deadline_;
  std::vector<grpc::ByteBuffer> requests_;
  std::size_t next_ = 0;
  bool writes_done_ = false;
  grpc::ByteBuffer read_buffer_;
  RawReply reply_;
  runtime::oneshot::Sender<RawReply> done_;
};

}  // namespace

asio::awaitable<RawReply> raw_call(const Channel& channel, std::string_view path,
                                   std::vector<std::string> request_messages) {
  const auto& core = *channel.core();
  if (core.channel->GetState(false) == GRPC_CHANNEL_SHUTDOWN) {
    co_return RawReply{std::nullopt, 0, Status(Code::Unknown, "Service was not ready: channel closed"), {}};
  }
  Metadata request_metadata;
  if (const auto* interceptor = channel.interceptor()) {
    if (auto refused = interceptor->intercept(request_metadata)) {
      co_return RawReply{std::nullopt, 0, std::move(*refused), {}};
    }
  }
  auto [sender, receiver] = runtime::oneshot::channel<RawReply>();
  auto* reactor = new CallReactor(std::move(request_messages), std::move(sender));
  for (const auto& [key, value] : request_metadata) reactor->context().AddMetadata(key, value);
  reactor->start(*core.stub, std::string(path));
  auto reply = co_await receiver.recv();
  if (!reply) co_return RawReply{std::nullopt, 0, Status(Code::Unknown, "call ended without a reply"), {}};
  co_return std::move(*reply);
}

}  // namespace server_calls
