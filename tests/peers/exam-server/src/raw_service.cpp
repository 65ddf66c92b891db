// ServerMode::Raw: every method registered as a bidirectional stream of
// byte buffers. The wire does not tell a unary or client-streaming call from
// a bidirectional one, so this one handler can read every request message
// exactly and write any number of reply messages before any status.
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/method_handler.h>
#include <grpcpp/support/sync_stream.h>

#include "services.hpp"

namespace exam_server {
namespace {

using RawStream = grpc::ServerReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>;

std::string to_bytes(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

class RawIo final : public CallIo {
 public:
  explicit RawIo(RawStream* stream) : stream_(stream) {}
  bool read(std::string* bytes) override {
    grpc::ByteBuffer buffer;
    if (!stream_->Read(&buffer)) return false;
    *bytes = to_bytes(buffer);
    return true;
  }
  grpc::Status write(const std::string& bytes) override {
    grpc::Slice slice(bytes);
    grpc::ByteBuffer buffer(&slice, 1);
    if (stream_->Write(buffer)) return grpc::Status::OK;
    return {grpc::StatusCode::UNAVAILABLE, "the reply could not be written"};
  }

 private:
  RawStream* stream_;
};

class RawService final : public grpc::Service {
 public:
  explicit RawService(ExamServer::State& state) : state_(state) {
    for (Method method : kAllMethods) {
      // grpc++ keeps the name pointer: the paths are string literals.
      AddMethod(new grpc::internal::RpcServiceMethod(
          method_path(method).data(), grpc::internal::RpcMethod::BIDI_STREAMING,
          new grpc::internal::BidiStreamingHandler<RawService, grpc::ByteBuffer, grpc::ByteBuffer>(
              [method](RawService* self, grpc::ServerContext* context, RawStream* stream) {
                RawIo io(stream);
                return serve_call(self->state_, method, context, io);
              },
              this)));
    }
  }

 private:
  ExamServer::State& state_;
};

}  // namespace

std::unique_ptr<grpc::Service> raw_service(ExamServer::State& state) { return std::make_unique<RawService>(state); }

}  // namespace exam_server
