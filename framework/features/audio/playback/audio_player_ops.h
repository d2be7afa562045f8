// The audio player's operations beyond its C interface, for the audio
// coordinator and the tests. Main-context thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <zul/zul-audio-player.h>

#include "playback/audio_engine.h"

namespace zul::features::audio_player {

using audio::AudioEngine;
using audio::ErrorPtr;

// Replaces the sink description, without notification.
void set_sink_string(ZulAudioPlayer *self, const char *sink);
// Sets or clears the echo probe's name; it takes effect at the next setup.
void set_echo_probe_name(ZulAudioPlayer *self, const char *name);
wuk::Result<wuk::Ok, ErrorPtr> setup(ZulAudioPlayer *self);
wuk::Result<wuk::Ok, ErrorPtr> setup_with_existing_engine(ZulAudioPlayer *self, AudioEngine &engine);
// Takes over the caller's reference.
void push_packet(ZulAudioPlayer *self, ZulAudioPacket *packet);

struct PlaybackPosition {
  enum class Kind { Position, NoNewPosition, NotAvailable } kind = Kind::NotAvailable;
  std::int64_t sender_time_us = 0;  // with Kind::Position
};
PlaybackPosition playback_position(ZulAudioPlayer *self);

// The launch description setup would parse now, or the setup error's text.
wuk::Result<std::string, std::string> launch_description(ZulAudioPlayer *self);
// The caps text for a channel count and rate ("" for counts it refuses).
std::string caps_text(unsigned channels, unsigned rate);

// The local monotonic clock in microseconds (g_get_monotonic_time unless a
// test injects another).
void set_monotonic_clock(ZulAudioPlayer *self, std::function<std::int64_t()> clock);
// The discontinuity pending and the ideal delay, for tests and logs.
const char *pending_discontinuity(ZulAudioPlayer *self);
std::uint64_t ideal_delay_ns(ZulAudioPlayer *self);
std::uint64_t next_pts_ns(ZulAudioPlayer *self);
std::int32_t queued_time_us(ZulAudioPlayer *self);
std::uint64_t sink_buffer_us(ZulAudioPlayer *self);
// The set-up bin's "player_sink" (not referenced), or null.
GstElement *sink_element(ZulAudioPlayer *self);

}  // namespace zul::features::audio_player
