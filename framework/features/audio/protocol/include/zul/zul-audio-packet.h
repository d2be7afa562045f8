/* Encoded media travelling through the audio and webcam side of the client:
 * one audio packet (an Opus packet or header) with its timing and level, and
 * one encoded camera frame.
 *
 * Both are immutable and shared by reference: the count is atomic, so a
 * packet may be handed between threads. A packet takes its own reference on
 * the bytes it is built with; the caller keeps its own. As boxed values,
 * copying takes a reference and returns the same packet, so payload bytes
 * are never copied.
 *
 * An audio packet with a negative strength is a silence-start notice: the
 * sender's audio went silent after it, and it is never played. */
#ifndef ZUL_AUDIO_PACKET_H
#define ZUL_AUDIO_PACKET_H

#include <glib-object.h>

#include <zul/zul-export.h>

G_BEGIN_DECLS

typedef struct _ZulAudioPacket ZulAudioPacket;
typedef struct _ZulWebcamPacket ZulWebcamPacket;

#define ZUL_TYPE_AUDIO_PACKET (zul_audio_packet_get_type())
#define ZUL_TYPE_WEBCAM_PACKET (zul_webcam_packet_get_type())

ZUL_API GType zul_audio_packet_get_type(void);

/* A packet with source and sink timestamps 0 (the caller owns it). */
ZUL_API ZulAudioPacket *zul_audio_packet_new(GBytes *bytes, gint64 timestamp, gint64 index, gfloat strength);
/* A packet with every field, as the capture side builds them. */
ZUL_API ZulAudioPacket *zul_audio_packet_new_full(GBytes *bytes, gint64 timestamp, gint64 index,
                                                  gint64 source_timestamp, gint64 sink_timestamp, gfloat strength);
ZUL_API ZulAudioPacket *zul_audio_packet_ref(ZulAudioPacket *packet);
ZUL_API void zul_audio_packet_unref(ZulAudioPacket *packet);
/* The payload, as a new reference owned by the caller (g_bytes_unref). */
ZUL_API GBytes *zul_audio_packet_get_bytes(const ZulAudioPacket *packet);
/* Microseconds, the producer's time stamp. */
ZUL_API gint64 zul_audio_packet_get_timestamp(const ZulAudioPacket *packet);
ZUL_API gint64 zul_audio_packet_get_index(const ZulAudioPacket *packet);
ZUL_API gint64 zul_audio_packet_get_source_timestamp(const ZulAudioPacket *packet);
ZUL_API gint64 zul_audio_packet_get_sink_timestamp(const ZulAudioPacket *packet);
ZUL_API gfloat zul_audio_packet_get_strength(const ZulAudioPacket *packet);

ZUL_API GType zul_webcam_packet_get_type(void);

/* One encoded camera frame (VP8 or JPEG); the timestamp is the capture time
 * on the local monotonic clock in microseconds. */
ZUL_API ZulWebcamPacket *zul_webcam_packet_new(GBytes *bytes, gint64 timestamp, guint64 frame_index);
ZUL_API ZulWebcamPacket *zul_webcam_packet_ref(ZulWebcamPacket *packet);
ZUL_API void zul_webcam_packet_unref(ZulWebcamPacket *packet);
ZUL_API GBytes *zul_webcam_packet_get_bytes(const ZulWebcamPacket *packet);
ZUL_API gint64 zul_webcam_packet_get_timestamp(const ZulWebcamPacket *packet);
ZUL_API guint64 zul_webcam_packet_get_frame_index(const ZulWebcamPacket *packet);

G_DEFINE_AUTOPTR_CLEANUP_FUNC(ZulAudioPacket, zul_audio_packet_unref)
G_DEFINE_AUTOPTR_CLEANUP_FUNC(ZulWebcamPacket, zul_webcam_packet_unref)

G_END_DECLS

#endif /* ZUL_AUDIO_PACKET_H */
