// The binary protobuf form: encoding in ascending field number, decoding by
// merging records into a default value, with the rules and error texts of
// the published protobuf 3 encoding as the exam server's peers apply them.
#pragma once

#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "forms/schema.hpp"
#include "protocol_client/errors.hpp"
#include "strict_json/utf8.hpp"

namespace protocol::forms::binary {

// ---------------------------------------------------------------- sizes

inline std::size_t varint_size(std::uint64_t v) { return static_cast<std::size_t>((std::bit_width(v | 1) + 6) / 7); }

// The number sits above three wire-type bits: field 3 as LengthDelimited (2) gives 3 * 8 + 2 = 26,
// which read_key splits again.
constexpr std::uint64_t key_of(std::uint32_t number, Wire wire) {
  return (static_cast<std::uint64_t>(number) << 3) | static_cast<std::uint64_t>(wire);
}

// The lengths of the nested messages, found once by the sizing pass in the
// order the writing pass meets them; and whether any text needs its
// ill-formed UTF-8 replaced (then the writing pass checks each text again).
class SizeCache {
 public:
  // Hands out slots in ascending order, the first 24 from the inline array and the rest from the
  // vector, so slot 24 is more_[0]. The slot exists before its length is known; set() fills it in
  // later.
  std::size_t reserve() {
    if (count_ < inline_.size()) return count_++;
    more_.push_back(0);
    return count_++;
  }
  void set(std::size_t slot, std::size_t n) {
    if (slot < inline_.size()) inline_[slot] = n;
    else more_[slot - inline_.size()] = n;
  }
  // Returns the lengths in the order their slots were reserved. Each call moves on by one, so the
  // writing pass must take exactly once per message or every later length would belong to the
  // wrong message.
  std::size_t take() {
    std::size_t slot = next_++;
    return slot < inline_.size() ? inline_[slot] : more_[slot - inline_.size()];
  }

  // Set by value_size as soon as one text is ill-formed. While it stays false, put_value copies
  // texts without checking them a second time.
  bool ill_formed_text = false;

