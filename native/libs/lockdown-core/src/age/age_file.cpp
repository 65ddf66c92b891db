/*
 * Encrypts bytes under a passphrase into the age v1 format and decrypts them again, wholly in
 * memory. A random file key is sealed under a scrypt key made from the passphrase; the header MAC
 * key and the payload key are both derived from that file key. Writing builds the header text, its
 * MAC, a nonce and then the sealed chunks. Reading must go the same way: parse the header, unwrap
 * the file key, check the MAC, then open the chunks. Failures come back as an AgeError, and a
 * damaged payload yields no partial plaintext.
 */
#include "lockdown_core/age_file.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

#include <openssl/crypto.h>

#include "age/primitives.hpp"
#include "lockdown_core/secret_bytes.hpp"

namespace lockdown_core::age {

using detail::as_bytes;
using detail::Bytes;
using detail::ByteView;

namespace {

constexpr std::string_view kVersionLine = "age-encryption.org/v1\n";
constexpr std::string_view kScryptLabel = "age-encryption.org/v1/scrypt";
constexpr std::size_t kFileKeySize = 16;
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kNonceSize = 16;
// Counts plaintext bytes; a full chunk takes 65536 + 16 = 65552 bytes in the file.
constexpr std::size_t kChunkSize = std::size_t{64} * 1024;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kBodyColumns = 64;

auto failure(AgeError e) { return base::fail(e); }

// The STREAM nonce of chunk `counter`: 11 bytes of big-endian counter and the
// last-chunk flag.
std::array<std::uint8_t, 12> chunk_nonce(std::uint64_t counter, bool last) {
  std::array<std::uint8_t, 12> nonce{};
  // Fills bytes 10 down to 3 from the low end of the counter; bytes 0 to 2 stay zero. Counter 258
  // gives nonce[9] = 1 and nonce[10] = 2.
  for (int i = 10; i >= 3; --i, counter >>= 8) nonce[i] = static_cast<std::uint8_t>(counter & 0xFF);
  nonce[11] = last ? 1 : 0;
  return nonce;
}

// scrypt's key for the recipient stanza: salt = label || salt.
bool stanza_key(ByteView passphrase, ByteView salt, int work_factor, SecretBytes& key) {
  Bytes full_salt(kScryptLabel.begin(), kScryptLabel.end());
  full_salt.insert(full_salt.end(), salt.begin(), salt.end());
  key = SecretBytes(32);
  return detail::scrypt(passphrase, full_salt, work_factor, key.data());
}

// The MAC input ends right after the three dashes, without the space that follows. Writer and
// reader must cut at the same byte, or every file fails its check.
bool header_mac(ByteView file_key, std::string_view header_up_to_dashes, std::array<std::uint8_t, 32>& mac) {
  SecretBytes mac_key(32);
  if (!detail::hkdf_sha256(file_key, {}, "header", mac_key.data())) return false;
  return detail::hmac_sha256(mac_key.view(), as_bytes(header_up_to_dashes), mac);
}

// The file's nonce serves as HKDF salt, so each file gets its own stream key and chunk counters
// can start at 0 every time.
bool payload_key(ByteView file_key, ByteView nonce, SecretBytes& key) {
  key = SecretBytes(32);
  return detail::hkdf_sha256(file_key, nonce, "payload", key.data());
}

// ---- reading the header ---------------------------------------------------

struct Stanza {
  // These views point into the caller's file bytes, which must outlive the stanza.
  std::vector<std::string_view> words;  // type first, then the arguments
  Bytes body;
};

struct Header {
  std::vector<Stanza> stanzas;
  std::string_view up_to_dashes;  // the MAC's input
  Bytes mac;
  std::size_t length = 0;  // bytes up to and including the MAC line
};

class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}
  // The next line without its "\n"; none when no "\n" ends it.
  std::optional<std::string_view> next() {
    const auto end = text_.find('\n', pos_);
    if (end == std::string_view::npos) return std::nullopt;
    auto line = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return line;
  }
  std::size_t position() const { return pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool is_word(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= 33 && c <= 126; });
}

// A leading, trailing or doubled space makes an empty word and fails the line. A successful result
// therefore holds at least one word, which unwrap_file_key relies on when it reads words[0].
std::optional<std::vector<std::string_view>> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  for (;;) {
    const auto space = line.find(' ', start);
    auto word = line.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
    if (!is_word(word)) return std::nullopt;
    words.push_back(word);
    if (space == std::string_view::npos) return words;
    start = space + 1;
  }
}

