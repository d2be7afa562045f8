// The audio grabber's operations beyond its C interface, for the audio
// coordinator and the tests. Main-context thread only.
#pragma once

#include <cstdint>
#include <string>

#include <gst/gst.h>

#include <zul/zul-audio-grabber.h>

#include "playback/audio_engine.h"

namespace zul::features::audio_grabber {

using audio::AudioEngine;
using audio::ErrorPtr;

// Replaces the source description, without notification.
void set_source_string(ZulAudioGrabber *self, const char *source);
// Sets or clears the player's echo probe name: with one, the bin cancels
// the echo of what that probe sees.
void set_echo_probe_name(ZulAudioGrabber *self, const char *name);
wuk::Result<wuk::Ok, ErrorPtr> setup(ZulAudioGrabber *self);
wuk::Result<wuk::Ok, ErrorPtr> setup_with_existing_engine(ZulAudioGrabber *self, AudioEngine &engine);
// Increments the packet index and returns it.
std::int64_t get_next_index(ZulAudioGrabber *self);
// Emits a silence-start notice.
void notify_silence_start(ZulAudioGrabber *self);
// The packet a buffer the app sink announced at `sink_time` becomes, or
// null when it cannot become one (no presentation time, no capture time,
// not mappable). Advances the index only for a packet.
ZulAudioPacket *create_packet(ZulAudioGrabber *self, GstBuffer *buffer, std::int64_t sink_time);
// The launch description setup would parse now.
std::string launch_description(ZulAudioGrabber *self);
// The encoder's frame size for a frame length in ms: 2, 5, 10, 20, 40 or 60,
// rounded down; 1 gives 2 and 0 gives 40.
unsigned opus_frame_size(unsigned ms) noexcept;

}  // namespace zul::features::audio_grabber
