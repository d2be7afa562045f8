// A lasting observation of one observable property: the handler runs on the
// main loop each time the value has become different from the last one it
// saw. The object is held weakly; cancelling stops at the next change.
#pragma once

#include <any>
#include <functional>
#include <memory>

#include "platform/main_loop.hpp"
#include "platform/observable.hpp"

namespace zul::viewer {

struct ObservationToken {
  bool is_cancelled = false;
  bool is_first_callback = true;
  std::any last_value;
  void cancel() { is_cancelled = true; }
};

template <class Object, class T>
std::shared_ptr<ObservationToken> observe_property(const std::shared_ptr<Object> &object,
                                                   std::function<const Observable<T> &(Object &)> key_path,
                                                   bool initial, std::function<void(const T &)> handler,
                                                   MainLoop &loop) {
  auto token = std::make_shared<ObservationToken>();
  std::weak_ptr<Object> weak = object;
  // The step re-arms itself through the one-shot registration it makes.
  auto step = std::make_shared<std::function<void()>>();
  *step = [token, weak, key_path, initial, handler, &loop, step_holder = std::weak_ptr(step)] {
    if (token->is_cancelled) return;
    auto strong = weak.lock();
    if (!strong) return;
    auto self = step_holder.lock();
    const T value = key_path(*strong).track([&loop, self] {
      if (self) loop.post([self] { (*self)(); });
    });
    if (token->is_first_callback) {
      token->is_first_callback = false;
      token->last_value = value;
      if (initial) handler(value);
      return;
    }
    const T *last = std::any_cast<T>(&token->last_value);
    if (last && *last == value) return;
    token->last_value = value;
    handler(value);
  };
  (*step)();
  // The armed registration holds the step (and with it the token) alive.
  return token;
}

}  // namespace zul::viewer