// The body lines of a stanza: full 64-column lines, then one shorter line.
std::optional<Bytes> read_body(LineReader& lines) {
  // A body that fills its last line needs an empty line after it: 48 bytes encode to 64 columns,
  // so the loop reads on until a shorter line, here of 0 columns, ends it.
  std::string text;
  for (;;) {
    auto line = lines.next();
    if (!line || line->size() > kBodyColumns) return std::nullopt;
    text.append(*line);
    if (line->size() < kBodyColumns) break;
  }
  return detail::base64_decode(text);
}

Result<Header> read_header(std::string_view file) {
  if (!file.starts_with(kVersionLine)) return failure(AgeError::Header);
  LineReader lines(file);
  // Skips the version line, already matched above with its line break.
  lines.next();
  Header header;
  for (;;) {
    const std::size_t line_start = lines.position();
    auto line = lines.next();
    if (!line) return failure(AgeError::Header);
    if (line->starts_with("-> ")) {
      auto words = split_words(line->substr(3));
      if (!words) return failure(AgeError::Header);
      auto body = read_body(lines);
      if (!body) return failure(AgeError::Header);
      header.stanzas.push_back({std::move(*words), std::move(*body)});
      continue;
    }
    if (!line->starts_with("--- ")) return failure(AgeError::Header);
    auto mac = detail::base64_decode(line->substr(4));
    if (!mac || mac->size() != 32) return failure(AgeError::Header);
    // Adding 3 keeps the dashes and leaves out the space and the MAC itself.
    header.up_to_dashes = file.substr(0, line_start + 3);
    header.mac = std::move(*mac);
    header.length = lines.position();
    return header;
  }
}

Result<int> parse_work_factor(std::string_view text, int max_work_factor) {
  // Requiring a first digit of 1 to 9 refuses a sign, a zero and leading zeros: "10" passes, "010"
  // is a header error. A number too large for int is reported as a work factor out of range, like
  // one above the maximum.
  if (text.empty() || text.front() < '1' || text.front() > '9') return failure(AgeError::Header);
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return failure(AgeError::WorkFactor);
  if (ec != std::errc() || end != text.data() + text.size()) return failure(AgeError::Header);
  if (value > max_work_factor) return failure(AgeError::WorkFactor);
  return value;
}

// The file key from the one scrypt stanza.
Result<SecretBytes> unwrap_file_key(const Header& header, ByteView passphrase, int max_work_factor) {
  // A passphrase stanza must stand alone; a file that also names another recipient is refused.
  if (header.stanzas.size() != 1 || header.stanzas[0].words[0] != "scrypt") return failure(AgeError::NotPassphrase);
  const Stanza& stanza = header.stanzas[0];
  if (stanza.words.size() != 3) return failure(AgeError::Header);
  auto salt = detail::base64_decode(stanza.words[1]);
  if (!salt || salt->size() != kSaltSize) return failure(AgeError::Header);
  const int work_factor = HV_TRY(parse_work_factor(stanza.words[2], max_work_factor));
  // The 16-byte key plus its 16-byte tag. The size and the work factor are checked before scrypt
  // runs, since its cost doubles with each step of the factor.
  if (stanza.body.size() != kFileKeySize + kTagSize) return failure(AgeError::Header);
  SecretBytes key;
  if (!stanza_key(passphrase, *salt, work_factor, key)) return failure(AgeError::Crypto);
  // A fixed nonce is acceptable because the key comes from a fresh random salt and seals a single
  // message.
  const std::array<std::uint8_t, 12> zero_nonce{};
  Bytes file_key;
  // A wrong passphrase and an altered salt or wrapped key look alike here; both fail the tag.
  if (!detail::chacha20_poly1305_open(key.view(), zero_nonce, stanza.body, file_key))
    return failure(AgeError::Passphrase);
  SecretBytes out(file_key.size());
  std::copy(file_key.begin(), file_key.end(), out.data().begin());
  // Bytes does not wipe itself as SecretBytes does, so this copy of the key is cleared by hand.
  OPENSSL_cleanse(file_key.data(), file_key.size());
  return out;
}

