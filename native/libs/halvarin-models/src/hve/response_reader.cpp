// Reading the student response: its records (strict, like the legacy
// records) and the answer messages in their protobuf-JSON form.
#include <limits>

#include "halvarin_models/hve/student_response.hpp"
#include "hve/record_reader.hpp"

namespace halvarin_models::hve {

// Found by the list readers through the element type.
Status read_into(Reader& r, AnswerBlock& out);
Status read_into(Reader& r, WordGapEntry& out);
Status read_into(Reader& r, TextualAnswer& out);
Status read_into(Reader& r, WordGapAnswer& out);
Status read_into(Reader& r, SingleChoiceAnswer& out);
Status read_into(Reader& r, MultipleChoiceAnswer& out);

namespace {

// Shared failure for a value that is neither a string nor an integer within the range of the
// field: 1.5, true and, for an int32 field, 2147483648 all end with this text.
constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum Content";

// ---- answer message fields ----

// A decimal integer in a string: an optional sign, then digits only.
template <class T>
std::optional<std::string_view> parse_decimal(std::string_view text, T& out) {
  // The result is the failure text, or nothing on success. The output is written only after the
  // whole text has passed, so a failed parse leaves it as it was.
  if (text.empty()) return "cannot parse integer from empty string";
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    // A sign alone counts as a bad digit, not as an empty string, so "-" and "" fail with
    // different texts.
    if (text.empty()) return "invalid digit found in string";
  }
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    const T digit = static_cast<T>(c - '0');
    if (negative) {
      // Negative numbers are built downwards from zero, because the minimum of T has no positive
      // counterpart. The test comes before the multiplication, which could overflow. For int32 and
      // value -214748364, digit 8 gives the bound -2147483640 / 10 = -214748364 and passes, making
      // -2147483648; digit 9 gives -214748363 and fails.
      if (value < (std::numeric_limits<T>::min() + digit) / 10) return "number too small to fit in target type";
      value = static_cast<T>(value * 10 - digit);
    } else {
      // The bound depends on the digit: for int32 and value 214748364, digit 7 gives 214748364 and
      // passes, while digit 8 gives 214748363 and fails.
      if (value > (std::numeric_limits<T>::max() - digit) / 10) return "number too large to fit in target type";
      value = static_cast<T>(value * 10 + digit);
    }
  }
  out = value;
  return std::nullopt;
}

// An int64 or int32 field: a JSON integer in range or a string holding a
// decimal integer. The value is read whole before it is tried.
template <class T>
Status read_number_or_string(Reader& r, T& out) {
  auto v = r.read_value();
  if (!v) return std::unexpected(std::move(v.error()));
  using Kind = strict_json::Value::Kind;
  using Limits = std::numeric_limits<T>;
  if (v->kind == Kind::String) {
    // A string that is no decimal integer reports its own reason; it does not fall through to
    // kNoVariant.
    if (auto failure = parse_decimal(v->string, out)) return std::unexpected(r.custom(std::string(*failure)));
    return {};
  }
  if (v->kind == Kind::Number) {
    const auto& n = v->number;
    // Compared as unsigned 64-bit before the cast, so that a number above the maximum of T is
    // refused and cannot wrap to a negative one.
    if (n.kind == strict_json::Number::Kind::Unsigned && n.u <= static_cast<std::uint64_t>(Limits::max())) {
      out = static_cast<T>(n.u);
      return {};
    }
    // For an int32 field -2147483648 is taken here, while -2147483649 falls through to the shared
    // failure.
    if (n.kind == strict_json::Number::Kind::Signed && n.i >= static_cast<std::int64_t>(Limits::min())) {
      out = static_cast<T>(n.i);
      return {};
    }
  }
  return std::unexpected(r.custom(std::string(kNoVariant)));
}

Status read_timestamp(Reader& r, Timestamp& out) {
  auto text = r.read_string("a date string");
  if (!text) return std::unexpected(std::move(text.error()));
  // The timestamp is assigned only after the whole text has parsed; until then a failure is turned
  // into the display text of the date-time error.
  auto t = parse_rfc3339(*text);
  if (!t) return std::unexpected(r.fixed(r.custom(display(t.error().current()))));
  out = *t;
  return {};
}

