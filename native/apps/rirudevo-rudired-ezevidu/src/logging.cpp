/*
 * Picks the service's data folder and starts its logging there, refusing any folder that other
 * accounts could change. The working directory is checked first, then its logs subfolder is
 * created, checked in the same way and handed to the log builder. Failures come back as plain
 * text, except a log path that is not UTF-8, which ends the process.
 */
#include "logging.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "optl/optl_builder.hpp"
#include "platform/file_protection.hpp"
#include "settings.hpp"

namespace service {

namespace {

// A folder that only this account may change.
std::expected<void, std::string> check_private(const std::filesystem::path& folder) {
  auto info = platform::folder_protection(folder);
  if (!info) return std::unexpected(fmt::format("{} cannot be read", folder.string()));
  // Ownership and write access are looked at only once the path is known to be a folder, so the
  // text names the first condition that fails.
  if (!info->folder) return std::unexpected(fmt::format("{} is not a folder", folder.string()));
  if (!info->owned_by_this_account)
    return std::unexpected(fmt::format("{} belongs to another account", folder.string()));
  if (info->others_may_write)
    return std::unexpected(fmt::format("{} can be written by other accounts", folder.string()));
  return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> service_data_folder() {
  std::error_code ec;
  auto folder = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(fmt::format("the working directory cannot be read: {}", ec.message()));
  if (auto checked = check_private(folder); !checked) return std::unexpected(checked.error());
  return folder;
}

std::filesystem::path service_log_folder(const std::filesystem::path& data_folder) { return data_folder / "logs"; }

std::expected<optl::OptlState, std::string> init_service_logging(const std::filesystem::path& data_folder) {
  const auto folder = service_log_folder(data_folder);
  if (!platform::create_private_folder(folder))
    return std::unexpected(fmt::format("the log folder {} cannot be made", folder.string()));
  // Checked even after a successful create, so a folder that already existed must pass the same
  // test.
  if (auto checked = check_private(folder); !checked) return std::unexpected(checked.error());
  if (!base::is_valid_utf8(folder.string())) {
    std::fputs("utf8 path\n", stderr);
    std::exit(1);  // NOLINT(concurrency-mt-unsafe): the service has started nothing of its own yet
  }
  auto state = optl::build_optl_subscriber(folder, kLoggingServiceName, kVersion);
  // Only the newest context's message is kept; the rest of the report's chain is dropped here.
  if (!state) return std::unexpected(state.error().current().message);
  return std::move(*state);
}

}  // namespace service
