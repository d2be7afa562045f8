// What the playback and capture tests share: GStreamer set up once, the test
// main context installed as the framework's, Opus packets encoded by a real
// `audiotestsrc ! opusenc` pipeline, and a Goertzel tone check.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zul/core/main-context.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/zul-audio-packet.h>

namespace zul::features::playback_test {

// A main loop whose context is also the framework's main context.
class AudioTestLoop : public zul::testing::MainLoop {
 public:
  AudioTestLoop() {
    gst_init(nullptr, nullptr);
    zul::set_main_context(context());
  }
  ~AudioTestLoop() { zul::set_main_context(nullptr); }
};

struct EncodedPacket {
  std::vector<std::uint8_t> bytes;
  std::int64_t timestamp_us = 0;
};

inline const char *channel_mask_for(unsigned channels) {
  switch (channels) {
    case 4: return "0x33";
    case 6: return "0x3f";
    case 8: return "0xc3f";  // the encoder's 8-channel layout (side pair)
    default: return nullptr;
  }
}

// `count` 20 ms Opus packets of a 440 Hz tone with `channels` channels
// (headers first when the encoder puts them in the stream: they are
// recognised by their "OpusHead"/"OpusTags" prefix).
inline std::vector<EncodedPacket> encode_tone(unsigned channels, unsigned count) {
  std::string caps = "audio/x-raw,rate=48000,channels=" + std::to_string(channels);
  if (const char *mask = channel_mask_for(channels)) caps += std::string(",channel-mask=(bitmask)") + mask;
  const std::string text = "audiotestsrc freq=440 wave=sine volume=0.5 samplesperbuffer=960 num-buffers=" +
                           std::to_string(count) + " ! " + caps +
                           " ! opusenc frame-size=20 bitrate=128000 ! appsink name=out sync=false";
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(text.c_str(), &error);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  if (pipeline == nullptr) return {};
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  std::vector<EncodedPacket> packets;
  while (GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    EncodedPacket p;
    p.bytes.assign(map.data, map.data + map.size);
    p.timestamp_us = GST_BUFFER_PTS_IS_VALID(buffer) ? static_cast<std::int64_t>(GST_BUFFER_PTS(buffer) / 1000) : 0;
    gst_buffer_unmap(buffer, &map);
    gst_sample_unref(sample);
    packets.push_back(std::move(p));
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return packets;
}

inline bool is_opus_header(const std::vector<std::uint8_t> &bytes) {
  return bytes.size() >= 8 && (std::string(bytes.begin(), bytes.begin() + 8) == "OpusHead" ||
                               std::string(bytes.begin(), bytes.begin() + 8) == "OpusTags");
}

inline ZulAudioPacket *make_packet(const std::vector<std::uint8_t> &bytes, std::int64_t timestamp, std::int64_t index,
                                   float strength = 0.0f) {
  GBytes *b = g_bytes_new(bytes.data(), bytes.size());
  ZulAudioPacket *packet = zul_audio_packet_new(b, timestamp, index, strength);
  g_bytes_unref(b);
  return packet;
}

// Decodes 2-channel 48 kHz Opus packets with opusdec; channel 0 as floats.
inline std::vector<double> decode_opus_channel0(const std::vector<std::vector<std::uint8_t>> &packets) {
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(
      "appsrc name=in format=time caps=\"audio/x-opus,channels=2,rate=48000,channel-mapping-family=0\" ! opusdec ! "
      "audioconvert ! audio/x-raw,format=S16LE,channels=2 ! appsink name=out sync=false",
      &error);
  EXPECT_EQ(error, nullptr);
  if (pipeline == nullptr) return {};
  GstElement *in = gst_bin_get_by_name(GST_BIN(pipeline), "in");
  GstElement *out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  guint64 pts = 0;
  for (const auto &p : packets) {
    GstBuffer *buffer = gst_buffer_new_memdup(p.data(), p.size());
    GST_BUFFER_PTS(buffer) = pts;
    pts += 20 * GST_MSECOND;
    gst_app_src_push_buffer(GST_APP_SRC(in), buffer);
  }
  gst_app_src_end_of_stream(GST_APP_SRC(in));
  std::vector<double> samples;
  while (GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(out))) {
    GstMapInfo map;
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    const auto *s = reinterpret_cast<const gint16 *>(map.data);
    for (gsize i = 0; i + 1 < map.size / 2; i += 2) samples.push_back(s[i] / 32768.0);
    gst_buffer_unmap(buffer, &map);
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(in);
  gst_object_unref(out);
  gst_object_unref(pipeline);
  return samples;
}

// Relative power of `frequency` in the samples (Goertzel), normalised by
// the total power.
inline double tone_share(const std::vector<double> &samples, double rate, double frequency) {
  const double w = 2.0 * M_PI * frequency / rate;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0, total = 0;
  for (double x : samples) {
    const double s0 = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
    total += x * x;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  if (total <= 0) return 0;
  return power / (total * samples.size() / 2.0);
}

}  // namespace zul::features::playback_test
