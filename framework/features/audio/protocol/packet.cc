// The audio and webcam packets: one allocation holding an atomic reference
// count and the fields; the payload is shared, never copied.
#include <zul/zul-audio-packet.h>

struct _ZulAudioPacket {
  // The count starts at 1 for the creator; the fields below are written once, before the packet is
  // handed out, so holders on several threads can read them without a lock.
  gatomicrefcount refs;
  GBytes *bytes;
  gint64 timestamp;
  gint64 index;
  gint64 source_timestamp;
  gint64 sink_timestamp;
  gfloat strength;
};

struct _ZulWebcamPacket {
  gatomicrefcount refs;
  GBytes *bytes;
  gint64 timestamp;
  guint64 frame_index;
};

// Registers ref and unref as the boxed copy and free functions, so a boxed copy (in a GValue, say)
// is the same pointer with one more reference.
G_DEFINE_BOXED_TYPE(ZulAudioPacket, zul_audio_packet, zul_audio_packet_ref, zul_audio_packet_unref)
G_DEFINE_BOXED_TYPE(ZulWebcamPacket, zul_webcam_packet, zul_webcam_packet_ref, zul_webcam_packet_unref)

ZulAudioPacket *zul_audio_packet_new(GBytes *bytes, gint64 timestamp, gint64 index, gfloat strength) {
  // Leaves the source and sink timestamps at 0.
  return zul_audio_packet_new_full(bytes, timestamp, index, 0, 0, strength);
}

ZulAudioPacket *zul_audio_packet_new_full(GBytes *bytes, gint64 timestamp, gint64 index, gint64 source_timestamp,
                                          gint64 sink_timestamp, gfloat strength) {
  // Checked before the allocation: null bytes log a critical, give a null packet and leave nothing
  // to free.
  g_return_val_if_fail(bytes != nullptr, nullptr);
  auto *packet = g_new0(ZulAudioPacket, 1);
  g_atomic_ref_count_init(&packet->refs);
  // Takes a reference of its own; the caller keeps its reference and still has to release it.
  packet->bytes = g_bytes_ref(bytes);
  packet->timestamp = timestamp;
  packet->index = index;
  packet->source_timestamp = source_timestamp;
  packet->sink_timestamp = sink_timestamp;
  packet->strength = strength;
  return packet;
}

ZulAudioPacket *zul_audio_packet_ref(ZulAudioPacket *packet) {
  g_atomic_ref_count_inc(&packet->refs);
  return packet;
}

void zul_audio_packet_unref(ZulAudioPacket *packet) {
  // The decrement returns true only for the last holder, so exactly one caller goes on to free.
  if (!g_atomic_ref_count_dec(&packet->refs)) return;
  g_bytes_unref(packet->bytes);
  g_free(packet);
}

// Returns a new reference that the caller must release; the bytes therefore stay valid after the
// packet is gone.
GBytes *zul_audio_packet_get_bytes(const ZulAudioPacket *packet) { return g_bytes_ref(packet->bytes); }
gint64 zul_audio_packet_get_timestamp(const ZulAudioPacket *packet) { return packet->timestamp; }
gint64 zul_audio_packet_get_index(const ZulAudioPacket *packet) { return packet->index; }
gint64 zul_audio_packet_get_source_timestamp(const ZulAudioPacket *packet) { return packet->source_timestamp; }
gint64 zul_audio_packet_get_sink_timestamp(const ZulAudioPacket *packet) { return packet->sink_timestamp; }
gfloat zul_audio_packet_get_strength(const ZulAudioPacket *packet) { return packet->strength; }

ZulWebcamPacket *zul_webcam_packet_new(GBytes *bytes, gint64 timestamp, guint64 frame_index) {
  // Same contract as the audio packet: null bytes give null, otherwise the packet holds its own
  // reference and starts with a count of 1.
  g_return_val_if_fail(bytes != nullptr, nullptr);
  auto *packet = g_new0(ZulWebcamPacket, 1);
  g_atomic_ref_count_init(&packet->refs);
  packet->bytes = g_bytes_ref(bytes);
  packet->timestamp = timestamp;
  packet->frame_index = frame_index;
  return packet;
}

ZulWebcamPacket *zul_webcam_packet_ref(ZulWebcamPacket *packet) {
  g_atomic_ref_count_inc(&packet->refs);
  return packet;
}

void zul_webcam_packet_unref(ZulWebcamPacket *packet) {
  if (!g_atomic_ref_count_dec(&packet->refs)) return;
  // Drops only the packet's share: bytes obtained from the getter live on until their holders
  // release them.
  g_bytes_unref(packet->bytes);
  g_free(packet);
}

// As with audio packets, the caller owns the returned reference.
GBytes *zul_webcam_packet_get_bytes(const ZulWebcamPacket *packet) { return g_bytes_ref(packet->bytes); }
gint64 zul_webcam_packet_get_timestamp(const ZulWebcamPacket *packet) { return packet->timestamp; }
guint64 zul_webcam_packet_get_frame_index(const ZulWebcamPacket *packet) { return packet->frame_index; }
