// The error makers of a table of texts, for readers of text and for readers
// of already parsed values alike. The errors they make carry no position.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "strict_json/error.hpp"
#include "strict_json/texts.hpp"
#include "strict_json/value.hpp"

namespace strict_json {

// Fills the templates of one table of texts with the found value, key or name and wraps the result
// in an unpositioned Error that carries the table's position suffix. The makers all end in custom,
// so the suffix is attached in one place. Whoever receives the error sets its position later, as
// Reader does in fix.
class Messages {
 public:
  // Only the address is kept, so the table must outlive this object; a temporary must not be
  // passed.
  explicit Messages(const Texts& texts = Texts::standard()) : texts_(&texts) {}

  const Texts& texts() const { return *texts_; }

  Error custom(std::string message) const { return Error(std::move(message), texts_->position_suffix); }
  Error invalid_type(const Value& found, std::string_view expected) const {
    return invalid_type(describe(found), expected);
  }
  Error invalid_type(std::string_view found, std::string_view expected) const {
    // The template is known only at run time, so fmt checks its placeholders during this call, not
    // at compile time.
    return custom(fmt::format(fmt::runtime(texts_->invalid_type), found, expected));
  }
  Error invalid_value(const Value& found, std::string_view expected) const {
    return custom(fmt::format(fmt::runtime(texts_->invalid_value), describe(found), expected));
  }
  Error duplicate_field(std::string_view key) const {
    return custom(fmt::format(fmt::runtime(texts_->duplicate_field), key));
  }
  Error missing_field(std::string_view key) const {
    return custom(fmt::format(fmt::runtime(texts_->missing_field), key));
  }
  template <class Range>
  Error unknown_field(std::string_view key, const Range& accepted) const {
    // An empty list has its own template, which takes the key alone. The range is walked again in
    // one_of, so it must allow several passes.
    if (std::begin(accepted) == std::end(accepted))
      return custom(fmt::format(fmt::runtime(texts_->unknown_field_none), key));
    return custom(fmt::format(fmt::runtime(texts_->unknown_field), key, one_of(accepted)));
  }
  template <class Range>
  Error unknown_variant(std::string_view text, const Range& accepted) const {
    if (std::begin(accepted) == std::end(accepted))
      return custom(fmt::format(fmt::runtime(texts_->unknown_variant_none), text));
    return custom(fmt::format(fmt::runtime(texts_->unknown_variant), text, one_of(accepted)));
  }

 private:
  const Texts* texts_;
};

}  // namespace strict_json