Result<Bytes> open_payload(ByteView file_key, ByteView payload) {
  if (payload.size() < kNonceSize + kTagSize) return failure(AgeError::Payload);
  SecretBytes key;
  if (!payload_key(file_key, payload.first(kNonceSize), key)) return failure(AgeError::Crypto);
  auto rest = payload.subspan(kNonceSize);
  Bytes plaintext;
  std::uint64_t counter = 0;
  while (true) {
    const std::size_t sealed_size = std::min(rest.size(), kChunkSize + kTagSize);
    // The chunk that uses up the input must have been sealed with the last-chunk flag. A file cut
    // at a chunk boundary thus fails to open, because its final chunk was sealed without it.
    const bool last = sealed_size == rest.size();
    // Only the first chunk may be empty, and only when it is the last one.
    if (sealed_size == kTagSize && counter > 0) return failure(AgeError::Payload);
    if (sealed_size < kTagSize) return failure(AgeError::Payload);
    const auto nonce = chunk_nonce(counter, last);
    // The loop counts on each opened chunk being appended to plaintext.
    if (!detail::chacha20_poly1305_open(key.view(), nonce, rest.first(sealed_size), plaintext))
      return failure(AgeError::Payload);
    rest = rest.subspan(sealed_size);
    if (last) return plaintext;
    ++counter;
  }
}

}  // namespace

std::string display(AgeError error) {
  switch (error) {
    case AgeError::Header: return "invalid age header";
    case AgeError::NotPassphrase: return "age file is not encrypted to exactly one passphrase";
    case AgeError::WorkFactor: return "scrypt work factor out of range";
    case AgeError::Passphrase: return "incorrect passphrase";
    case AgeError::HeaderMac: return "age header MAC mismatch";
    case AgeError::Payload: return "age payload is damaged or cut";
    case AgeError::Crypto: return "age encryption primitive failed";
  }
  return "age error";
}

Result<Bytes> encrypt_with_passphrase(ByteView plaintext, ByteView passphrase, int work_factor) {
  SecretBytes file_key(kFileKeySize);
  std::array<std::uint8_t, kSaltSize> salt{};
  std::array<std::uint8_t, kNonceSize> nonce{};
  // The key, salt and nonce must be new for every file: the zero nonce below and the restarting
  // chunk counters depend on it.
  if (!detail::random_bytes(file_key.data()) || !detail::random_bytes(salt) || !detail::random_bytes(nonce))
    return failure(AgeError::Crypto);

  SecretBytes key;
  if (!stanza_key(passphrase, salt, work_factor, key)) return failure(AgeError::Crypto);
  const std::array<std::uint8_t, 12> zero_nonce{};
  Bytes wrapped;
  if (!detail::chacha20_poly1305_seal(key.view(), zero_nonce, file_key.view(), wrapped))
    return failure(AgeError::Crypto);

  std::string header(kVersionLine);
  header += "-> scrypt " + detail::base64_encode(salt) + " " + std::to_string(work_factor) + "\n";
  header += detail::base64_encode(wrapped) + "\n";  // 43 columns: one short line
  header += "---";
  std::array<std::uint8_t, 32> mac{};
  if (!header_mac(file_key.view(), header, mac)) return failure(AgeError::Crypto);
  header += " " + detail::base64_encode(mac) + "\n";

  SecretBytes stream_key;
  if (!payload_key(file_key.view(), nonce, stream_key)) return failure(AgeError::Crypto);
  Bytes out(header.begin(), header.end());
  // Rounds up, with at least one chunk: 0 bytes give 1, 65536 give 1 and 65537 give 2. Empty
  // plaintext still gets a sealed chunk of just a tag, which open_payload requires.
  const std::size_t chunks = std::max<std::size_t>(1, (plaintext.size() + kChunkSize - 1) / kChunkSize);
  out.reserve(out.size() + kNonceSize + plaintext.size() + chunks * kTagSize);
  out.insert(out.end(), nonce.begin(), nonce.end());
  for (std::size_t i = 0; i < chunks; ++i) {
    const auto chunk = plaintext.subspan(i * kChunkSize, std::min(kChunkSize, plaintext.size() - i * kChunkSize));
    const auto chunk_nonce_bytes = chunk_nonce(i, i + 1 == chunks);
    if (!detail::chacha20_poly1305_seal(stream_key.view(), chunk_nonce_bytes, chunk, out))
      return failure(AgeError::Crypto);
  }
  return out;
}

Result<Bytes> decrypt_with_passphrase(ByteView file, ByteView passphrase, int max_work_factor) {
  const std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
  auto header = HV_TRY(read_header(text));
  auto file_key = HV_TRY(unwrap_file_key(header, passphrase, max_work_factor));
  std::array<std::uint8_t, 32> mac{};
  // The MAC can be checked only now, as its key comes from the unwrapped file key.
  if (!header_mac(file_key.view(), header.up_to_dashes, mac)) return failure(AgeError::Crypto);
  // Compares in constant time; read_header has ensured that the stored MAC has 32 bytes.
  if (CRYPTO_memcmp(mac.data(), header.mac.data(), mac.size()) != 0) return failure(AgeError::HeaderMac);
  return open_payload(file_key.view(), file.subspan(header.length));
}

}  // namespace lockdown_core::age