 private:
  std::array<std::size_t, 24> inline_{};
  std::vector<std::size_t> more_;
  std::size_t count_ = 0;
  std::size_t next_ = 0;
};

template <class V>
std::size_t scalar_size(const V& v) {
  if constexpr (std::is_same_v<V, std::int64_t>) {
    return varint_size(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_same_v<V, std::int32_t>) {
    // Widened with its sign before it becomes unsigned, so a negative int32 costs ten bytes, just
    // as the same int64 would.
    return varint_size(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
  } else if constexpr (Enumeration<V>) {
    return varint_size(static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(v))));
  } else if constexpr (std::is_same_v<V, bool>) {
    return 1;
  } else {
    static_assert(std::is_same_v<V, float>);
    return 4;
  }
}

template <Message T>
std::size_t message_size(const T& m, SizeCache& cache);

// Size of a value without its key but with its length prefix: a well-formed text of 200 bytes
// counts 2 + 200 = 202. It must agree byte for byte with what put_value writes, since the output
// is resized to this total and the writers check no bounds.
template <class V>
std::size_t value_size(const V& v, SizeCache& cache) {
  if constexpr (std::is_same_v<V, std::string>) {
    std::size_t n = v.size();
    if (!strict_json::is_valid_utf8(v)) {
      cache.ill_formed_text = true;
      std::string fixed;
      // The repaired text can differ in length from the original, so its size is the one counted;
      // put_value makes the same repair when it writes.
      strict_json::append_utf8_lossy(fixed, v);
      n = fixed.size();
    }
    return varint_size(n) + n;
  } else if constexpr (Message<V>) {
    std::size_t n = message_size(v, cache);
    return varint_size(n) + n;
  } else {
    return scalar_size(v);
  }
}

// Decides whether a plain field is left off the wire. field_size and put_field both ask here,
// which keeps the computed size and the written bytes in step.
template <class V>
bool is_default(const V& v) {
  if constexpr (std::is_same_v<V, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<V, float>) {
    return v == 0.0f;  // a NaN is written, a negative zero is not
  } else if constexpr (Enumeration<V>) {
    return static_cast<std::int32_t>(v) == 0;
  } else {
    return v == V{};
  }
}

// Follows the same branches as put_field; a change to what one of them emits has to be made in the
// other as well.
template <class F, class Owner>
std::size_t field_size(const F& f, const Owner& m, SizeCache& cache) {
  // The wire type fills only the low three bits and cannot change the key's length, so Varint
  // stands in for the real one. Field 15 needs one byte, field 16 gives 128 and needs two.
  const std::size_t key = varint_size(key_of(f.number, Wire::Varint));
  const auto& v = f.get(m);
  using M = typename F::member_type;
  if constexpr (F::oneof) {
    // Each member of a oneof has its own descriptor, and only the one whose index is held counts.
    // It is written even when its value is the default, because its presence carries meaning.
    if (!v || v->index() != F::index) return 0;
    return key + value_size(std::get<F::index>(*v), cache);
  } else if constexpr (is_optional<M>::value) {
    // A present optional is written even if it holds zero or an empty text; only an absent one
    // costs nothing.
    return v ? key + value_size(*v, cache) : 0;
  } else if constexpr (is_vector<M>::value) {
    using E = typename is_vector<M>::type;
    // Texts and messages take one record per element, each with its own key. Empty elements still
    // cost the key and a zero length, so the number of elements survives.
    if constexpr (std::is_same_v<E, std::string> || Message<E>) {
      std::size_t n = 0;
      for (const auto& e : v) n += key + value_size(e, cache);
      return n;
    } else {
      // Numbers are packed behind one key and one length. For the int32 list 1, 300 in field 4 the
      // body is 1 + 2 = 3 bytes and the field 1 + 1 + 3 = 5. An empty list writes nothing.
      if (v.empty()) return 0;
      std::size_t body = 0;
      for (const auto& e : v) body += scalar_size(e);
      return key + varint_size(body) + body;
    }
  } else {
    return is_default(v) ? 0 : key + value_size(v, cache);
  }
}

template <Message T>
std::size_t message_size(const T& m, SizeCache& cache) {
  // Reserved before the fields are visited, so a parent's slot comes ahead of those of its
  // children. The writing pass needs a parent's length first as well, and both passes walk the
  // fields through for_each_field, which keeps the orders equal.
  const std::size_t slot = cache.reserve();
  std::size_t n = 0;
  for_each_field<T>([&](const auto& f) { n += field_size(f, m, cache); });
  cache.set(slot, n);
  return n;
}

// For callers that want the size alone; the nested lengths are thrown away with the cache.
template <Message T>
std::size_t message_size(const T& m) {
  SizeCache cache;
  return message_size(m, cache);
}

// ---------------------------------------------------------------- encoding

inline char* put_varint(char* p, std::uint64_t v) {
  // Low seven bits go first, with the top bit set on every byte but the last: 300 becomes AC 02.
  // Zero skips the loop and still writes one byte.
  while (v >= 0x80) {
    *p++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

template <Message T>
char* put_message(char* p, const T& m, SizeCache& cache);

// Writes the value without its key at p and returns the position just after it. No room is checked
// here; the buffer must have been sized from the same unchanged message.
template <class V>
char* put_value(char* p, const V& v, SizeCache& cache) {
  if constexpr (std::is_same_v<V, std::int64_t>) {
    return put_varint(p, static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_same_v<V, std::int32_t>) {
    return put_varint(p, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
  } else if constexpr (Enumeration<V>) {
    // The step through int32 sign-extends a negative enumeration number to 64 bits, matching
    // scalar_size.
    return put_varint(p, static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(v))));
  } else if constexpr (std::is_same_v<V, bool>) {
    *p++ = v ? 1 : 0;
    return p;
  } else if constexpr (std::is_same_v<V, float>) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
    // Shifting fixes the byte order as little-endian on every host: 1.0f is 0x3F800000 and goes
    // out as 00 00 80 3F.
    for (int i = 0; i < 4; ++i) *p++ = static_cast<char>(bits >> (8 * i));
    return p;
  } else if constexpr (std::is_same_v<V, std::string>) {
    if (!cache.ill_formed_text || strict_json::is_valid_utf8(v)) {
      p = put_varint(p, v.size());
      std::memcpy(p, v.data(), v.size());  // NOLINT(bugprone-not-null-terminated-result): wire bytes
      return p + v.size();
    }
    std::string fixed;
    strict_json::append_utf8_lossy(fixed, v);
    p = put_varint(p, fixed.size());
    std::memcpy(p, fixed.data(), fixed.size());  // NOLINT(bugprone-not-null-terminated-result): wire bytes
    return p + fixed.size();
  } else {
    // A message's own length is taken before its fields are written, because its nested messages
    // take the slots that follow.
    p = put_varint(p, cache.take());
    return put_message(p, v, cache);
  }
}

template <class F, class Owner>
char* put_field(char* p, const F& f, const Owner& m, SizeCache& cache) {
  using M = typename F::member_type;
  const auto& v = f.get(m);
  // Captures p by reference, so writing the key also advances the position used by the value after
  // it.
  auto put_key = [&](Wire w) { p = put_varint(p, key_of(f.number, w)); };
  if constexpr (F::oneof) {
    if (v && v->index() == F::index) {
      put_key(wire_of<M>());
      p = put_value(p, std::get<F::index>(*v), cache);
    }
  } else if constexpr (is_optional<M>::value) {
    if (v) {
      put_key(wire_of<typename is_optional<M>::type>());
      p = put_value(p, *v, cache);
    }
  } else if constexpr (is_vector<M>::value) {
    using E = typename is_vector<M>::type;
    if constexpr (std::is_same_v<E, std::string> || Message<E>) {
      for (const auto& e : v) {
        put_key(Wire::LengthDelimited);
        p = put_value(p, e, cache);
      }
    } else if (!v.empty()) {
      // Added up again because the cache keeps lengths of messages only, not of packed lists.
      std::size_t body = 0;
      for (const auto& e : v) body += scalar_size(e);
      put_key(Wire::LengthDelimited);
      p = put_varint(p, body);
      for (const auto& e : v) p = put_value(p, e, cache);
    }
  } else if (!is_default(v)) {
    put_key(wire_of<M>());
    p = put_value(p, v, cache);
  }
  return p;
}

template <Message T>
char* put_message(char* p, const T& m, SizeCache& cache) {
  for_each_field<T>([&](const auto& f) { p = put_field(p, f, m, cache); });
  return p;
}

// Sizes the message once, then writes it at `p` (room for the size).
template <Message T>
char* put_top_message(char* p, const T& m, SizeCache& cache) {
  (void)cache.take();  // the message's own length
  return put_message(p, m, cache);
}

// Appends to out and leaves its earlier content in place.
template <Message T>
void encode_message(const T& m, std::string& out) {
  SizeCache cache;
  const std::size_t n = message_size(m, cache);
  const std::size_t old = out.size();
  out.resize(old + n);
  // The write position is computed after the resize, since growing may move the buffer. The extra
  // take() inside put_top_message uses up the outermost message's slot, whose length never goes on
  // the wire.
  put_top_message(out.data() + old, m, cache);
}

// ---------------------------------------------------------------- decoding

constexpr int kRecursionLimit = 100;

std::string_view wire_name(Wire w);

// Reads records; every read is bounded by the end of the whole input. A
// nested message reads up to its declared end and must end exactly there.
struct Decoder {
  // Next unread byte. It only moves forward, and end marks the end of the whole input, not of the
  // nested message being read.
  const std::uint8_t* p;
  const std::uint8_t* end;
  DecodeError error;

  std::size_t remaining() const { return static_cast<std::size_t>(end - p); }

  // Returns false so that a caller can store the description and leave in one statement. The
  // contexts are added separately by merge_records.
  bool fail(std::string description) {
    error.description = std::move(description);
    return false;
  }

  // Gathers seven bits per byte, lowest first, from at most ten bytes. Padded forms are accepted:
  // 80 00 reads as zero.
  bool read_varint(std::uint64_t& out) {
    std::uint64_t value = 0;
    for (int count = 0; count < 10; ++count) {
      if (p == end) return fail("invalid varint");
      std::uint8_t byte = *p++;
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * count);
      if (byte < 0x80) {
        // Nine bytes fill 63 bits, so the tenth may supply only bit 63; a value of 2 or more there
        // would overflow.
        if (count == 9 && byte >= 0x02) return fail("invalid varint");
        out = value;
        return true;
      }
    }
    return fail("invalid varint");
  }

  bool read_key(std::uint32_t& number, Wire& wire);
  bool check_wire(Wire expected, Wire actual);
  bool skip_field(Wire wire, std::uint32_t number, int budget);
  bool read_length(std::size_t& len) {
    std::uint64_t v;
    if (!read_varint(v)) return false;
    // Compared as 64 bits before narrowing, so a huge length cannot wrap. Once this passes, p +
    // len stays within the input, and callers may form that pointer.
    if (v > remaining()) return fail("buffer underflow");
    len = static_cast<std::size_t>(v);
    return true;
  }
  bool read_text(std::string& out) {
    std::size_t len;
    if (!read_length(len)) return false;
    std::string_view bytes(reinterpret_cast<const char*>(p), len);
    // Checked before out is touched. Unlike the encoder, which replaces ill-formed text, the
    // decoder refuses it.
    if (!strict_json::is_valid_utf8(bytes)) return fail("invalid string value: data is not UTF-8 encoded");
    out.assign(bytes);
    p += len;
    return true;
  }
  bool read_fixed32(std::uint32_t& out) {
    if (remaining() < 4) return fail("buffer underflow");
    // Put together byte by byte, so neither the host's byte order nor the alignment of p matters.
    out = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
          static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    p += 4;
    return true;
  }
};

template <Message T>
bool merge_records(Decoder& d, T& m, const std::uint8_t* limit, int budget);

// A length-delimited nested message, merged into `m`.
template <Message T>
bool merge_nested(Decoder& d, T& m, Wire wire, int budget) {
  if (!d.check_wire(Wire::LengthDelimited, wire)) return false;
  // Each nested message costs one from the budget. The outermost starts with 100, so 100 levels
  // below it decode and the next one fails.
  if (budget == 0) return d.fail("recursion limit reached");
  std::size_t len;
  if (!d.read_length(len)) return false;
  const std::uint8_t* limit = d.p + len;
  if (!merge_records(d, m, limit, budget - 1)) return false;
  // Reads are bounded by the end of the input alone, so a record begun before the limit may run
  // past it. That shows only here, after the loop in merge_records has stopped.
  if (d.p != limit) return d.fail("delimited length exceeded");
  return true;
}

// A scalar or text replaces what v held, so the last record wins, while a message is merged into
// the existing one.
template <class V>
bool merge_value(Decoder& d, V& v, Wire wire, int budget) {
  if constexpr (Message<V>) {
    return merge_nested(d, v, wire, budget);
  } else {
    if (!d.check_wire(wire_of<V>(), wire)) return false;
    if constexpr (std::is_same_v<V, std::string>) {
      return d.read_text(v);
    } else if constexpr (std::is_same_v<V, float>) {
      std::uint32_t bits;
      if (!d.read_fixed32(bits)) return false;
      v = std::bit_cast<float>(bits);
      return true;
    } else {
      std::uint64_t raw;
      if (!d.read_varint(raw)) return false;
      if constexpr (std::is_same_v<V, bool>) {
        v = raw != 0;
      } else if constexpr (std::is_same_v<V, std::int64_t>) {
        v = static_cast<std::int64_t>(raw);
      } else if constexpr (std::is_same_v<V, std::int32_t>) {
        // Keeps the low 32 bits, which turns the ten-byte form of -1 back into -1 and 4294967301
        // into 5. Larger numbers are cut, not refused.
        v = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
      } else {
        // The number is not looked up among the enumeration's values, so an unknown one is stored
        // as it stands.
        v = static_cast<V>(static_cast<std::int32_t>(static_cast<std::uint32_t>(raw)));
      }
      return true;
    }
  }
}

// Numbers are accepted both packed and as one record per element, and the two forms may be mixed
// in one message; every record adds to the end of the list.
template <class E>
bool merge_repeated(Decoder& d, std::vector<E>& v, Wire wire, int budget) {
  if constexpr (std::is_same_v<E, std::string> || Message<E>) {
    if (!d.check_wire(Wire::LengthDelimited, wire)) return false;
    // Each record starts from a fresh element, so messages in a list are never merged with one
    // another.
    E e{};
    if (!merge_value(d, e, wire, budget)) return false;
    v.push_back(std::move(e));
    return true;
  } else {
    if (wire == Wire::LengthDelimited) {  // packed
      std::size_t len;
      if (!d.read_length(len)) return false;
      const std::uint8_t* limit = d.p + len;
      // A body of 01 AC 02 yields 1 and 300. An element may cross the limit, which the check after
      // the loop catches; elements already added then stay in v, but the whole decode fails.
      while (d.p < limit) {
        E e{};
        if (!merge_value(d, e, wire_of<E>(), budget)) return false;
        v.push_back(e);
      }
      if (d.p != limit) return d.fail("delimited length exceeded");
      return true;
    }
    E e{};
    if (!merge_value(d, e, wire, budget)) return false;
    v.push_back(e);
    return true;
  }
}

template <class F, class Owner>
bool merge_field(Decoder& d, const F& f, Owner& m, Wire wire, int budget) {
  using M = typename F::member_type;
  auto& v = f.get(m);
  if constexpr (F::oneof) {
    // Another member held before is discarded, so the last one on the wire wins. If the same
    // member is already held it is kept, which lets a message split over two records merge.
    if (!v || v->index() != F::index) v.emplace(std::in_place_index<F::index>);
    return merge_value(d, std::get<F::index>(*v), wire, budget);
  } else if constexpr (is_optional<M>::value) {
    // Merely meeting the record makes the field present, even if the value turns out to be the
    // default.
    if (!v) v.emplace();
    return merge_value(d, *v, wire, budget);
  } else if constexpr (is_vector<M>::value) {
    return merge_repeated(d, v, wire, budget);
  } else {
    return merge_value(d, v, wire, budget);
  }
}

// Reads key and value pairs until the limit. Fields may come in any order and repeat; what a
// repeat does is decided by merge_field.
template <Message T>
bool merge_records(Decoder& d, T& m, const std::uint8_t* limit, int budget) {
  while (d.p < limit) {
    std::uint32_t number;
    Wire wire;
    if (!d.read_key(number, wire)) return false;
    // Kept apart from known: a field can be found and still fail to decode, and must not then be
    // skipped as unknown.
    bool ok = true;
    bool known = find_field<T>([&](const auto& f) { return f.number == number; },
                               [&](const auto& f) {
                                 ok = merge_field(d, f, m, wire, budget);
                                 if (!ok) {
                                   std::string_view field_name = f.name;
                                   // Errors inside a oneof are reported under the oneof's own
                                   // name, not that of the member.
                                   if constexpr (std::decay_t<decltype(f)>::oneof) field_name = f.oneof_name;
                                   d.error.contexts.emplace_back(Schema<T>::name, field_name);
                                 }
                               });
    // Unknown fields are read past and dropped, so encoding the message again does not bring them
    // back. A failure here adds no context at this level.
    if (!known) ok = d.skip_field(wire, number, budget);
    if (!ok) return false;
  }
  return true;
}

template <Message T>
DecodeResult<T> decode_message(std::string_view bytes) {
  Decoder d{reinterpret_cast<const std::uint8_t*>(bytes.data()),
            reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size(),
            {}};
  T m{};
  // Empty input is valid and gives a message of defaults. The limit is the input's end, which no
  // read can pass, so no length check follows; on failure the half-filled message is dropped.
  if (!merge_records(d, m, d.end, kRecursionLimit)) return base::fail(std::move(d.error));
  return m;
}

}  // namespace protocol::forms::binary
