// A std::expected that must be used, for results whose error is not a
// Report (base::Result is the form for those): a dropped failure does not
// compile quietly. A call whose failure is of no interest says so:
// `(void)f();  // why`.
#pragma once

#include <expected>
#include <utility>

namespace base {

template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
  using Plain = std::expected<T, E>;

 public:
  using Plain::Plain;
  using Plain::operator=;
  Expected() = default;
  Expected(const Plain& other) : Plain(other) {}
  Expected(Plain&& other) : Plain(std::move(other)) {}
};

}  // namespace base
