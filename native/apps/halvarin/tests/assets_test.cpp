/*
 * Checks the front end embedded in the program against the source folder it was built from, and
 * the rules by which a request path is turned into a served file. The tests for the real assets
 * share one table, built on first use, and compare what it gives back with bytes read from disk.
 * Lookup in the table is exact, while serving adds the fallbacks on top of it. A small hand-made
 * table covers data that cannot be decoded.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numeric>

#include <openssl/evp.h>

#include "context/generated_context.hpp"

namespace {

namespace fs = std::filesystem;
const fs::path kFrontend = HALVARIN_FRONTEND_DIR;

// Binary mode matters: in text mode Windows would translate line endings, and the comparison with
// the embedded bytes would fail for reasons that have nothing to do with the table.
std::vector<std::uint8_t> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

const shell::AssetTable& table() {
  static const shell::AssetTable t = app_lib::context::embedded_assets();
  return t;
}

// The walk proves that the files on disk are in the table with the same content. The final count
// proves the other direction, that the table holds no entry without a file.
TEST(EmbeddedAssets, EveryFileOfTheFrontEndComesBackByteForByte) {
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(kFrontend)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // Keys start with a slash and use forward slashes on every platform, which generic_string
    // ensures. The file guide/index.html in the folder becomes "/guide/index.html".
    auto key = "/" + fs::relative(e.path(), kFrontend).generic_string();
    auto bytes = table().get_asset(key);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(*bytes, file_bytes(e.path())) << key;
  }
  EXPECT_EQ(table().iterate_assets().size(), files);
}

TEST(EmbeddedAssets, LookupIsExact) {
  EXPECT_TRUE(table().get_asset("/index.html"));
  for (const char* absent : {"/", "index.html", "/INDEX.HTML", "/Index.html", "/index.html/", "/guide", ""})
    EXPECT_FALSE(table().get_asset(absent)) << absent;
}

TEST(EmbeddedAssets, IdenticalFilesShareOneStream) {
  auto entries = table().iterate_assets();
  auto find = [&](std::string_view path) {
    for (auto& [p, bytes] : entries)
      if (p == path) return bytes;
    // An unknown path gives an empty span. The test asserts that the first result is not empty, as
    // two missing files would otherwise compare as the same address.
    return std::span<const std::uint8_t>();
  };
  auto a = find("/halvarin_logo.svg");
  auto b = find("/assets/halvarin_logo-copy.svg");
  ASSERT_FALSE(a.empty());
  // Equal addresses, not just equal content, show that the data is stored once for both paths.
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(table().get_asset("/halvarin_logo.svg"), table().get_asset("/assets/halvarin_logo-copy.svg"));
}

TEST(EmbeddedAssets, AnAlreadyCompressedFileSurvivesAlthoughItsStreamIsLarger) {
  auto entries = table().iterate_assets();
  auto png = std::find_if(entries.begin(), entries.end(), [](auto& e) { return e.first == "/icon.png"; });
  ASSERT_NE(png, entries.end());
  EXPECT_EQ(*table().get_asset("/icon.png"), file_bytes(kFrontend / "icon.png"));
}

TEST(EmbeddedAssets, ScriptHashesAreCspSourcesOfTheScripts) {
  // One per script, in the order of their paths.
  std::vector<std::string> expected;
  for (const char* script : {"assets/forms.js", "assets/index.js"}) {
    auto raw = file_bytes(kFrontend / script);
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(raw.data(), raw.size(), digest, &len, EVP_sha256(), nullptr);
    unsigned char b64[64];
    // 32 bytes encode to 44 characters, and EVP_EncodeBlock adds a terminating zero that n leaves
    // out. With the 8 characters before and the closing quote that makes the 53 checked below.
    int n = EVP_EncodeBlock(b64, digest, 32);
    expected.push_back("'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'");
    EXPECT_EQ(expected.back().size(), 53u);
  }
  EXPECT_EQ(table().script_hashes_for("/index.html"), expected);
  // The list does not depend on the page asked for: a path without an asset gets the same hashes.
  EXPECT_EQ(table().script_hashes_for("/anything"), expected);
}

// The cases show the fallbacks: the path itself, then with ".html" added, then its "index.html",
// and last the entry page. "/INDEX.HTML" ends at the entry page through that last step, since no
// name is matched without regard to case.
TEST(EmbeddedAssets, ServingFallsBackToTheEntryPage) {
  struct Case {
    const char* request;
    const char* served;
    const char* mime;
  };
  for (auto c : std::vector<Case>{{"/", "/index.html", "text/html"},
                                  {"", "/index.html", "text/html"},
                                  {"/assets/index.js", "/assets/index.js", "text/javascript"},
                                  {"/assets/index.css", "/assets/index.css", "text/css"},
                                  {"/about", "/about.html", "text/html"},
                                  {"/guide", "/guide/index.html", "text/html"},
                                  {"/exam/42/question/3", "/index.html", "text/html"},
                                  {"/INDEX.HTML", "/index.html", "text/html"},
                                  {"/halvarin_logo.svg", "/halvarin_logo.svg", "image/svg+xml"},
                                  {"/icon.png", "/icon.png", "image/png"}}) {
    auto served = shell::serve_asset(table(), c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->path, c.served) << c.request;
    EXPECT_EQ(served->mime_type, c.mime) << c.request;
  }
}

TEST(EmbeddedAssets, ABrokenStreamGivesNone) {
  static const std::uint8_t garbage[] = {0xff, 0x00, 0x12, 0x34};
  // Static storage keeps the entry and its bytes alive for as long as the table is used.
  static const shell::EmbeddedAsset entries[] = {{"/index.html", {garbage, sizeof(garbage)}}};
  shell::AssetTable broken({entries, {}});
  EXPECT_FALSE(broken.get_asset("/index.html"));
  // The request falls back to the entry page, whose data is the broken stream, so there is nothing
  // left to serve.
  EXPECT_FALSE(shell::serve_asset(broken, "/anything"));
}

}  // namespace
