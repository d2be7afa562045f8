// An answer that is given at most once: the first call runs the action, every
// later call does nothing. Prompts and dialogs hand their completion through
// one of these, so a second press after the answer cannot reach the flow.
#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace zul::viewer::ui {

template <class... Args>
class OneShot {
 public:
  OneShot() = default;
  explicit OneShot(std::function<void(Args...)> action)
      : state_(std::make_shared<State>(State{std::move(action), false})) {}

  // True when this call delivered the answer.
  bool operator()(Args... args) const {
    if (!state_ || state_->done || !state_->action) return false;
    state_->done = true;
    auto action = std::move(state_->action);
    action(std::forward<Args>(args)...);
    return true;
  }
  bool answered() const { return state_ && state_->done; }

 private:
  struct State {
    std::function<void(Args...)> action;
    bool done;
  };
  std::shared_ptr<State> state_;
};

}  // namespace zul::viewer::ui
