// The audio channel's C++ operations for the feature components and the
// session core. Main-context thread only. A send before the channel has
// connected is logged and dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <zul/zul-audio-channel.h>

namespace zul::features::audio_channel {

void set_playback_enabled(ZulAudioChannel *self, bool enabled);
void set_recording_enabled(ZulAudioChannel *self, bool enabled);
void set_avsync(ZulAudioChannel *self, bool enabled);
void set_frame_length(ZulAudioChannel *self, std::uint32_t ms);
// Above 8: clamped to 8 with a warning.
void set_playback_channels(ZulAudioChannel *self, std::uint32_t count);
void set_datagrams_enabled(ZulAudioChannel *self, bool enabled);
void set_webcam_target_bitrate(ZulAudioChannel *self, std::uint32_t kbps);
void send_audio_packet(ZulAudioChannel *self, const ZulAudioPacket *packet);
void send_webcam_packet(ZulAudioChannel *self, const ZulWebcamPacket *packet);
void webcam_detach(ZulAudioChannel *self);

// The completion of a webcam attach just sent: called once with null
// (attached) or an error the callee owns; never called when a detach drops
// the request or the channel goes first.
void set_pending_attach(ZulAudioChannel *self, std::function<void(GError *)> done);
bool attach_pending(ZulAudioChannel *self);
// Drops the pending attach without a result (its completion is released
// uncalled); nothing is sent.
void clear_pending_attach(ZulAudioChannel *self);
// Sends the webcam Attach: the camera's name, its (width, height)
// resolutions, the codecs "vp8" and "jpeg", capabilities videoscale true.
void send_webcam_attach(ZulAudioChannel *self, const std::string &name,
                        const std::vector<std::pair<std::uint32_t, std::uint32_t>> &resolutions);

}  // namespace zul::features::audio_channel
