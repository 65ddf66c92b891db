/*
 * Checks passphrase encryption in the age format: the size and header of what is written, round
 * trips, the error for different kinds of damage, and exchange with the age command-line tool. The
 * damage tests encrypt one good file and change copies of it, finding their places through the
 * "--- " line that closes the header. Files made here use work factor 10, which means 1024 scrypt
 * rounds and keeps the tests quick.
 */
#include "lockdown_core/age_file.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "age_tool.hpp"
#include "lockdown_core/recovery_log_settings.hpp"

namespace lockdown_core::age {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes pattern(std::size_t size) {
  Bytes out(size);
  // Gives 7, 38, 69 and so on. As 31 is odd, the bytes repeat after 256 and not sooner.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + 7) & 0xFF);
  return out;
}

const Bytes kPassphrase = bytes_of("correct horse battery staple, in sixty-four bytes of ascii text!");

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/hv-age-XXXXXX";
    // mkdtemp writes the final name over the X characters, so the template must be a writable
    // array.
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

void write_file(const fs::path& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(AgeFile, RoundTripsAcrossChunkBoundaries) {
  // The sizes sit on both sides of the 65536-byte chunk limit, with an empty text, two exactly
  // full chunks and a longer text as well.
  for (std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 131072u, 200000u}) {
    const Bytes plain = pattern(size);
    auto file = encrypt_with_passphrase(plain, kPassphrase, 10);
    ASSERT_TRUE(file) << size;
    // Header, 16-byte nonce, one tag per chunk (at least one chunk).
    const std::size_t chunks = size == 0 ? 1 : (size + 65535) / 65536;
    const std::string text(file->begin(), file->end());
    const std::size_t header = text.find('\n', text.find("--- ")) + 1;
    // For 65537 bytes there are two chunks, so 16 + 65537 + 32 bytes follow the header; for an
    // empty text the single empty chunk leaves 16 + 16.
    EXPECT_EQ(file->size(), header + 16 + size + 16 * chunks) << size;
    auto back = decrypt_with_passphrase(*file, kPassphrase);
    ASSERT_TRUE(back) << size << ": " << back.error().text();
    EXPECT_EQ(*back, plain) << size;
  }
}

TEST(AgeFile, HeaderHasOneScryptStanzaWithTheChosenWorkFactor) {
  auto file = encrypt_with_passphrase(bytes_of("[]"), kPassphrase, 10);
  ASSERT_TRUE(file);
  const std::string text(file->begin(), file->end());
  EXPECT_TRUE(text.starts_with("age-encryption.org/v1\n-> scrypt "));
  // The version line with its newline is 22 characters long, so the stanza line starts at 22.
  const auto stanza_end = text.find('\n', 22);
  const std::string stanza = text.substr(22, stanza_end - 22);
  EXPECT_TRUE(stanza.ends_with(" 10")) << stanza;
  // The last 3 columns are the space and the two digits of the work factor, so the line has 10 +
  // 22 + 3 = 35 characters.
  EXPECT_EQ(stanza.size(), std::string("-> scrypt ").size() + 22 + 3);  // 16-byte salt in 22 columns
  // Two files of the same text differ: fresh salt, file key and nonce.
  auto again = encrypt_with_passphrase(bytes_of("[]"), kPassphrase, 10);
  EXPECT_NE(*file, *again);
}

TEST(AgeFile, RefusesDamagedOrForeignFiles) {
  // 70000 bytes make one full chunk and a second of 4464, which allows the case below where the
  // final chunk is missing.
  const Bytes plain = pattern(70000);
  const Bytes file = *encrypt_with_passphrase(plain, kPassphrase, 10);
  const std::string text(file.begin(), file.end());
  const std::size_t mac_line = text.find("--- ");
  const std::size_t payload = text.find('\n', mac_line) + 1;

  auto error_of = [](const Bytes& data, const Bytes& pass = kPassphrase, int max = kMaxReadWorkFactor) {
    auto r = decrypt_with_passphrase(data, pass, max);
    return r ? std::optional<AgeError>() : std::optional<AgeError>(r.error().current());
  };

  EXPECT_EQ(error_of(file, bytes_of("another passphrase")), AgeError::Passphrase);
  // The passphrase is right, but the file asks for 10 and the reader allows 9.
  EXPECT_EQ(error_of(file, kPassphrase, 9), AgeError::WorkFactor);
  EXPECT_EQ(error_of(bytes_of("")), AgeError::Header);
  EXPECT_EQ(error_of(bytes_of("[]")), AgeError::Header);

  Bytes cut(file.begin(), file.end() - 1);
  EXPECT_EQ(error_of(cut), AgeError::Payload);
  Bytes extended = file;
  extended.push_back('x');
  EXPECT_EQ(error_of(extended), AgeError::Payload);
  Bytes flipped = file;
  // The payload opens with the 16-byte nonce, so offset 20 is the fifth byte of the first
  // encrypted chunk.
  flipped[payload + 20] ^= 1;
  EXPECT_EQ(error_of(flipped), AgeError::Payload);
  // Without its final chunk the stream ends on a chunk not marked last.
  Bytes first_chunk_only(file.begin(), file.begin() + static_cast<long>(payload + 16 + 65536 + 16));
  EXPECT_EQ(error_of(first_chunk_only), AgeError::Payload);

  Bytes salt_changed = file;
  // "scrypt " has 7 characters, so offset 8 is the second character of the salt.
  auto& salt_char = salt_changed[text.find("scrypt ") + 8];
  salt_char = salt_char == 'A' ? 'B' : 'A';  // still base64, another salt
  // Another salt derives another key, which cannot unwrap the file key; the reader sees the same
  // thing as with a wrong passphrase.
  EXPECT_EQ(error_of(salt_changed), AgeError::Passphrase);
  std::string with_mac_changed = text;
  // Offset 5 is the second character of the MAC, after the four of "--- ". The stanza is
  // untouched, so the passphrase still fits and the MAC check is what fails.
  with_mac_changed[mac_line + 5] = with_mac_changed[mac_line + 5] == 'A' ? 'B' : 'A';
  EXPECT_EQ(error_of(bytes_of(with_mac_changed)), AgeError::HeaderMac);

  std::string two_stanzas = text;
  // Position 22 puts the foreign stanza before the scrypt one. In this format a scrypt stanza must
  // stand alone.
  two_stanzas.insert(22, "-> X25519 abc\nAAAA\n");
  EXPECT_EQ(error_of(bytes_of(two_stanzas)), AgeError::NotPassphrase);
  std::string leading_zero = text;
  // The work factor " 10" becomes " 010", the same number in a spelling that is refused.
  leading_zero.insert(text.find(" 10\n") + 1, "0");
  EXPECT_EQ(error_of(bytes_of(leading_zero)), AgeError::Header);
}

TEST(AgeFile, InteroperatesWithTheAgeTool) {
  if (!lockdown_core::testing::age_tool_available()) GTEST_SKIP() << "age is not installed";
  TempDir dir;
  const auto passphrase_secret = settings::desktop_recovery_log_passphrase();
  const std::string passphrase(passphrase_secret.view().begin(), passphrase_secret.view().end());
  const Bytes plain = pattern(100000);

  // Ours, opened by age.
  write_file(dir.path / "ours.age", *encrypt_with_passphrase(plain, passphrase_secret.view(), 10));
  auto dec = lockdown_core::testing::run_age(
      {"-d", "-o", (dir.path / "ours.out").string(), (dir.path / "ours.age").string()}, passphrase, 1);
  ASSERT_EQ(dec.exit_code, 0) << dec.terminal;
  EXPECT_EQ(read_file(dir.path / "ours.out"), plain);

  // age's (work factor 18), opened by ours.
  write_file(dir.path / "plain", plain);
  // Two prompts this time, because age asks for a new passphrase a second time to confirm it.
  auto enc = lockdown_core::testing::run_age(
      {"-e", "-p", "-o", (dir.path / "theirs.age").string(), (dir.path / "plain").string()}, passphrase, 2);
  ASSERT_EQ(enc.exit_code, 0) << enc.terminal;
  // No limit is passed, so this also shows that the default read limit lets work factor 18
  // through.
  auto back = decrypt_with_passphrase(read_file(dir.path / "theirs.age"), passphrase_secret.view());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, plain);
  // And age refuses ours under another passphrase.
  auto wrong = lockdown_core::testing::run_age(
      {"-d", "-o", (dir.path / "wrong.out").string(), (dir.path / "ours.age").string()}, "not it", 1);
  EXPECT_NE(wrong.exit_code, 0);
}

}  // namespace
}  // namespace lockdown_core::age