// The position of a name is its number: read_block_type casts the index to the enumeration, so the
// order here must follow the values of AnswerBlockType.
constexpr std::array<std::string_view, 4> kBlockTypeNames = {"ANSWER_BLOCK_TYPE_UNSPECIFIED", "ANSWER_BLOCK_TYPE_HTML",
                                                             "ANSWER_BLOCK_TYPE_LATEX", "ANSWER_BLOCK_TYPE_SVG"};
constexpr std::string_view kBlockTypeExpected =
    "one of `ANSWER_BLOCK_TYPE_UNSPECIFIED`, `ANSWER_BLOCK_TYPE_HTML`, `ANSWER_BLOCK_TYPE_LATEX`, "
    "`ANSWER_BLOCK_TYPE_SVG`";

// A value name, or its number.
Status read_block_type(Reader& r, AnswerBlockType& out) {
  auto v = r.read_scalar(kBlockTypeExpected);
  if (!v) return std::unexpected(std::move(v.error()));
  using Kind = strict_json::Value::Kind;
  if (v->kind == Kind::String) {
    for (std::size_t i = 0; i < kBlockTypeNames.size(); ++i) {
      if (kBlockTypeNames[i] == v->string) {
        out = static_cast<AnswerBlockType>(i);
        return {};
      }
    }
    return std::unexpected(r.fixed(r.unknown_variant(v->string, kBlockTypeNames)));
  }
  // Keeps a wrong kind apart from a wrong number: 1.5 fails here as an invalid type, while 4 and
  // -1 are integers and fail below as invalid values.
  if (v->kind != Kind::Number || !v->number.is_integer()) {
    return std::unexpected(r.fixed(r.invalid_type(*v, kBlockTypeExpected)));
  }
  // The bound is the last index of kBlockTypeNames; the two must change together.
  if (v->number.kind == strict_json::Number::Kind::Unsigned && v->number.u <= 3) {
    out = static_cast<AnswerBlockType>(v->number.u);
    return {};
  }
  return std::unexpected(r.fixed(r.invalid_value(*v, kBlockTypeExpected)));
}

// ---- answer messages ----

template <class M>
struct MessageField {
  std::string_view json;   // camel case; names the field when written
  std::string_view proto;  // the protocol name
  // Reads the value; gives whether the field now holds one (a timestamp
  // given as null does not).
  strict_json::Expected<bool> (*read)(Reader&, M&);
};

// N counts the fields and K the accepted spellings. K is larger where the two names of a field
// differ: kTextualAnswer has four fields, three of them with two spellings, so K is 7.
template <class M, std::size_t N, std::size_t K>
struct MessageSpec {
  std::string_view name;  // "struct assignment.answer.v1.TextualAnswer"
  std::array<MessageField<M>, N> fields;
  // Serves only the unknown-field failure. Keys are matched against the field entries, so a new
  // field has to be added in both places.
  std::array<std::string_view, K> accepted;  // every spelling, in order
};

// Reads one message from its object form. Unlike read_fields, it refuses an unknown key and
// accepts a missing one: the output is reset first, so an absent field keeps its default from M{}.
template <class M, std::size_t N, std::size_t K>
Status read_message(Reader& r, M& out, const MessageSpec<M, N, K>& spec) {
  out = M{};
  return r.read_object(spec.name, [&](Reader& rr) -> Status {
    // Marks fields, not spellings, so blockId followed by block_id is a duplicate, reported under
    // the camel case name.
    std::array<bool, N> has{};
    bool first = true;
    for (;;) {
      auto key = rr.next_key(first);
      if (!key) return std::unexpected(std::move(key.error()));
      const auto& name = *key;
      if (!name) return {};
      std::size_t i = 0;
      while (i < N && spec.fields[i].json != *name && spec.fields[i].proto != *name) ++i;
      if (i == N) return std::unexpected(rr.unknown_field(*name, spec.accepted));
      if (has[i]) return std::unexpected(rr.duplicate_field(spec.fields[i].json));
      if (auto s = rr.object_colon(); !s) return s;
      auto got = spec.fields[i].read(rr, out);
      if (!got) return std::unexpected(std::move(got.error()));
      // A timestamp given as null leaves its mark off, so a later updatedAt is still accepted. In
      // the other order it fails: after a real value a second updatedAt is a duplicate, even if it
      // is null.
      has[i] = *got;
    }
  });
}

