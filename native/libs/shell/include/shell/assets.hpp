// The embedded asset table: brotli streams in read-only data, found by exact
// path, and the shell's lookup with its fallbacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

struct EmbeddedAsset {
  std::string_view path;                // "/..." as the front-end build wrote it
  std::span<const std::uint8_t> stored;  // one brotli stream
};

// Written by the asset generator: entries sorted by path (byte order),
// global script hashes in the order of their paths without regard to case.
struct AssetTableData {
  std::span<const EmbeddedAsset> entries;
  std::span<const std::string_view> global_script_hashes;
};

class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(AssetTableData data) : data_(data) {}

  // The uncompressed file for an exact path; none when absent or when its
  // stream does not decompress.
  std::optional<std::vector<std::uint8_t>> get_asset(std::string_view path) const;
  // Every entry in table order, as stored.
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> iterate_assets() const;
  // The global hashes followed by the page's own (no page has any).
  std::vector<std::string> script_hashes_for(std::string_view page) const;
  void setup() const {}

 private:
  AssetTableData data_;
};

// One brotli stream decompressed in 4096-byte chunks; none on a bad stream.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stored);

struct ServedAsset {
  std::string path;  // the table path that answered
  std::string mime_type;
  std::vector<std::uint8_t> bytes;
};

// The request path as the shell serves it: one leading "/" removed, an empty
// path is "index.html"; then the path, path + ".html", path + "/index.html"
// and finally "/index.html".
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

// The MIME type of a file from its extension (WebKit refuses module scripts
// of another type).
std::string_view mime_type_for(std::string_view path);

}  // namespace shell
