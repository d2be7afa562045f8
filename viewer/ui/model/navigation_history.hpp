// Back and forward over visited values. The owner pushes every value it
// shows; going back or forward changes `current`, and the owner's echoing
// push of that value is swallowed.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zul::viewer::ui {

template <class T>
class NavigationHistory {
 public:
  explicit NavigationHistory(T initial) : stack_{initial}, current_(std::move(initial)) {}

  const T &current() const { return current_; }
  bool can_go_back() const { return index_ > 0; }
  bool can_go_forward() const { return index_ + 1 < stack_.size(); }
  const std::vector<T> &entries() const { return stack_; }

  void go_back() {
    if (!can_go_back()) return;
    programmatic_ = true;
    --index_;
    move_to_index();
  }
  void go_forward() {
    if (!can_go_forward()) return;
    programmatic_ = true;
    ++index_;
    move_to_index();
  }
  void push(T value) {
    if (programmatic_) {
      programmatic_ = false;
      return;
    }
    if (value == stack_[index_]) return;
    stack_.resize(index_ + 1);
    stack_.push_back(value);
    index_ = stack_.size() - 1;
    current_ = std::move(value);
    notify();
  }
  // A one-entry history at `value`; a pending echo stays pending.
  void reset(T value) {
    stack_ = {value};
    index_ = 0;
    current_ = std::move(value);
    notify();
  }

  // Called after every change of the entries, the position or `current`.
  std::function<void()> changed;

 private:
  void move_to_index() {
    current_ = stack_[index_];
    notify();
  }
  void notify() {
    if (changed) changed();
  }
  std::vector<T> stack_;
  std::size_t index_ = 0;
  T current_;
  bool programmatic_ = false;
};

// The toolbar's two buttons, in their order.
struct NavigationButton {
  const char *symbol;
  const char *label;  // also the help text
};
inline constexpr NavigationButton kBackButton{"chevron.left", "Back"};
inline constexpr NavigationButton kForwardButton{"chevron.right", "Forward"};

}  // namespace zul::viewer::ui