template <class T>
struct is_list : std::false_type {};
template <class E>
struct is_list<std::vector<E>> : std::true_type {};

// A list of numbers or of answer messages. The message readers are named
// here: the messages are types of the protocol library, so lookup by
// argument would not find this library's readers.
template <class E, class ReadElement>
Status read_list(Reader& r, std::vector<E>& out, ReadElement read_element) {
  out.clear();
  return r.read_array("a sequence", [&out, &read_element](Reader& rr) -> Status {
    bool first = true;
    for (;;) {
      auto more = rr.has_next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      // The element is appended before it is read, so after a failure the list may end in a partly
      // read element.
      if (auto st = read_element(rr, out.emplace_back()); !st) return st;
    }
  });
}

// Chooses the reader from the type of the member at compile time. The result is false only for a
// null timestamp; read_message uses it to decide whether the field counts as given.
template <class T>
strict_json::Expected<bool> read_field(Reader& r, T& out) {
  Status s;
  if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::int32_t>) {
    s = read_number_or_string(r, out);
  } else if constexpr (std::is_same_v<T, std::vector<std::int64_t>>) {
    // This branch has to stand before the general list branch, which would also match and would
    // read the elements with the plain int64 reader, losing numbers written as strings.
    s = read_list(r, out, [](Reader& rr, std::int64_t& v) { return read_number_or_string(rr, v); });
  } else if constexpr (is_list<T>::value) {
    s = read_list(r, out, [](Reader& rr, auto& m) { return read_into(rr, m); });
  } else if constexpr (std::is_same_v<T, AnswerBlockType>) {
    s = read_block_type(r, out);
  } else if constexpr (std::is_same_v<T, std::optional<Timestamp>>) {
    auto null = r.read_null();
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) {
      out.reset();
      return false;
    }
    // The optional is filled before the text is parsed, so after a failure it is not empty; the
    // error, not the member, tells that the read failed.
    s = read_timestamp(r, out.emplace());
  } else {
    s = read_into(r, out);  // texts
  }
  if (!s) return std::unexpected(std::move(s.error()));
  return true;
}

// Each member pointer yields a function of its own, so a constexpr table can hold its address as a
// plain function pointer without any captured state.
template <auto M>
strict_json::Expected<bool> value_of(Reader& r, typename detail::member_of<decltype(M)>::record& m) {
  return read_field(r, m.*M);
}

template <class M>
constexpr MessageField<M> both(std::string_view json, std::string_view proto,
                               strict_json::Expected<bool> (*read)(Reader&, M&)) {
  return {json, proto, read};
}

constexpr MessageSpec<AnswerBlock, 4, 6> kAnswerBlock{
    "struct assignment.answer.v1.AnswerBlock",
    {both<AnswerBlock>("blockId", "block_id", &value_of<&AnswerBlock::block_id>),
     both<AnswerBlock>("type", "type", &value_of<&AnswerBlock::type>),
     both<AnswerBlock>("body", "body", &value_of<&AnswerBlock::body>),
     both<AnswerBlock>("wordCount", "word_count", &value_of<&AnswerBlock::word_count>)},
    {"block_id", "blockId", "type", "body", "word_count", "wordCount"}};

