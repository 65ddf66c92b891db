// The io plugin's read and write commands.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "plugin_io/file_type.hpp"
#include "plugin_io/state.hpp"

namespace plugin_io {

using FileItem = std::pair<std::string, std::string>;  // file name, content

// The files of the listed endpoints that match `pattern`, in the ids' order.
asio::awaitable<std::expected<std::vector<FileItem>, std::string>> read_from_endpoints(
    std::shared_ptr<state::IOState> state, std::vector<std::string> ids, FileType type);

// [[file name, base64 content], ...] sorted by name, then content.
asio::awaitable<std::expected<nlohmann::json, std::string>> read_to_base64(std::shared_ptr<state::IOState> state,
                                                                           std::vector<std::string> ids, FileType type);
// [[file name, converted exam document as JSON text], ...] in reading order.
asio::awaitable<std::expected<nlohmann::json, std::string>> read_to_hve(std::shared_ptr<state::IOState> state,
                                                                        std::vector<std::string> ids, FileType type);

// The reason `name` is not a plain file name that is safe on the disk
// (one component, no device name, no stream, no trailing dot), or none.
std::optional<std::string> unsafe_file_name(const std::string& name);

// Where the answers go besides the endpoints, and what the archive holds.
struct WritePlaces {
  // The local data folder; none when it cannot be resolved (the temporary
  // folder then serves).
  std::optional<std::filesystem::path> local_data;
  std::optional<std::filesystem::path> log_folder;
  std::string session_id;
  std::chrono::system_clock::time_point now;
};

struct WriteRequest {
  std::vector<std::string> ids;
  std::string hvr_file_name;
  std::string raw_data;
};

// The answers write: the archive (or the bare hvr file) to every endpoint,
// or to the fallback folder for ids not in the map and disks that are gone.
asio::awaitable<std::expected<void, std::string>> write_answers(std::shared_ptr<state::IOState> state,
                                                                WriteRequest request, WritePlaces places);

}  // namespace plugin_io
