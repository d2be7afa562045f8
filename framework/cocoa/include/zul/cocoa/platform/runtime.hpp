// The stand-in for the object runtime's run-time method installation: a
// class has a name, a superclass and a table of methods by selector, which
// can grow at run time. A lookup that finds nothing up the chain asks the
// class's resolver once (the runtime's "resolve instance method") and then
// looks again.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zul::cocoa::platform {

struct RuntimeMethod {
  std::any implementation;
  std::string types;
};

class RuntimeClass {
 public:
  // Asked with the receiving class and the selector; true when it added
  // the method.
  using Resolver = std::function<bool(const RuntimeClass &receiver, std::string_view selector)>;
  RuntimeClass(std::string name, const RuntimeClass *superclass, Resolver resolver = {})
      : name_(std::move(name)), superclass_(superclass), resolver_(std::move(resolver)) {}
  RuntimeClass(const RuntimeClass &) = delete;
  RuntimeClass &operator=(const RuntimeClass &) = delete;

  const std::string &name() const noexcept { return name_; }
  const RuntimeClass *superclass() const noexcept { return superclass_; }
  // Adds nothing and answers false when the class already has the method.
  bool add_method(std::string_view selector, std::any implementation, std::string types) const {
    std::lock_guard lock(lock_);
    return methods_.try_emplace(std::string(selector), RuntimeMethod{std::move(implementation), std::move(types)})
        .second;
  }
  // The class's own method (no superclass, no resolving).
  std::optional<RuntimeMethod> own_method(std::string_view selector) const {
    std::lock_guard lock(lock_);
    auto it = methods_.find(std::string(selector));
    if (it == methods_.end()) return std::nullopt;
    return it->second;
  }
  // The method up the chain; resolved once through the resolvers of the
  // chain (the nearest one that has one) when missing.
  std::optional<RuntimeMethod> lookup(std::string_view selector) const {
    if (auto m = find(selector)) return m;
    for (const RuntimeClass *c = this; c != nullptr; c = c->superclass_) {
      if (!c->resolver_) continue;
      if (c->resolver_(*this, selector)) return find(selector);
      break;
    }
    return std::nullopt;
  }

 private:
  std::optional<RuntimeMethod> find(std::string_view selector) const {
    for (const RuntimeClass *c = this; c != nullptr; c = c->superclass_)
      if (auto m = c->own_method(selector)) return m;
    return std::nullopt;
  }
  std::string name_;
  const RuntimeClass *superclass_;
  Resolver resolver_;
  mutable std::mutex lock_;
  mutable std::map<std::string, RuntimeMethod, std::less<>> methods_;
};

}  // namespace zul::cocoa::platform
