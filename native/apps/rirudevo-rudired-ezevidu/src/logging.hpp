// The service's logging: sealed log and trace files in the service's own
// data folder, and OTLP export, under the service's name and version.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "optl/state.hpp"

namespace service {

// The service's data folder: the working directory the service control
// manager gave it, if only this account may write there (owned by it, no
// write access for group or others, no link). Its text when it is not.
std::expected<std::filesystem::path, std::string> service_data_folder();

// <data folder>/logs, made private to this account when it is missing.
std::filesystem::path service_log_folder(const std::filesystem::path& data_folder);

// The logging of the service; the logging set-up's error text on failure.
std::expected<optl::OptlState, std::string> init_service_logging(const std::filesystem::path& data_folder);

}  // namespace service
