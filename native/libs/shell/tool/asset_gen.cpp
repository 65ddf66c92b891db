// The asset generator: walks a built front end and writes the C++ source of
// its embedded asset table (one brotli stream per file, quality 9, 22-bit
// window, identical streams stored once, the CSP hashes of the scripts) and,
// with --icon, the pixels of the default window icon.
//
//   shell-asset-gen --frontend DIR --out FILE.cpp --namespace NS [--icon PNG]
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <openssl/evp.h>

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

namespace {

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes compress(const Bytes& input) {
  Bytes out(BrotliEncoderMaxCompressedSize(input.size()) + 64);
  size_t size = out.size();
  if (!BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, input.size(), input.data(), &size, out.data()))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

std::string csp_hash(const Bytes& input) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Octal escapes never swallow a following digit the way hex escapes do.
void write_literal(std::ostream& out, const unsigned char* data, size_t size) {
  out << "\n    \"";
  for (size_t i = 0; i < size; ++i) {
    if (i && i % 64 == 0) out << "\"\n    \"";
    char buf[5];
    std::snprintf(buf, sizeof(buf), "\\%03o", data[i]);
    out << buf;
  }
  out << "\"";
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

struct Icon {
  int width = 0, height = 0;
  Bytes rgba;
};

Icon decode_icon(const fs::path& png) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), &error);
  if (!pixbuf) throw std::runtime_error(std::string("cannot read icon: ") + (error ? error->message : "?"));
  Icon icon;
  icon.width = gdk_pixbuf_get_width(pixbuf);
  icon.height = gdk_pixbuf_get_height(pixbuf);
  int channels = gdk_pixbuf_get_n_channels(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  for (int y = 0; y < icon.height; ++y)
    for (int x = 0; x < icon.width; ++x) {
      const guchar* p = pixels + static_cast<std::ptrdiff_t>(y) * stride + static_cast<std::ptrdiff_t>(x) * channels;
      icon.rgba.insert(icon.rgba.end(), {p[0], p[1], p[2], channels == 4 ? p[3] : guchar(255)});
    }
  g_object_unref(pixbuf);
  return icon;
}

int generate(const fs::path& frontend, const fs::path& out_path, const std::string& ns, const fs::path& icon_path) {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(frontend))
    if (e.is_regular_file()) files.push_back(e.path());
  std::vector<std::pair<std::string, fs::path>> entries;
  entries.reserve(files.size());
  for (const auto& f : files) entries.emplace_back("/" + fs::relative(f, frontend).generic_string(), f);
  std::sort(entries.begin(), entries.end());

  std::vector<Bytes> streams;
  std::map<Bytes, size_t> stream_of;
  std::vector<std::pair<std::string, size_t>> table;
  std::vector<std::pair<std::string, std::string>> hashes;  // (lower path, hash)
  for (const auto& [key, file] : entries) {
    Bytes raw = read_file(file);
    Bytes packed = compress(raw);
    auto [it, inserted] = stream_of.emplace(packed, streams.size());
    if (inserted) streams.push_back(std::move(packed));
    table.emplace_back(key, it->second);
    if (file.extension() == ".js" || file.extension() == ".mjs") hashes.emplace_back(lower(key), csp_hash(raw));
  }
  std::stable_sort(hashes.begin(), hashes.end(), [](auto& a, auto& b) { return a.first < b.first; });

  std::ostringstream out;
  out << "// Written by shell-asset-gen from the built front end; do not edit.\n"
      << "#include <cstdint>\n#include <string_view>\n\n#include \"shell/assets.hpp\"\n"
      << "#include \"shell/context.hpp\"\n\nnamespace " << ns << " {\nnamespace {\n\n";
  for (size_t i = 0; i < streams.size(); ++i) {
    out << "const char kStream" << i << "[] =";
    write_literal(out, streams[i].data(), streams[i].size());
    out << ";\n";
  }
  Icon icon;
  if (!icon_path.empty()) {
    icon = decode_icon(icon_path);
    out << "const char kIcon[] =";
    write_literal(out, icon.rgba.data(), icon.rgba.size());
    out << ";\n";
  }
  out << "\nconst std::uint8_t* bytes(const char* p) { return reinterpret_cast<const std::uint8_t*>(p); }\n\n"
      << "}  // namespace\n\nshell::AssetTable embedded_assets() {\n"
      << "  static const shell::EmbeddedAsset entries[] = {\n";
  for (const auto& [key, index] : table)
    out << "      {" << quoted(key) << ", {bytes(kStream" << index << "), " << streams[index].size() << "}},\n";
  out << "  };\n  static const std::string_view hashes[] = {";
  for (const auto& [_, h] : hashes) out << quoted(h) << ", ";
  out << (hashes.empty() ? "\"\"" : "") << "};\n"
      << "  return shell::AssetTable({entries, std::span<const std::string_view>(hashes, " << hashes.size()
      << ")});\n}\n";
  if (!icon_path.empty())
    out << "\nshell::Icon default_window_icon() {\n  return {" << icon.width << ", " << icon.height
        << ", {bytes(kIcon), " << icon.rgba.size() << "}};\n}\n";
  out << "\n}  // namespace " << ns << "\n";

  // Rewritten only when it changes, so an unchanged front end rebuilds nothing.
  std::string text = out.str();
  if (fs::exists(out_path)) {
    Bytes old = read_file(out_path);
    if (std::string(old.begin(), old.end()) == text) return 0;
  }
  fs::create_directories(out_path.parent_path());
  std::ofstream(out_path, std::ios::binary) << text;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path frontend, out, icon;
  std::string ns;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--frontend") frontend = argv[i + 1];
    else if (flag == "--out") out = argv[i + 1];
    else if (flag == "--namespace") ns = argv[i + 1];
    else if (flag == "--icon") icon = argv[i + 1];
  }
  if (frontend.empty() || out.empty() || ns.empty()) {
    std::cerr << "usage: shell-asset-gen --frontend DIR --out FILE.cpp --namespace NS [--icon PNG]\n";
    return 2;
  }
  try {
    return generate(frontend, out, ns, icon);
  } catch (const std::exception& e) {
    std::cerr << "shell-asset-gen: " << e.what() << "\n";
    return 1;
  }
}
