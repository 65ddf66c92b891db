// The kind of file a read command looks for, and the endpoint id list.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace plugin_io {

enum class FileType { Hve, Audio };

// The regular expression matched against each file's full path.
std::string_view pattern(FileType type);

// "hve" or "audio", or an object whose one key is one of them with the
// value null; anything else is refused with the reason.
std::expected<FileType, std::string> read_file_type(const nlohmann::json& value);

}  // namespace plugin_io
