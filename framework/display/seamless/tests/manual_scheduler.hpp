// A main-thread clock moved by hand: delayed steps run, in due order, when
// the caller advances it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include <zul/seamless/handle.hpp>

namespace seamless_test {

namespace zs = zul::seamless;

// Keys each delayed step by due time and then by insertion number, so steps due in the same
// millisecond run in the order they were added.
class ManualScheduler : public zs::MainScheduler {
 public:
  std::uint64_t now = 1'700'000'000'000;
  std::multimap<std::pair<std::uint64_t, std::uint64_t>, std::function<void()>> pending;
  std::uint64_t seq = 0;
  std::uint64_t now_ms() override { return now; }
  void after(std::uint64_t delay_ns, std::function<void()> action) override {
    const std::uint64_t ms = delay_ns / 1000000;
    // A sum past the 64-bit range becomes the maximum instead of wrapping to an early time.
    const std::uint64_t due = ms > ~0ull - now ? ~0ull : now + ms;
    pending.emplace(std::make_pair(due, seq++), std::move(action));
  }
  void advance(std::uint64_t ms) {
    const std::uint64_t target = now + ms;
    while (!pending.empty() && pending.begin()->first.first <= target) {
      // Taken out before it runs, so the step may itself call after().
      auto node = pending.extract(pending.begin());
      now = node.key().first;
      node.mapped()();
    }
    now = target;
  }
};

}  // namespace seamless_test
