// The audio coordinator's operations (C++), for the session core's wiring
// and the tests. Main-context thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <zul/zul-audio-channel.h>
#include <zul/zul-audio-grabber.h>
#include <zul/zul-audio-player.h>
#include <zul/zul-audio.h>

#include "devices/audio_device.h"
#include "playback/audio_player_ops.h"

namespace zul::features::audio_coordinator {

// The audio anchor: the playback offset in microseconds, or INT64_MIN.
using AudioAnchor = std::shared_ptr<std::atomic<std::int64_t>>;
inline constexpr std::int64_t kNoAudioPosition = INT64_MIN;

// One-shot timers of the restart checks; the default adds GLib timeout
// sources to the coordinator's main context, tests fire them by hand.
class RestartTimers {
 public:
  virtual ~RestartTimers() = default;
  // Calls `fire` once after `delay_ms`; returns a non-zero id.
  virtual unsigned add_oneshot(std::uint32_t delay_ms, std::function<void()> fire) = 0;
  virtual void remove(unsigned id) = 0;
};
void set_restart_timers(ZulAudio *self, std::shared_ptr<RestartTimers> timers);

void start(ZulAudio *self);
void stop(ZulAudio *self);
void set_audio_channel(ZulAudioChannel *channel, ZulAudio *self);
void configure_audio(ZulAudio *self, std::uint32_t sample_rate, std::uint32_t playback_channels,
                     std::uint32_t recording_channels, std::uint32_t recording_frame_length);
void reconfigure_player(ZulAudio *self, std::uint32_t playback_channels, bool avsync);
void play_packet(ZulAudio *self, ZulAudioPacket *packet);
void set_playback_device(ZulAudio *self, std::optional<audio::AudioDevice> device);
void set_recording_device(ZulAudio *self, std::optional<audio::AudioDevice> device);
std::optional<audio::AudioDevice> playback_device(ZulAudio *self);
std::optional<audio::AudioDevice> recording_device(ZulAudio *self);
// Keeps the first anchor; a second is dropped with a warning.
void set_audio_anchor(ZulAudio *self, AudioAnchor anchor);
audio_player::PlaybackPosition playback_position(ZulAudio *self);
void set_playback_volume(ZulAudio *self, double volume);

// What runs when the default device of a direction changes (the listener's
// event after its hand-over to the main context).
void default_device_changed(ZulAudio *self, bool output);

// The objects it drives (not referenced; null without GStreamer).
ZulAudioPlayer *player(ZulAudio *self);
ZulAudioGrabber *grabber(ZulAudio *self);
bool running(ZulAudio *self);
std::uint32_t restart_attempts(ZulAudio *self);
bool restart_pending(ZulAudio *self);

}  // namespace zul::features::audio_coordinator
