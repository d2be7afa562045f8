// The offset between the local monotonic clock and a remote time base (the
// server's grab times, or the audio anchor), shared by reference between the
// frame provider and its other holders. One atomic 64-bit word: any thread
// may read or write it, and it needs no ordering with other data. The word
// may belong to someone else: the audio anchor reads the client's cell,
// which the audio coordinator writes (the same form: offset or INT64_MIN).
#pragma once

#include <glib.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

namespace zul::display::pipeline {

class ServerClock {
 public:
  // The smallest 64-bit value stands for "unset".
  static constexpr std::int64_t kUnset = std::numeric_limits<std::int64_t>::min();

  ServerClock() : offset_(std::make_shared<std::atomic<std::int64_t>>(kUnset)) {}
  // A clock over a cell it shares with its writer (null: a cell of its own).
  explicit ServerClock(std::shared_ptr<std::atomic<std::int64_t>> cell)
      : offset_(cell != nullptr ? std::move(cell) : std::make_shared<std::atomic<std::int64_t>>(kUnset)) {}
  ServerClock(const ServerClock &) = delete;
  ServerClock &operator=(const ServerClock &) = delete;

  std::optional<std::int64_t> offset() const noexcept {
    const std::int64_t v = offset_->load(std::memory_order_relaxed);
    if (v == kUnset) return std::nullopt;
    return v;
  }
  void set_offset(std::int64_t offset) noexcept { offset_->store(offset, std::memory_order_relaxed); }
  // Offset = server time - now (GLib's monotonic microseconds).
  void set_server_time(std::int64_t server_time_us) noexcept {
    set_offset(static_cast<std::int64_t>(static_cast<std::uint64_t>(server_time_us) -
                                         static_cast<std::uint64_t>(g_get_monotonic_time())));
  }
  std::optional<std::int64_t> server_now(std::int64_t local_time_us) const noexcept {
    auto o = offset();
    if (!o) return std::nullopt;
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(local_time_us) + static_cast<std::uint64_t>(*o));
  }
  void unset() noexcept { set_offset(kUnset); }

 private:
  // Never null.
  std::shared_ptr<std::atomic<std::int64_t>> offset_;
};

using SharedServerClock = std::shared_ptr<ServerClock>;

}  // namespace zul::display::pipeline
