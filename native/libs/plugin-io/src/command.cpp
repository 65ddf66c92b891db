/*
 * Reads matching files from chosen endpoints, shapes them into the JSON answers of the two read
 * commands, and judges whether a file name can be used on a disk. Both commands start with
 * `read_from_endpoints`, which looks up each id in the shared map and reads under that endpoint's
 * lock. One then sorts and encodes the contents, the other converts them as exam documents. The
 * first failure ends a command with its message, and files already read are dropped.
 */
#include "plugin_io/command.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/co_try.hpp"
#include "halvarin_models/hve.hpp"
#include "logging/log.hpp"

namespace plugin_io {

namespace {

std::string base64(const std::string& bytes) {
  // Four characters for each started group of three bytes: 3 bytes give 4, 4 bytes give 8.
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator and is
  // not in the count it returns.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  auto n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                           reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Only exam documents have a size limit; audio files are read whatever their size.
std::optional<std::size_t> size_limit(FileType type) {
  if (type == FileType::Hve) return halvarin_models::settings::max_exam_document_bytes;
  return std::nullopt;
}

}  // namespace

asio::awaitable<std::expected<std::vector<FileItem>, std::string>> read_from_endpoints(
    std::shared_ptr<state::IOState> state, std::vector<std::string> ids, FileType type) {
  std::vector<FileItem> items;
  for (const auto& id : ids) {
    // Held until this id has been read, so the map cannot change during the read, though it may
    // between two ids. The order is map first, then endpoint; code that takes both locks must keep
    // it to avoid a deadlock.
    auto map = co_await state->endpoints->lock();
    auto it = map->find(id);
    if (it == map->end()) co_return std::unexpected(fmt::format("Endpoint with id {} not found", id));
    auto shared = it->second;
    auto read = co_await shared->lock.read();
    std::string wanted(pattern(type));
    auto files = co_await shared->endpoint->read(std::move(wanted), size_limit(type));
    if (!files)
      co_return std::unexpected(fmt::format("Failed to read from endpoint {}: {}", id, display(files.error())));
    // The names are map keys and therefore const, so they are copied; the contents can be moved.
    for (auto& [name, content] : *files) items.emplace_back(name, std::move(content));
  }
  co_return items;
}

asio::awaitable<std::expected<nlohmann::json, std::string>> read_to_base64(std::shared_ptr<state::IOState> state,
                                                                           std::vector<std::string> ids,
                                                                           FileType type) {
  HV_CO_TRY(items, co_await read_from_endpoints(std::move(state), std::move(ids), type));
  // Makes the answer independent of the order of the ids. Files of the same name from two disks
  // both stay, ordered by content.
  std::sort(items->begin(), items->end());
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [name, content] : *items) out.push_back({name, base64(content)});
  co_return out;
}

asio::awaitable<std::expected<nlohmann::json, std::string>> read_to_hve(std::shared_ptr<state::IOState> state,
                                                                        std::vector<std::string> ids, FileType type) {
  HV_CO_TRY(items, co_await read_from_endpoints(std::move(state), std::move(ids), type));
  std::vector<halvarin_models::hve::NamedDocument> documents;
  for (auto& [name, content] : *items) documents.push_back({name, std::move(content)});
  // The documents are converted in one call, so a single error refuses the whole list.
  auto converted = halvarin_models::hve::read_hve_document(std::move(documents));
  if (!converted) co_return std::unexpected(converted.error().text());
  nlohmann::json out = nlohmann::json::array();
  for (const auto& d : *converted) out.push_back({d.name, d.content});
  co_return out;
}

std::optional<std::string> unsafe_file_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return "it is not a file name";
  // Unsigned, so that the bytes of UTF-8 letters, 0x80 and above, do not turn negative and count
  // as control characters.
  for (unsigned char c : name) {
    if (c == '/' || c == '\\') return "it holds a path separator";
    if (c == ':') return "it names a drive or an alternate stream";
    if (c < 0x20) return "it holds a control character";
  }
  if (name.back() == '.' || name.back() == ' ') return "it ends with a dot or a space";
  // Device names stay devices with any extension: CON, CON.txt.
  auto stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  // Compared in upper case and without the spaces before the dot: "con .txt" is cut to "con " and
  // then "con", and is refused as CON.
  std::string upper;
  for (unsigned char c : stem) upper += static_cast<char>(std::toupper(c));
  static const char* kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* d : kDevices)
    if (upper == d) return "it is a device name";
  // Exactly one digit: "com1.log" is refused, while "COM10" has five characters and passes.
  if (upper.size() == 4 && (upper.rfind("COM", 0) == 0 || upper.rfind("LPT", 0) == 0) && upper[3] >= '0' &&
      upper[3] <= '9')
    return "it is a device name";
  return std::nullopt;
}

}  // namespace plugin_io
