// The exam server's methods that the peer serves.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace exam_server {

enum class Method {
  GetLockdownConfig,
  RefreshToken,
  SaveTextualAnswer,
  CheckDeprecation,
  StreamClientLog,
  Ping,
};

inline constexpr std::array<Method, 6> kAllMethods{
    Method::GetLockdownConfig, Method::RefreshToken,    Method::SaveTextualAnswer,
    Method::CheckDeprecation,  Method::StreamClientLog, Method::Ping,
};

// "/assignment.service.v1.AssignmentService/RefreshToken" and so on.
std::string_view method_path(Method method);
// "RefreshToken" and so on.
std::string_view method_name(Method method);
std::optional<Method> method_from_path(std::string_view path);
// SaveTextualAnswer and StreamClientLog.
bool is_client_streaming(Method method);

}  // namespace exam_server
