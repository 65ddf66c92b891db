#include "command/region.hpp"

#include <fmt/format.h>

namespace app_lib::command {
namespace {

template <std::size_t N>
std::string unknown_name(std::string_view given, const std::array<std::string_view, N>& names) {
  std::string list;
  for (std::size_t i = 0; i < N; ++i) list += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  return fmt::format("unknown variant `{}`, expected one of {}", given, list);
}

template <class E, std::size_t N>
std::expected<E, std::string> parse_name(std::string_view text, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == text) return static_cast<E>(i);
  return std::unexpected(unknown_name(text, names));
}

}  // namespace

std::string_view region_json_name(network_manager::Region region) {
  return kRegionNames[static_cast<std::size_t>(region)];
}

std::string_view region_debug_name(network_manager::Region region) {
  return kRegionDebugNames[static_cast<std::size_t>(region)];
}

std::expected<network_manager::Region, std::string> parse_region_name(std::string_view text) {
  return parse_name<network_manager::Region>(text, kRegionNames);
}

std::expected<network_manager::Service, std::string> parse_service_name(std::string_view text) {
  return parse_name<network_manager::Service>(text, kServiceNames);
}

}  // namespace app_lib::command

namespace app_lib::command {

asio::awaitable<CommandResult> set_server_uri(AppState&, network_manager::Region) {
  co_return not_built("set_server_uri");
}

}  // namespace app_lib::command
