/*
 * Turns a JSON argument into a FileType and a FileType into the pattern that selects its files.
 */
#include "plugin_io/file_type.hpp"

#include "shell/invoke.hpp"

namespace plugin_io {

namespace {

constexpr std::string_view kVariants = "expected one of `hve`, `audio`";

std::expected<FileType, std::string> from_name(const std::string& name) {
  if (name == "hve") return FileType::Hve;
  if (name == "audio") return FileType::Audio;
  return std::unexpected("unknown variant `" + name + "`, " + std::string(kVariants));
}

}  // namespace

// Case is ignored and only the end is anchored: "Song.MP3" matches the audio pattern,
// "song.mp3.txt" does not.
std::string_view pattern(FileType type) {
  return type == FileType::Hve ? R"((?i)\.hve$)" : R"((?i)\.(mp3|wav|wave|aac|m4a|flac|aif|aiff|wma|ogg)$)";
}

// Accepts "hve" as well as {"hve": null}; {"hve": 1} and objects with no or several entries are
// refused. The size is checked first, so begin() always points at an entry.
std::expected<FileType, std::string> read_file_type(const nlohmann::json& value) {
  if (value.is_string()) return from_name(value.get<std::string>());
  if (value.is_object()) {
    if (value.size() != 1)
      return std::unexpected("invalid type: map of " + std::to_string(value.size()) +
                             " entries, expected a variant name");
    auto it = value.begin();
    if (!it.value().is_null())
      return std::unexpected("invalid type: " + shell::describe_json(it.value()) + ", expected unit variant");
    return from_name(it.key());
  }
  return std::unexpected("invalid type: " + shell::describe_json(value) + ", " + std::string(kVariants));
}

}  // namespace plugin_io