// The answerBlocks entry goes through read_list to the AnswerBlock reader, so a failure inside one
// block ends the reading of the whole answer.
constexpr MessageSpec<TextualAnswer, 4, 7> kTextualAnswer{
    "struct assignment.answer.v1.TextualAnswer",
    {both<TextualAnswer>("questionId", "question_id", &value_of<&TextualAnswer::question_id>),
     both<TextualAnswer>("answerBlocks", "answer_blocks", &value_of<&TextualAnswer::answer_blocks>),
     both<TextualAnswer>("version", "version", &value_of<&TextualAnswer::version>),
     both<TextualAnswer>("updatedAt", "updated_at", &value_of<&TextualAnswer::updated_at>)},
    {"question_id", "questionId", "answer_blocks", "answerBlocks", "version", "updated_at", "updatedAt"}};

constexpr MessageSpec<WordGapEntry, 2, 2> kWordGapEntry{
    "struct assignment.answer.v1.WordGapEntry",
    {both<WordGapEntry>("id", "id", &value_of<&WordGapEntry::id>),
     both<WordGapEntry>("phrase", "phrase", &value_of<&WordGapEntry::phrase>)},
    {"id", "phrase"}};

// Each gap entry is in turn a message, read by read_message with kWordGapEntry, and so has its own
// unknown and duplicate key checks.
constexpr MessageSpec<WordGapAnswer, 3, 6> kWordGapAnswer{
    "struct assignment.answer.v1.WordGapAnswer",
    {both<WordGapAnswer>("questionId", "question_id", &value_of<&WordGapAnswer::question_id>),
     both<WordGapAnswer>("gapEntries", "gap_entries", &value_of<&WordGapAnswer::gap_entries>),
     both<WordGapAnswer>("updatedAt", "updated_at", &value_of<&WordGapAnswer::updated_at>)},
    {"question_id", "questionId", "gap_entries", "gapEntries", "updated_at", "updatedAt"}};

constexpr MessageSpec<SingleChoiceAnswer, 3, 6> kSingleChoiceAnswer{
    "struct assignment.answer.v1.SingleChoiceAnswer",
    {both<SingleChoiceAnswer>("questionId", "question_id", &value_of<&SingleChoiceAnswer::question_id>),
     both<SingleChoiceAnswer>("selectedOption", "selected_option", &value_of<&SingleChoiceAnswer::selected_option>),
     both<SingleChoiceAnswer>("updatedAt", "updated_at", &value_of<&SingleChoiceAnswer::updated_at>)},
    {"question_id", "questionId", "selected_option", "selectedOption", "updated_at", "updatedAt"}};

constexpr MessageSpec<MultipleChoiceAnswer, 3, 6> kMultipleChoiceAnswer{
    "struct assignment.answer.v1.MultipleChoiceAnswer",
    {both<MultipleChoiceAnswer>("questionId", "question_id", &value_of<&MultipleChoiceAnswer::question_id>),
     both<MultipleChoiceAnswer>("selectedOptions", "selected_options",
                                &value_of<&MultipleChoiceAnswer::selected_options>),
     both<MultipleChoiceAnswer>("updatedAt", "updated_at", &value_of<&MultipleChoiceAnswer::updated_at>)},
    {"question_id", "questionId", "selected_options", "selectedOptions", "updated_at", "updatedAt"}};

}  // namespace

// The tables above are local to this file; these overloads are the way to them from elsewhere.
// response_records.cpp repeats the declarations of the four answer readers, so a changed signature
// must be changed there too.
Status read_into(Reader& r, AnswerBlock& out) { return read_message(r, out, kAnswerBlock); }
Status read_into(Reader& r, WordGapEntry& out) { return read_message(r, out, kWordGapEntry); }
Status read_into(Reader& r, TextualAnswer& out) { return read_message(r, out, kTextualAnswer); }
Status read_into(Reader& r, WordGapAnswer& out) { return read_message(r, out, kWordGapAnswer); }
Status read_into(Reader& r, SingleChoiceAnswer& out) { return read_message(r, out, kSingleChoiceAnswer); }
Status read_into(Reader& r, MultipleChoiceAnswer& out) { return read_message(r, out, kMultipleChoiceAnswer); }

}  // namespace halvarin_models::hve
