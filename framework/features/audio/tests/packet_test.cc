// The audio and webcam packets: fields, shared payload, boxed copies and
// reference counts.
#include <gtest/gtest.h>

#include <zul/zul-audio-packet.h>

#include <cstring>

namespace {

// The length comes from strlen, so the terminating zero is left out ("abc" gives 3 bytes) and text
// with a zero byte inside would be cut there. The caller owns the returned reference and must drop
// it.
GBytes *payload(const char *text) { return g_bytes_new(text, std::strlen(text)); }

TEST(AudioPacket, NewHasZeroSourceAndSinkTimestamps) {
  GBytes *bytes = payload("OpusHead");
  ZulAudioPacket *packet = zul_audio_packet_new(bytes, 1234, 7, 0.5f);
  EXPECT_EQ(zul_audio_packet_get_timestamp(packet), 1234);
  EXPECT_EQ(zul_audio_packet_get_index(packet), 7);
  EXPECT_EQ(zul_audio_packet_get_source_timestamp(packet), 0);
  EXPECT_EQ(zul_audio_packet_get_sink_timestamp(packet), 0);
  EXPECT_FLOAT_EQ(zul_audio_packet_get_strength(packet), 0.5f);
  zul_audio_packet_unref(packet);
  // The packet holds a reference of its own, so ours is still to be dropped here, even after the
  // packet has gone.
  g_bytes_unref(bytes);
}

TEST(AudioPacket, NewFullKeepsEveryField) {
  GBytes *bytes = payload("x");
  // Each number differs from the others, so two arguments swapped on the way into the packet would
  // show. The negative timestamp and strength must come back as given, neither clamped nor made
  // unsigned.
  ZulAudioPacket *packet = zul_audio_packet_new_full(bytes, -5, 9, 100, 200, -1.0f);
  EXPECT_EQ(zul_audio_packet_get_timestamp(packet), -5);
  EXPECT_EQ(zul_audio_packet_get_index(packet), 9);
  EXPECT_EQ(zul_audio_packet_get_source_timestamp(packet), 100);
  EXPECT_EQ(zul_audio_packet_get_sink_timestamp(packet), 200);
  EXPECT_FLOAT_EQ(zul_audio_packet_get_strength(packet), -1.0f);
  zul_audio_packet_unref(packet);
  g_bytes_unref(bytes);
}

TEST(AudioPacket, PayloadOutlivesTheCallersReference) {
  GBytes *bytes = payload("OpusTags");
  ZulAudioPacket *packet = zul_audio_packet_new(bytes, 0, 0, 0.0f);
  // From here on the packet's reference alone keeps the payload alive.
  g_bytes_unref(bytes);
  GBytes *held = zul_audio_packet_get_bytes(packet);
  gsize size = 0;
  const auto *data = static_cast<const char *>(g_bytes_get_data(held, &size));
  EXPECT_EQ(std::string(data, size), "OpusTags");
  // The getter hands out a new reference each time, which the caller has to drop.
  g_bytes_unref(held);
  zul_audio_packet_unref(packet);
}

TEST(AudioPacket, BytesTwiceIsTheSameObjectWithTwoReferences) {
  GBytes *bytes = payload("abc");
  ZulAudioPacket *packet = zul_audio_packet_new(bytes, 0, 0, 0.0f);
  g_bytes_unref(bytes);
  GBytes *a = zul_audio_packet_get_bytes(packet);
  GBytes *b = zul_audio_packet_get_bytes(packet);
  EXPECT_EQ(a, b);
  // Dropping both of ours leaves the packet's own reference intact.
  g_bytes_unref(a);
  g_bytes_unref(b);
  // If the getter only lent its pointer, the two unrefs above would have eaten into the packet's
  // own reference, and this third read would touch freed memory.
  GBytes *c = zul_audio_packet_get_bytes(packet);
  EXPECT_EQ(g_bytes_get_size(c), 3u);
  g_bytes_unref(c);
  zul_audio_packet_unref(packet);
}

// A GValue copy goes through the boxed copy function: the same packet, one
// more reference; the payload is not copied.
TEST(AudioPacket, BoxedCopyIsTheSamePacket) {
  EXPECT_STREQ(g_type_name(ZUL_TYPE_AUDIO_PACKET), "ZulAudioPacket");
  // g_type_from_name finds only types already registered. The use of the type macro in the line
  // above sees to that, so the order of these two checks matters.
  EXPECT_EQ(zul_audio_packet_get_type(), g_type_from_name("ZulAudioPacket"));
  GBytes *bytes = payload("abc");
  ZulAudioPacket *packet = zul_audio_packet_new(bytes, 1, 2, 3.0f);
  g_bytes_unref(bytes);
  GValue a = G_VALUE_INIT, b = G_VALUE_INIT;
  g_value_init(&a, ZUL_TYPE_AUDIO_PACKET);
  // Setting the boxed value takes a reference through the copy function, so the caller's own stays
  // with the caller. With the copies into b and `copied` below, four references are held at the
  // peak; the free and the two unsets bring that back to one.
  g_value_set_boxed(&a, packet);
  g_value_init(&b, ZUL_TYPE_AUDIO_PACKET);
  g_value_copy(&a, &b);
  // g_value_get_boxed lends the pointer without a reference, so there is nothing to drop for it.
  EXPECT_EQ(g_value_get_boxed(&b), packet);
  auto *copied = static_cast<ZulAudioPacket *>(g_boxed_copy(ZUL_TYPE_AUDIO_PACKET, packet));
  EXPECT_EQ(copied, packet);
  g_boxed_free(ZUL_TYPE_AUDIO_PACKET, copied);
  g_value_unset(&a);
  g_value_unset(&b);
  // Ours is the last reference now: the packet is still whole.
  EXPECT_EQ(zul_audio_packet_get_index(packet), 2);
  GBytes *held = zul_audio_packet_get_bytes(packet);
  EXPECT_EQ(g_bytes_get_size(held), 3u);
  g_bytes_unref(held);
  zul_audio_packet_unref(packet);
}

// The count is atomic: references taken and dropped from several threads at
// once leave the packet whole.
TEST(AudioPacket, ReferencesFromSeveralThreads) {
  GBytes *bytes = payload("abc");
  ZulAudioPacket *packet = zul_audio_packet_new(bytes, 0, 0, 0.0f);
  g_bytes_unref(bytes);
  auto work = [](gpointer data) -> gpointer {
    auto *p = static_cast<ZulAudioPacket *>(data);
    // The ref call returns its argument, so each round is a balanced pair: 4 threads with 10000
    // rounds make 40000 pairs and a net change of zero. The test's own reference keeps the count
    // at one or more throughout, so no thread can free the packet under another.
    for (int i = 0; i < 10000; ++i) zul_audio_packet_unref(zul_audio_packet_ref(p));
    return nullptr;
  };
  GThread *threads[4];
  for (auto &t : threads) t = g_thread_new("packet-refs", work, packet);
  // Joining also releases the GThread. It has to come before the check and the final unref, since
  // the threads use the packet through a bare pointer.
  for (auto *t : threads) g_thread_join(t);
  EXPECT_EQ(zul_audio_packet_get_timestamp(packet), 0);
  zul_audio_packet_unref(packet);
}

TEST(WebcamPacket, FieldsPayloadAndBoxedCopy) {
  EXPECT_STREQ(g_type_name(ZUL_TYPE_WEBCAM_PACKET), "ZulWebcamPacket");
  // The escape \xd8 ends at 'j', which is no hex digit, so this is two raw bytes plus four
  // letters: the 6 bytes checked below.
  GBytes *bytes = payload("\xff\xd8jpeg");
  ZulWebcamPacket *packet = zul_webcam_packet_new(bytes, 5000, G_MAXUINT64);
  g_bytes_unref(bytes);
  EXPECT_EQ(zul_webcam_packet_get_timestamp(packet), 5000);
  // The largest 64-bit value shows that the index is not narrowed on the way through.
  EXPECT_EQ(zul_webcam_packet_get_frame_index(packet), G_MAXUINT64);
  GBytes *a = zul_webcam_packet_get_bytes(packet);
  GBytes *b = zul_webcam_packet_get_bytes(packet);
  EXPECT_EQ(a, b);
  EXPECT_EQ(g_bytes_get_size(a), 6u);
  g_bytes_unref(a);
  g_bytes_unref(b);
  auto *copied = static_cast<ZulWebcamPacket *>(g_boxed_copy(ZUL_TYPE_WEBCAM_PACKET, packet));
  EXPECT_EQ(copied, packet);
  g_boxed_free(ZUL_TYPE_WEBCAM_PACKET, copied);
  EXPECT_EQ(zul_webcam_packet_get_frame_index(packet), G_MAXUINT64);
  zul_webcam_packet_unref(packet);
}

}  // namespace
