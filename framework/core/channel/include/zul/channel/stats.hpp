// The statistics object's operations for the client core (C++ callers).
// Everything runs on the thread that created the object.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <zul/zul-stats.h>

namespace zul::channel::stats {

// A new statistics object; its one-second timer is attached to the
// framework's main context (zul::main_context()).
ZulStats *create();

// Monotonic microseconds; tests install their own clock.
using Clock = std::int64_t (*)(void *user_data);
void set_clock(ZulStats *stats, Clock clock, void *user_data);

void add_latency_sample(ZulStats *stats, std::int64_t sent_us, std::int64_t received_us);
void register_connection_requested(ZulStats *stats);
void register_first_frame(ZulStats *stats, std::optional<std::string_view> session_id);
void set_frame_responsiveness(ZulStats *stats, double ms);
// The timer's work, also callable directly.
void update(ZulStats *stats);

std::uint64_t bytes_received(ZulStats *stats);
std::int64_t latency(ZulStats *stats);
std::uint32_t fps(ZulStats *stats);
std::int64_t time_to_first_frame(ZulStats *stats);
double frame_responsiveness(ZulStats *stats);
std::uint32_t responsiveness_quality(ZulStats *stats);

// The timer source (for tests: which context it is attached to), or null.
GSource *timer_source(ZulStats *stats);

}  // namespace zul::channel::stats
