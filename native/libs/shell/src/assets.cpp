/*
 * Serves the embedded front end from a table of brotli-compressed files. serve_asset turns a
 * request path into a list of candidate paths, get_asset finds one by binary search and unpacks
 * it, and the MIME type follows from the path that was found, not the one requested.
 */
#include "shell/assets.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <brotli/decode.h>

namespace shell {

// Gives the bytes only when the decoder reports a complete stream; empty, damaged or truncated
// input gives nullopt.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stored) {
  constexpr std::size_t kChunk = 4096;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(stored.size());
  std::array<std::uint8_t, kChunk> buffer;
  std::size_t offset = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  while (true) {
    // Input goes in by pieces: 10000 stored bytes are offered as 4096, 4096 and 1808.
    std::size_t in_chunk = std::min(kChunk, stored.size() - offset);
    const std::uint8_t* next_in = stored.data() + offset;
    std::size_t available_in = in_chunk;
    // One piece of input can unpack to far more than the buffer holds, so the buffer is emptied
    // until the decoder stops asking for room. next_out marks the end of the bytes written.
    do {
      std::uint8_t* next_out = buffer.data();
      std::size_t available_out = buffer.size();
      result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
      out.insert(out.end(), buffer.data(), next_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    offset += in_chunk - available_in;
    // Stops at success, at an error, or when the input is used up while the decoder still wants
    // more.
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT || offset >= stored.size()) break;
  }
  // The loop leaves by break, not return, so that the decoder state is freed here on success and
  // failure alike.
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint8_t>> AssetTable::get_asset(std::string_view path) const {
  // The entries must be sorted by path in string_view order, or existing assets are missed.
  auto it = std::lower_bound(data_.entries.begin(), data_.entries.end(), path,
                             [](const EmbeddedAsset& e, std::string_view p) { return e.path < p; });
  if (it == data_.entries.end() || it->path != path) return std::nullopt;
  return brotli_decompress(it->stored);
}

// Hands out the stored, still compressed bytes as views into the table's data, which must outlive
// the result.
std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> AssetTable::iterate_assets() const {
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
  for (const auto& e : data_.entries) out.emplace_back(e.path, e.stored);
  return out;
}

// The path plays no part: the same global hashes are returned for each asset.
std::vector<std::string> AssetTable::script_hashes_for(std::string_view) const {
  return {data_.global_script_hashes.begin(), data_.global_script_hashes.end()};
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
  std::string_view path = request_path;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string base = path.empty() ? std::string("index.html") : std::string(path);
  std::string key = "/" + base;
  // "/settings" tries "/settings", "/settings.html", "/settings/index.html" and then
  // "/index.html", so an unknown path still gets the front end's start page.
  const std::array<std::string, 4> candidates = {key, key + ".html", key + "/index.html", "/index.html"};
  for (const auto& candidate : candidates) {
    // An asset that fails to unpack counts as missing, and the next candidate is tried.
    if (auto bytes = table.get_asset(candidate))
      return ServedAsset{candidate, std::string(mime_type_for(candidate)), std::move(*bytes)};
  }
  return std::nullopt;
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/vnd.microsoft.icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain"},
      {"map", "application/json"},
  };
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext(path.substr(dot + 1));
  // The table is in lower case, so "LOGO.PNG" is looked up as "png".
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (auto [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

}  // namespace shell
