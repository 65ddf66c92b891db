/*
 * Maps each RPC method to its full gRPC path and back. The texts stand only in the switch of
 * method_path; the short name and the reverse lookup are derived from it, so a method is found by
 * path only when it has a case there and an entry in kAllMethods.
 */
#include "exam_server/methods.hpp"

namespace exam_server {

std::string_view method_path(Method method) {
  switch (method) {
    case Method::GetLockdownConfig: return "/lockdown.service.v1.LockdownService/GetLockdownConfig";
    case Method::RefreshToken: return "/assignment.service.v1.AssignmentService/RefreshToken";
    case Method::SaveTextualAnswer: return "/assignment.service.v1.AssignmentService/SaveTextualAnswer";
    case Method::CheckDeprecation: return "/assignment.service.v1.AssignmentService/CheckDeprecation";
    case Method::StreamClientLog: return "/event.service.v1.EventService/StreamClientLog";
    case Method::Ping: return "/intserver.service.v1.IntServerService/Ping";
  }
  return {};
}

std::string_view method_name(Method method) {
  const std::string_view path = method_path(method);
  // For a value without a path, rfind gives npos, npos + 1 wraps to 0, and the name is empty.
  return path.substr(path.rfind('/') + 1);
}

std::optional<Method> method_from_path(std::string_view path) {
  for (Method m : kAllMethods)
    if (method_path(m) == path) return m;
  return std::nullopt;
}

bool is_client_streaming(Method method) {
  return method == Method::SaveTextualAnswer || method == Method::StreamClientLog;
}

}  // namespace exam_server
