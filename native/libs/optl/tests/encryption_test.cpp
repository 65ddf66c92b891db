/*
 * Tests the sealing of log lines from the single key agreement steps up to a whole line. The suite
 * tests fix the ephemeral input so that the sender's output can be compared byte for byte, with
 * published values or with a separate Python computation. The line tests seal with a new ephemeral
 * key each time, so they check length, alphabet and a round trip through the test private key
 * instead. Two OpenSSL functions are defined again here as counting wrappers, and one test reads
 * their counters to pin the cost of sealing a line.
 */
#include "optl/encryption.hpp"

#include <dlfcn.h>
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

// The X25519 scalar multiplications of this thread: importing a raw private
// key computes its public key, a derive computes the agreement. The calls
// go on to OpenSSL's own functions.
thread_local int g_private_key_imports = 0;
thread_local int g_agreements = 0;

// Has OpenSSL's own name and C linkage, so calls that resolve to this symbol are counted first.
// RTLD_NEXT looks up the next definition in load order; a plain call by name would come back here
// and recurse without end.
extern "C" EVP_PKEY* EVP_PKEY_new_raw_private_key(int type, ENGINE* engine, const unsigned char* key, size_t size) {
  using Fn = EVP_PKEY* (*)(int, ENGINE*, const unsigned char*, size_t);
  static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "EVP_PKEY_new_raw_private_key"));
  // Counted before the real call, so an import that fails counts too. Other key types pass through
  // uncounted.
  if (type == EVP_PKEY_X25519) ++g_private_key_imports;
  return real(type, engine, key, size);
}

extern "C" int EVP_PKEY_derive(EVP_PKEY_CTX* ctx, unsigned char* key, size_t* size) {
  using Fn = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*);
  static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "EVP_PKEY_derive"));
  // A null buffer only asks OpenSSL for the output size, so of the usual pair of calls just the
  // second one counts.
  if (key != nullptr) ++g_agreements;
  return real(ctx, key, size);
}

