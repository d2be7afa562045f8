// Waiting for several futures at once inside one task.
//
// `select(a, b, ...)` polls its branches in the given order on every wake and
// completes with the first that is ready, as a std::variant whose index names
// the branch (a branch without a value gives std::monostate). The branches
// that lost are destroyed with the select, which cancels them.
// `join(a, b, ...)` completes when every branch has, with a tuple of outputs.
// Branches given as lvalues are borrowed, rvalues are owned.
#pragma once

#include <tuple>
#include <variant>

#include "wuk/runtime/poll.h"

namespace wuk::rt {

template <class T>
using value_or_unit_t = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {
template <class F>
Poll<value_or_unit_t<future_output_t<F>>> poll_unit(F &f, Context &cx) {
  if constexpr (std::is_void_v<future_output_t<F>>) {
    if (f.poll(cx).ready()) return std::monostate{};
    return pending;
  } else {
    return f.poll(cx);
  }
}
}  // namespace detail

template <class... Fs>
class Select {
 public:
  using Output = std::variant<value_or_unit_t<future_output_t<Fs>>...>;
  template <class... U>
  explicit Select(U &&...f) : futs_(std::forward<U>(f)...) {}

  Poll<Output> poll(Context &cx) { return poll_from<0>(cx); }

 private:
  template <std::size_t I>
  Poll<Output> poll_from(Context &cx) {
    if constexpr (I == sizeof...(Fs)) {
      return pending;
    } else {
      auto p = detail::poll_unit(std::get<I>(futs_), cx);
      if (p.ready()) return Output(std::in_place_index<I>, p.take());
      return poll_from<I + 1>(cx);
    }
  }
  std::tuple<Fs...> futs_;
};

template <class... Fs>
Select<Fs...> select(Fs &&...fs) {
  return Select<Fs...>(std::forward<Fs>(fs)...);
}

template <class... Fs>
class Join {
 public:
  using Output = std::tuple<value_or_unit_t<future_output_t<Fs>>...>;
  template <class... U>
  explicit Join(U &&...f) : futs_(std::forward<U>(f)...) {}

  Poll<Output> poll(Context &cx) {
    bool all = poll_all(cx, std::index_sequence_for<Fs...>{});
    if (!all) return pending;
    return take(std::index_sequence_for<Fs...>{});
  }

 private:
  template <std::size_t... I>
  bool poll_all(Context &cx, std::index_sequence<I...>) {
    bool all = true;
    ((all &= poll_one<I>(cx)), ...);
    return all;
  }
  template <std::size_t I>
  bool poll_one(Context &cx) {
    auto &slot = std::get<I>(outs_);
    if (slot) return true;
    auto p = detail::poll_unit(std::get<I>(futs_), cx);
    if (!p.ready()) return false;
    slot.emplace(p.take());
    return true;
  }
  template <std::size_t... I>
  Output take(std::index_sequence<I...>) {
    return Output(std::move(*std::get<I>(outs_))...);
  }
  std::tuple<Fs...> futs_;
  std::tuple<std::optional<value_or_unit_t<future_output_t<Fs>>>...> outs_;
};

template <class... Fs>
Join<Fs...> join(Fs &&...fs) {
  return Join<Fs...>(std::forward<Fs>(fs)...);
}

// A future that never completes.
template <class T = void>
struct Never {
  Poll<T> poll(Context &) { return pending; }
};

}  // namespace wuk::rt
