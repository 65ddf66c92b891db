// ServerMode::Generated: the protoc-generated sync services. Requests reach
// the script as libprotobuf re-serialised them; a reply message must parse as
// the response type.
#include <grpcpp/support/sync_stream.h>

#include "assignment/service/v1/assignment_service.grpc.pb.h"
#include "event/service/v1/event_service.grpc.pb.h"
#include "intserver/service/v1/intserver_service.grpc.pb.h"
#include "lockdown/service/v1/lockdown_service.grpc.pb.h"
#include "services.hpp"

namespace exam_server {
namespace {

// Parsing fails on malformed bytes, not on fields the type does not know, so a message of another
// type can still pass. On failure the returned status names the expected type.
grpc::Status parse_reply(const std::string& bytes, google::protobuf::MessageLite* response) {
  if (response->ParseFromString(bytes)) return grpc::Status::OK;
  return {grpc::StatusCode::INTERNAL, "reply bytes are no " + response->GetTypeName() + "; use raw mode"};
}

// A unary call: the request is already parsed.
class UnaryIo final : public CallIo {
 public:
  // Presents a unary call through the interface used for streams, so serve_call needs no case of
  // its own for it. The request and the response belong to gRPC and are valid only during the
  // call.
  UnaryIo(const google::protobuf::MessageLite& request, google::protobuf::MessageLite* response)
      : request_(request), response_(response) {}
  bool read(std::string* bytes) override {
    // The one request is handed out on the first read; the second read reports the end, as a
    // client stream with a single message would.
    if (read_) return false;
    read_ = true;
    *bytes = request_.SerializeAsString();
    return true;
  }
  // Fills the response object, which gRPC sends after the handler has returned OK. There is only
  // one such object, so a second write would replace the first message.
  grpc::Status write(const std::string& bytes) override { return parse_reply(bytes, response_); }

 private:
  const google::protobuf::MessageLite& request_;
  google::protobuf::MessageLite* response_;
  bool read_ = false;
};

// A client-streaming call. It is a template because the reader is typed by its request message,
// while the response needs only the common MessageLite interface.
template <class Request>
class StreamIo final : public CallIo {
 public:
  StreamIo(grpc::ServerReader<Request>* reader, google::protobuf::MessageLite* response)
      : reader_(reader), response_(response) {}
  bool read(std::string* bytes) override {
    Request request;
    // Blocks until a message arrives. False means that no more will come, whether the client ended
    // its stream or the call was broken off; the two are not told apart here.
    if (!reader_->Read(&request)) return false;
    *bytes = request.SerializeAsString();
    return true;
  }
  grpc::Status write(const std::string& bytes) override { return parse_reply(bytes, response_); }

 private:
  grpc::ServerReader<Request>* reader_;
  google::protobuf::MessageLite* response_;
};

// The adapter lives on this stack frame, so serve_call may use it only until it returns. The
// status it returns becomes the status of the call.
template <class Request>
grpc::Status serve_unary(ExamServer::State& state, Method method, grpc::ServerContext* context, const Request* request,
                         google::protobuf::MessageLite* response) {
  UnaryIo io(*request, response);
  return serve_call(state, method, context, io);
}

// Returning ends the call even when the client is still sending, which is how a reply with
// `reject_after` can cut a stream short.
template <class Request>
grpc::Status serve_stream(ExamServer::State& state, Method method, grpc::ServerContext* context,
                          grpc::ServerReader<Request>* reader, google::protobuf::MessageLite* response) {
  StreamIo<Request> io(reader, response);
  return serve_call(state, method, context, io);
}

namespace lockdown_v1 = lockdown::service::v1;
namespace assignment_v1 = assignment::service::v1;
namespace event_v1 = event::service::v1;
namespace intserver_v1 = intserver::service::v1;

// Like the three services below, it holds no logic: each handler names its Method, which selects
// the script, and passes everything on. The State is only referenced and must outlive the service.
class LockdownService final : public lockdown_v1::LockdownService::Service {
 public:
  explicit LockdownService(ExamServer::State& state) : state_(state) {}
  grpc::Status GetLockdownConfig(grpc::ServerContext* context, const lockdown_v1::GetLockdownConfigRequest* request,
                                 lockdown_v1::GetLockdownConfigResponse* response) override {
    return serve_unary(state_, Method::GetLockdownConfig, context, request, response);
  }

 private:
  ExamServer::State& state_;
};

// Mixes both kinds of call: SaveTextualAnswer reads a client stream, the other two are unary. This
// has to agree with is_client_streaming.
class AssignmentService final : public assignment_v1::AssignmentService::Service {
 public:
  explicit AssignmentService(ExamServer::State& state) : state_(state) {}
  grpc::Status RefreshToken(grpc::ServerContext* context, const assignment_v1::RefreshTokenRequest* request,
                            assignment_v1::RefreshTokenResponse* response) override {
    return serve_unary(state_, Method::RefreshToken, context, request, response);
  }
  // The request type comes from the answer package, unlike the response, which belongs to the
  // service's own package.
  grpc::Status SaveTextualAnswer(grpc::ServerContext* context,
                                 grpc::ServerReader<assignment::answer::v1::SaveTextualAnswerRequest>* reader,
                                 assignment_v1::SaveTextualAnswerResponse* response) override {
    return serve_stream(state_, Method::SaveTextualAnswer, context, reader, response);
  }
  grpc::Status CheckDeprecation(grpc::ServerContext* context, const assignment_v1::CheckDeprecationRequest* request,
                                assignment_v1::CheckDeprecationResponse* response) override {
    return serve_unary(state_, Method::CheckDeprecation, context, request, response);
  }

 private:
  ExamServer::State& state_;
};

// Its single handler is client streaming, so the log messages reach serve_call one at a time
// through StreamIo.
class EventService final : public event_v1::EventService::Service {
 public:
  explicit EventService(ExamServer::State& state) : state_(state) {}
  grpc::Status StreamClientLog(grpc::ServerContext* context,
                               grpc::ServerReader<event_v1::StreamClientLogRequest>* reader,
                               event_v1::StreamClientLogResponse* response) override {
    return serve_stream(state_, Method::StreamClientLog, context, reader, response);
  }

 private:
  ExamServer::State& state_;
};

// Ping goes through the same script as the other methods, so it can be delayed or refused like
// them.
class IntServerService final : public intserver_v1::IntServerService::Service {
 public:
  explicit IntServerService(ExamServer::State& state) : state_(state) {}
  grpc::Status Ping(grpc::ServerContext* context, const intserver_v1::PingRequest* request,
                    intserver_v1::PingResponse* response) override {
    return serve_unary(state_, Method::Ping, context, request, response);
  }

 private:
  ExamServer::State& state_;
};

}  // namespace

// The four services together cover the six values of Method: one, three, one and one. A method
// without an override here would be answered with UNIMPLEMENTED by the generated base class. The
// caller owns the services and must keep them until the server is gone, since registering them
// passes only a pointer.
std::vector<std::unique_ptr<grpc::Service>> generated_services(ExamServer::State& state) {
  std::vector<std::unique_ptr<grpc::Service>> out;
  out.push_back(std::make_unique<LockdownService>(state));
  out.push_back(std::make_unique<AssignmentService>(state));
  out.push_back(std::make_unique<EventService>(state));
  out.push_back(std::make_unique<IntServerService>(state));
  return out;
}

}  // namespace exam_server
