// libFuzzer target: any sequence of received packets through the player's
// push_packet, on a GstTestClock with an injected monotonic clock. The app
// source's pad is blocked, so whatever is scheduled stays queued (the worst
// case for memory) and no decoder runs on the bytes.
//
// Input: records of [op][length][dt low][dt high][length payload bytes].
// op & 3: 0 a packet, 1 a silence notice, 2 clock and arrival move on by
// dt % 256 ms, 3 a packet whose time stamp goes back by dt.
//
// Property: the process's allocated memory stays within 8 MiB of what it
// was before the input.
#include <fcntl.h>
#include <gst/check/gsttestclock.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <zul/zul-audio-player.h>

#include "playback/audio_engine.h"
#include "playback/audio_player_ops.h"

// The sanitizer runtime's count of live heap bytes (its header comes with
// clang only; GCC's runtime has the same function).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();

// GLib's first block of quark names, allocated by its library constructor,
// is left behind on purpose once GStreamer's quarks outgrow it (readers may
// still hold it). GLib has neither frame pointers nor symbols for it, so no
// suppression can name it: leak detection is off for this target, whose
// property is the memory budget above, checked after every packet.
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() { return 1; }

namespace {

constexpr std::size_t kPlayerFuzzBudget = 8u * 1024 * 1024;

GstPadProbeReturn player_fuzz_block(GstPad *, GstPadProbeInfo *, gpointer) { return GST_PAD_PROBE_OK; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const bool initialised = [] {
    gst_init(nullptr, nullptr);
    return true;
  }();
  (void)initialised;
  static const int devnull = ::open("/dev/null", O_WRONLY);
  const std::size_t before = __sanitizer_get_current_allocated_bytes();
  {
    auto created = zul::features::audio::AudioEngine::create();
    if (!created) std::abort();
    auto engine = std::move(created.value());
    GstClock *clock = gst_test_clock_new_with_start_time(GST_SECOND);
    gst_pipeline_use_clock(GST_PIPELINE(engine->pipeline()), clock);
    ZulAudioPlayer *player = zul_audio_player_new();
    const std::string sink = "audioconvert ! fdsink fd=" + std::to_string(devnull);
    zul::features::audio_player::set_sink_string(player, sink.c_str());
    std::int64_t now_us = 3000000;
    zul::features::audio_player::set_monotonic_clock(player, [&now_us] { return now_us; });
    if (!zul::features::audio_player::setup_with_existing_engine(player, *engine)) std::abort();
    GstElement *src = gst_bin_get_by_name(GST_BIN(engine->pipeline()), "player_src");
    GstPad *pad = gst_element_get_static_pad(src, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, &player_fuzz_block, nullptr, nullptr);
    zul_audio_player_start(player);
    engine->start();

    std::int64_t timestamp = 1000000;
    std::int64_t index = 0;
    std::size_t at = 0;
    while (at + 4 <= size) {
      const std::uint8_t op = data[at] & 3;
      std::size_t length = data[at + 1];
      const auto dt = static_cast<std::int16_t>(data[at + 2] | (data[at + 3] << 8));
      at += 4;
      length = std::min(length, size - at);
      if (op == 2) {
        gst_test_clock_advance_time(GST_TEST_CLOCK(clock), static_cast<GstClockTime>(dt & 0xff) * GST_MSECOND);
        now_us += (dt & 0xff) * 1000;
      } else {
        timestamp += op == 3 ? -std::abs(static_cast<int>(dt)) : dt;
        GBytes *bytes = g_bytes_new(data + at, length);
        ZulAudioPacket *packet = zul_audio_packet_new(bytes, timestamp, ++index, op == 1 ? -1.0f : 0.0f);
        g_bytes_unref(bytes);
        zul_audio_player_push_packet(player, packet);
        zul_audio_packet_unref(packet);
      }
      at += length;
      if (__sanitizer_get_current_allocated_bytes() > before + kPlayerFuzzBudget) std::abort();
    }
    (void)zul_audio_player_get_dropped(player);
    zul_audio_player_stop(player);
    engine->stop();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    gst_object_unref(pad);
    gst_object_unref(src);
    g_object_unref(player);
    engine.reset();
    gst_object_unref(clock);
  }
  return 0;
}
