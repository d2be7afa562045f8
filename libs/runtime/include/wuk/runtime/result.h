// A value or an error, for operations whose failure is a normal outcome.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "wuk/runtime/panic.h"

namespace wuk {

template <class E>
struct Err {
  E error;
};
// wuk::Err(value) deduces the error type: aggregates deduce their template
// arguments from C++20 on, but clang before 17 only with a guide.
template <class E>
Err(E) -> Err<E>;
template <class E>
Err<std::decay_t<E>> err(E &&e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  template <class U>
    requires std::constructible_from<T, U &&> && (!std::is_same_v<std::decay_t<U>, Result>)
  Result(U &&v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  Result(Err<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool is_ok() const noexcept { return v_.index() == 0; }
  bool is_err() const noexcept { return v_.index() == 1; }
  explicit operator bool() const noexcept { return is_ok(); }
  const T &value() const & {
    if (!is_ok()) panic("called `Result::unwrap()` on an `Err` value");
    return std::get<0>(v_);
  }
  T &value() & { return const_cast<T &>(std::as_const(*this).value()); }
  T &&value() && { return std::move(value()); }
  const E &error() const & {
    if (!is_err()) panic("called `Result::unwrap_err()` on an `Ok` value");
    return std::get<1>(v_);
  }
  E &error() & { return const_cast<E &>(std::as_const(*this).error()); }
  E &&error() && { return std::move(error()); }

 private:
  std::variant<T, E> v_;
};

// Success without a value.
struct Ok {
  friend bool operator==(Ok, Ok) { return true; }
};
inline constexpr Ok ok{};

// An error type of which no value can exist (a worker that cannot fail).
struct Infallible {
  Infallible() = delete;
  std::string display() const { return {}; }
};

// The display text of an error: its `display()` member, its `what()`, or the
// text itself.
template <class E>
std::string display_text(const E &e) {
  if constexpr (requires { e.display(); })
    return std::string(e.display());
  else if constexpr (requires { e.what(); })
    return std::string(e.what());
  else
    return std::string(e);
}

}  // namespace wuk