namespace {

using optl::Bytes;
using optl::hpke::KdfHash;

Bytes hex(std::string_view text) {
  Bytes out;
  // The bound i + 1 < size() keeps an empty text from underflowing. "ff0a" gives 0xff, 0x0a; a
  // character that starts no hex number makes stoul throw.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Extraction stops at whitespace, so the newline that ends a key file does not reach hex(). A file
// that cannot be read gives an empty string, and so an empty key.
std::string read_first_word(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  in >> word;
  return word;
}

Bytes test_private_key() { return hex(read_first_word(HV_OPTL_TEST_DIR "/data/log-test-private-key.hex")); }

// RFC 9180, A.2.1: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, ChaCha20-Poly1305,
// base mode. Only the hash differs from the suite of the log files.
TEST(Hpke, MatchesTheRfcVectorsOfTheSha256Suite) {
  const Bytes ikm_e = hex("909a9b35d3dc4713a5e72a4da274b55d3d3821a37e5d099e74a647db583a904b");
  const Bytes ikm_r = hex("1ac01f181fdf9f352797655161c58b75c656a6cc2716dcb66372da835542e1df");
  const Bytes info = hex("4f6465206f6e2061204772656369616e2055726e");

  auto ephemeral = optl::hpke::derive_key_pair(ikm_e);
  ASSERT_TRUE(ephemeral);
  EXPECT_EQ(to_hex(ephemeral->private_key.view()), "f4ea2ecb740cb31bee828acf969673a370ce3813cb55ff4c6f2739cb94dd0d96");
  EXPECT_EQ(to_hex(ephemeral->public_key), "1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a");
  auto recipient = optl::hpke::derive_key_pair(ikm_r);
  ASSERT_TRUE(recipient);
  EXPECT_EQ(to_hex(recipient->private_key.view()), "8057e45d9b07b6bd78cdc931b18be2d6f2edcef4624d66955a380dc772046638");
  EXPECT_EQ(to_hex(recipient->public_key), "4310ee97d88cc1f088a5576c77ab0cf5c3ac797f3d95139c6c84b5429c59662a");

  auto sender = optl::hpke::setup_base_sender(KdfHash::Sha256, recipient->public_key, info, ikm_e);
  ASSERT_TRUE(sender);
  // The same ikm_e went into derive_key_pair above, so enc must equal that ephemeral public key.
  EXPECT_EQ(to_hex(sender->enc), "1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a");
  EXPECT_EQ(to_hex(sender->shared_secret.view()), "0bb6202e9deea7bd6d04b1f90d84b28bfff86969887a6487502c23681ad6ccda");
  EXPECT_EQ(to_hex(sender->key.view()), "ad2744de8e17f4ebba575b3f5f5a8fa1f69c2a07f6e7500bc60ca6e3e3ec1c91");
  EXPECT_EQ(to_hex(sender->base_nonce.view()), "5c4d98150661b848853b547f");
  EXPECT_EQ(to_hex(sender->exporter_secret.view()), "a3b191af09f9883c5e9c636b55b6a1e038ec9e5ff6a8d290d9e4e875da01443a");

  // Sequence number 0.
  const Bytes pt = hex("4265617574792069732074727574682c20747275746820626561757479");
  const Bytes aad = hex("436f756e742d30");
  auto sealed = optl::hpke::seal(*sender, aad, pt);
  ASSERT_TRUE(sealed);
  // The vector has the tag appended to the ciphertext, while seal returns them apart: 29 bytes of
  // text and a 16-byte tag make 45 bytes.
  EXPECT_EQ(to_hex(sealed->ciphertext) + to_hex(sealed->tag),
            "1c5250d8034ec2b784ba2cfd69dbdb8af406cfe3ff938e131f0def8c8b60b4db21993c62ce81883d2dd1b51a28");

  auto receiver = optl::hpke::setup_base_recipient(KdfHash::Sha256, sender->enc, recipient->private_key.view(), info);
  ASSERT_TRUE(receiver);
  EXPECT_EQ(to_hex(receiver->key.view()), to_hex(sender->key.view()));
  auto opened = optl::hpke::open(*receiver, aad, sealed->ciphertext, sealed->tag);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, pt);
  Bytes bad_tag = sealed->tag;
  // One flipped bit with the ciphertext unchanged: the refusal can come only from the tag check.
  bad_tag[0] ^= 1;
  EXPECT_FALSE(optl::hpke::open(*receiver, aad, sealed->ciphertext, bad_tag));
}

// The suite of the log files, against the same steps on python3-cryptography.
TEST(Hpke, Sha384SuiteMatchesAnIndependentComputation) {
  const Bytes pk_r = optl::log_recipient_public_key();
  const Bytes ikm_e = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const std::string record = R"({"level":"INFO","target":"t","fields":{"message":"saved"}})";
  const Bytes pt(record.begin(), record.end());

  auto sender = optl::hpke::setup_base_sender(KdfHash::Sha384, pk_r, {}, ikm_e);
  ASSERT_TRUE(sender);
  EXPECT_EQ(sender->exporter_secret.size(), 48u);
  auto sealed = optl::hpke::seal(*sender, {}, pt);
  ASSERT_TRUE(sealed);

  const std::string command =
      fmt::format("python3 {}/hpke_crosscheck.py {} {} {}", HV_OPTL_TEST_DIR, to_hex(pk_r), to_hex(ikm_e), to_hex(pt));
  // The deleter closes the pipe on early returns too. The script's exit status is not looked at; a
  // failed run shows as differing output below.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::string output;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe.get()) != nullptr) output += buffer;
  EXPECT_EQ(output, fmt::format("{}\n{}\n{}\n", to_hex(sender->enc), to_hex(sealed->ciphertext), to_hex(sealed->tag)));
}

TEST(SealedLine, HasTheKeyTagAndCiphertextAsUnpaddedBase64) {
  const std::string record = R"({"a":"b"})";
  std::set<std::string> lines;
  for (int i = 0; i < 2; ++i) {
    optl::LineEncoder encoder;
    ASSERT_TRUE(optl::encrypt_log_line(record, encoder));
    const std::string line = encoder.finish();
    // 48 is the 32-byte public key plus the 16-byte tag. Adding 2 rounds the division up: the
    // 9-byte record gives 57 bytes, and (228 + 2) / 3 is 76 characters.
    EXPECT_EQ(line.size(), (4 * (48 + record.size()) + 2) / 3);
    EXPECT_EQ(line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
              std::string::npos);
    auto bytes = optl::decode_base64(line);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 48 + record.size());
    auto opened = optl::open_log_line(line, test_private_key());
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, record);
    // Equal lines would collapse into one entry, so a size of 2 after sealing the same record
    // twice shows that they differ.
    lines.insert(line);
  }
  EXPECT_EQ(lines.size(), 2u) << "each record has its own ephemeral key";
}

TEST(SealedLine, CostsOneKeyDerivationAndOneAgreement) {
  optl::LineEncoder encoder;
  // Earlier tests on this thread have already raised the counters, so only the differences count.
  // They are per thread: sealing work moved to another thread would not show here.
  const int imports = g_private_key_imports, agreements = g_agreements;
  ASSERT_TRUE(optl::encrypt_log_line(R"({"a":"b"})", encoder));
  EXPECT_EQ(g_private_key_imports - imports, 1) << "the ephemeral key is imported once";
  EXPECT_EQ(g_agreements - agreements, 1);
}

TEST(SealedLine, AKeyOfTheWrongLengthIsRefused) {
  optl::LineEncoder encoder;
  // One byte short of an X25519 public key.
  const Bytes short_key(31, 1);
  auto sealed = optl::encrypt_log_line("{}", encoder, short_key);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().text(), "key length should match");
  EXPECT_TRUE(optl::check_recipient_key(optl::log_recipient_public_key()));
}

TEST(SealedLine, Base64OfTrailingGroups) {
  const Bytes one{0xff}, two{0xff, 0xee}, three{0xff, 0xee, 0xdd};
  // A last group of 1, 2 or 3 bytes gives 2, 3 or 4 characters, with the unused low bits zero.
  // 0xff splits into 111111 and 11 0000, which are 63 and 48, so "/w".
  EXPECT_EQ(optl::base64_unpadded(one), "/w");
  EXPECT_EQ(optl::base64_unpadded(two), "/+4");
  EXPECT_EQ(optl::base64_unpadded(three), "/+7d");
  EXPECT_EQ(optl::decode_base64("/+4"), two);
  EXPECT_FALSE(optl::decode_base64("a*b"));
}

}  // namespace
