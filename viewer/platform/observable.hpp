// An observable property: a reader may ask to be told, once, the next time
// the value is about to change. A write of an equal value announces nothing.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace zul::viewer {

template <class T>
class Observable {
 public:
  Observable() = default;
  explicit Observable(T value) : value_(std::move(value)) {}

  const T &get() const { return value_; }
  // Reads the value and registers a one-shot action for its next change.
  const T &track(std::function<void()> on_change) const {
    on_change_.push_back(std::move(on_change));
    return value_;
  }
  // How many one-shot actions wait for the next change.
  std::size_t watchers() const { return on_change_.size(); }
  void set(T value) {
    if (value == value_) return;
    announce();
    value_ = std::move(value);
  }
  // A change in place: announced whatever the new value.
  template <class F>
  void modify(F &&change) {
    announce();
    change(value_);
  }

 private:
  void announce() {
    auto actions = std::move(on_change_);
    on_change_.clear();
    for (auto &action : actions) action();
  }
  T value_{};
  mutable std::vector<std::function<void()>> on_change_;
};

}  // namespace zul::viewer
