/* ZulAudioPlayer: plays the server's Opus stream through a local audio sink.
 * Packets go in with zul_audio_player_push_packet and are scheduled on the
 * pipeline clock with an adaptive playout delay; packets that can no longer
 * be played in time are dropped and counted. Every function must be called
 * on the thread that owns the player and iterates the framework's main
 * context. A NULL player or packet is a fatal programming error; a value
 * outside a property's range logs a critical warning and changes nothing. */
#ifndef ZUL_AUDIO_PLAYER_H
#define ZUL_AUDIO_PLAYER_H

#include <glib-object.h>

#include <zul/zul-audio-packet.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

#define ZUL_TYPE_AUDIO_PLAYER (zul_audio_player_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (ZulAudioPlayer, zul_audio_player, ZUL, AUDIO_PLAYER, GObject)

ZUL_API ZulAudioPlayer *zul_audio_player_new (void);
/* Builds the playback bin on a private engine. */
ZUL_API gboolean zul_audio_player_setup (ZulAudioPlayer *player, GError **error);
ZUL_API void zul_audio_player_start (ZulAudioPlayer *player);
ZUL_API void zul_audio_player_stop (ZulAudioPlayer *player);
/* TRUE while starting or playing. */
ZUL_API gboolean zul_audio_player_is_started (ZulAudioPlayer *player);
/* The player takes a reference of its own; the caller keeps its own. */
ZUL_API void zul_audio_player_push_packet (ZulAudioPlayer *player, ZulAudioPacket *packet);
/* Packets dropped since the previous call; the count restarts at 0. */
ZUL_API guint zul_audio_player_get_dropped (ZulAudioPlayer *player);
/* Milliseconds, at most 1000. */
ZUL_API void zul_audio_player_set_buffer_time (ZulAudioPlayer *player, guint ms);
ZUL_API void zul_audio_player_set_buffer_resync_interval (ZulAudioPlayer *player, guint ms);
/* 8000 to 96000 Hz. */
ZUL_API void zul_audio_player_set_sample_rate (ZulAudioPlayer *player, guint rate);
/* 1 to 8; setup accepts 2, 4, 6 and 8 (the Opus channel layouts it knows). */
ZUL_API void zul_audio_player_set_num_channels (ZulAudioPlayer *player, guint channels);
/* Milliseconds; at least 40, at most 10000. */
ZUL_API void zul_audio_player_set_sink_buffer (ZulAudioPlayer *player, guint ms);
/* 0.0 to 1.0. */
ZUL_API void zul_audio_player_set_volume (ZulAudioPlayer *player, gdouble volume);

G_END_DECLS

#endif /* ZUL_AUDIO_PLAYER_H */
