// The grpc++ services of the two server modes.
#pragma once

#include <grpcpp/impl/service_type.h>

#include <memory>
#include <vector>

#include "server_state.hpp"

namespace exam_server {

// The protoc-generated services of the four exam server services.
std::vector<std::unique_ptr<grpc::Service>> generated_services(ExamServer::State& state);

// One service that takes every method as a raw byte stream.
std::unique_ptr<grpc::Service> raw_service(ExamServer::State& state);

}  // namespace exam_server
