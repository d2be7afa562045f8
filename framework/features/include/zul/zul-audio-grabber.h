/* ZulAudioGrabber: captures the local microphone, optionally cancels the
 * echo of what the player renders, detects silence and encodes the sound as
 * Opus; every encoded buffer comes out as a ZulAudioPacket through the
 * "new-sample" signal, and the start of each silence as a silence-start
 * notice (strength -1.0). Every function must be called on the thread that
 * owns the grabber and iterates the framework's main context. A NULL grabber
 * is a fatal programming error; a value outside a property's range logs a
 * critical warning and changes nothing. */
#ifndef ZUL_AUDIO_GRABBER_H
#define ZUL_AUDIO_GRABBER_H

#include <glib-object.h>

#include <zul/zul-audio-packet.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

typedef enum /*< flags,prefix=ZUL_AUDIO_GRABBER_FLAG >*/ {
  ZUL_AUDIO_GRABBER_FLAG_NONE = 0,          /*< nick=none >*/
  ZUL_AUDIO_GRABBER_FLAG_VOICE_PROFILE = 1, /*< nick=voice-profile >*/
} ZulAudioGrabberFlags;

#define ZUL_TYPE_AUDIO_GRABBER (zul_audio_grabber_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (ZulAudioGrabber, zul_audio_grabber, ZUL, AUDIO_GRABBER, GObject)

ZUL_API ZulAudioGrabber *zul_audio_grabber_new (void);
/* Builds the capture bin on a private engine. */
ZUL_API gboolean zul_audio_grabber_setup (ZulAudioGrabber *grabber, GError **error);
ZUL_API void zul_audio_grabber_start (ZulAudioGrabber *grabber);
ZUL_API void zul_audio_grabber_stop (ZulAudioGrabber *grabber);
/* TRUE unless stopped. */
ZUL_API gboolean zul_audio_grabber_is_started (ZulAudioGrabber *grabber);
/* Milliseconds, 2 to 60 (the encoder takes 2, 5, 10, 20, 40 or 60: a value
 * in between is rounded down). */
ZUL_API void zul_audio_grabber_set_frame_length (ZulAudioGrabber *grabber, guint ms);
/* 8000 to 48000 Hz. */
ZUL_API void zul_audio_grabber_set_sample_rate (ZulAudioGrabber *grabber, guint rate);
/* 2 to 8. */
ZUL_API void zul_audio_grabber_set_num_channels (ZulAudioGrabber *grabber, guint channels);

G_END_DECLS

#endif /* ZUL_AUDIO_GRABBER_H */
