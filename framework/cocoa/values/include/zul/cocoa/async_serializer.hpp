// The one-at-a-time guard of connects: a shared flag taken atomically and
// given back when the guard is released, on whichever thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <wuk/runtime/result.h>

namespace zul::cocoa {

class AsyncSerializerGuard {
 public:
  explicit AsyncSerializerGuard(std::shared_ptr<std::atomic<std::uint64_t>> flag) noexcept : flag_(std::move(flag)) {}
  AsyncSerializerGuard(AsyncSerializerGuard &&) noexcept = default;
  AsyncSerializerGuard &operator=(AsyncSerializerGuard &&other) noexcept {
    if (this != &other) {
      release();
      flag_ = std::move(other.flag_);
    }
    return *this;
  }
  AsyncSerializerGuard(const AsyncSerializerGuard &) = delete;
  AsyncSerializerGuard &operator=(const AsyncSerializerGuard &) = delete;
  ~AsyncSerializerGuard() { release(); }
  // Stores 0 and drops the reference (also done by the destructor).
  void release() noexcept {
    if (flag_) flag_->store(0, std::memory_order_release);
    flag_.reset();
  }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> flag_;
};

// Copies share the flag.
class AsyncSerializer {
 public:
  AsyncSerializer() : flag_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}
  // The guard, or "Busy" while it is held.
  wuk::Result<AsyncSerializerGuard, std::string> acquire() const {
    auto flag = flag_;
    std::uint64_t expected = 0;
    if (!flag->compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return wuk::err(std::string("Busy"));
    return AsyncSerializerGuard(std::move(flag));
  }
  bool is_held() const noexcept { return flag_->load(std::memory_order_acquire) != 0; }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> flag_;
};

}  // namespace zul::cocoa
