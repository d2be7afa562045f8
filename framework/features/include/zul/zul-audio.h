/* ZulAudio: the audio coordinator. It turns the "audio" channel's state into
 * running local audio: the player and the grabber on one shared engine,
 * received packets to the player, captured packets to the channel, volume,
 * mute, microphone, echo cancellation and datagram wishes, the playback
 * position for audio/video synchronisation, and restarts after failures and
 * after a change of the default output device. One per client; lives on the
 * main context it was constructed on. */
#ifndef ZUL_AUDIO_H
#define ZUL_AUDIO_H

#include <glib-object.h>

#include <zul/zul-export.h>

G_BEGIN_DECLS

#define ZUL_TYPE_AUDIO (zul_audio_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (ZulAudio, zul_audio, ZUL, AUDIO, GObject)

G_END_DECLS

#endif /* ZUL_AUDIO_H */
