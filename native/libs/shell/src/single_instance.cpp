/*
 * Lets one running instance receive the arguments and working directory of a later launch.
 * `acquire` serialises this launch as JSON for the platform guard and wraps the callback so that
 * incoming data is parsed back into a launch record first; unreadable data is logged and the
 * callback is not run.
 */
#include "shell/single_instance.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "logging/log.hpp"

namespace shell {
namespace {
constexpr const char* kSingleInstanceTarget = "shell::single_instance";

std::optional<SecondLaunch> launch_from(const std::string& data) {
  auto message = nlohmann::json::parse(data, nullptr, false);
  // Failed parses are not objects, so this test covers them too. It must come first, because
  // `value` throws on other types; its null default makes an absent member fail the type test.
  if (!message.is_object() || !message.value("argv", nlohmann::json()).is_array() ||
      !message.value("cwd", nlohmann::json()).is_string())
    return std::nullopt;
  SecondLaunch launch;
  // Entries that are not strings are skipped: ["app",3,"x"] becomes "app", "x".
  for (const auto& a : message["argv"])
    if (a.is_string()) launch.argv.push_back(a.get<std::string>());
  launch.cwd = message["cwd"].get<std::string>();
  return launch;
}

}  // namespace

std::filesystem::path SingleInstanceGuard::folder_for(const std::filesystem::path& runtime_dir,
                                                      const std::string& identifier) {
  // Without this, an empty runtime folder would give a path relative to the working directory.
  if (runtime_dir.empty()) return {};
  return runtime_dir / (identifier + ".instance");
}

Result<std::unique_ptr<SingleInstanceGuard>> SingleInstanceGuard::acquire(const std::filesystem::path& folder,
                                                                          const SecondLaunch& launch,
                                                                          Callback on_second) {
  nlohmann::json message = {{"argv", launch.argv}, {"cwd", launch.cwd}};
  auto on_message = [on_second = std::move(on_second)](std::string data) {
    if (auto second = launch_from(data)) on_second(std::move(*second));
    else HV_WARN(kSingleInstanceTarget, "unreadable message from a second launch", {"err", "not a launch record"});
  };
  // Arguments and paths may hold bytes that are not UTF-8; replacing them keeps `dump` from
  // throwing.
  auto guard = platform::InstanceGuard::acquire(
      folder, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), std::move(on_message));
  if (!guard) return fail(ShellError::Kind::Io, std::move(guard.error()));
  // No error and no guard either is passed on as a null pointer, so callers must test the pointer
  // as well as the result.
  if (!*guard) return std::unique_ptr<SingleInstanceGuard>();
  return std::unique_ptr<SingleInstanceGuard>(new SingleInstanceGuard(std::move(*guard)));
}

}  // namespace shell
