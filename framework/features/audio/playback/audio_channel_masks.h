// The channel masks (hex digits of GStreamer's channel-mask bitmask) of the
// layouts above stereo, by channel count: capture and playback caps both
// spell them out and must agree.
#pragma once

#include <glib.h>

#include <zul/core/enum_text.hpp>

namespace zul::features::audio {

inline constexpr auto kAudioChannelMaskTexts = zul::enum_texts<guint>({
    {4, "33"},
    {6, "3F"},
    {8, "63F"},
});

}  // namespace zul::features::audio
