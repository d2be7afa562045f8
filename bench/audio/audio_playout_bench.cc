// Playout latency: the time from handing one received Opus packet to the
// player (push_packet) until its decoded buffer arrives at the sink's pad,
// beside a bare `appsrc ! opusdec ! audioconvert ! audioresample !
// pulsesink` fed the same packets with the same buffer times. The two are
// interleaved packet by packet on one pinned thread, paced at 20 ms, and the
// run is repeated; the counters are medians in microseconds. Goal: ours
// minus bare at most 3 ms median.
//
// Needs pulseaudio (a daemon of the bench's own with a null sink, on a
// private socket); without it the benchmark reports an error and skips.
#include <benchmark/benchmark.h>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <zul/zul-audio-player.h>

#include "playback/audio_player_ops.h"

namespace {

struct PlayoutDaemon {
  GPid pid = 0;
  std::string dir;
  bool ready = false;
  PlayoutDaemon() {
    gchar *tmp = g_dir_make_tmp("zul-playout-XXXXXX", nullptr);
    if (tmp == nullptr) return;
    dir = tmp;
    g_free(tmp);
    const std::string socket = dir + "/native";
    std::string native = "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket;
    std::string sink = "--load=module-null-sink sink_name=zul_bench";
    std::vector<std::string> args = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                     "--disable-shm=true", "-F", "/dev/null", native, sink};
    std::vector<gchar *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    gchar **env = g_environ_setenv(g_get_environ(), "HOME", dir.c_str(), TRUE);
    env = g_environ_setenv(env, "XDG_RUNTIME_DIR", dir.c_str(), TRUE);
    if (!g_spawn_async(nullptr, argv.data(), env,
                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                       nullptr, nullptr, &pid, nullptr)) {
      g_strfreev(env);
      return;
    }
    g_strfreev(env);
    g_setenv("PULSE_SERVER", ("unix:" + socket).c_str(), TRUE);
    for (int i = 0; i < 100 && !ready; ++i) {
      gint status = 0;
      ready = g_spawn_command_line_sync(("pactl --server=unix:" + socket + " info").c_str(), nullptr, nullptr,
                                        &status, nullptr) &&
              g_spawn_check_wait_status(status, nullptr);
      if (!ready) g_usleep(50000);
    }
  }
  ~PlayoutDaemon() {
    if (pid != 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    g_unsetenv("PULSE_SERVER");
  }
};

std::vector<std::vector<std::uint8_t>> playout_tone(unsigned count) {
  GstElement *pipeline = gst_parse_launch(
      ("audiotestsrc freq=440 samplesperbuffer=960 num-buffers=" + std::to_string(count) +
       " ! audio/x-raw,rate=48000,channels=2 ! opusenc frame-size=20 ! appsink name=out sync=false")
          .c_str(),
      nullptr);
  std::vector<std::vector<std::uint8_t>> packets;
  if (pipeline == nullptr) return packets;
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  while (GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
    GstMapInfo map;
    gst_buffer_map(gst_sample_get_buffer(sample), &map, GST_MAP_READ);
    if (map.size < 8 || (memcmp(map.data, "OpusHead", 8) != 0 && memcmp(map.data, "OpusTags", 8) != 0))
      packets.emplace_back(map.data, map.data + map.size);
    gst_buffer_unmap(gst_sample_get_buffer(sample), &map);
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return packets;
}

// Counts buffers arriving at a sink pad and keeps the last arrival time.
struct PlayoutArrivals {
  std::atomic<int> count{0};
  std::atomic<std::int64_t> last_us{0};
};

GstPadProbeReturn playout_probe(GstPad *, GstPadProbeInfo *, gpointer data) {
  auto *a = static_cast<PlayoutArrivals *>(data);
  a->last_us.store(g_get_monotonic_time());
  a->count.fetch_add(1);
  return GST_PAD_PROBE_OK;
}

void playout_watch(GstElement *sink, PlayoutArrivals *arrivals) {
  GstPad *pad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &playout_probe, arrivals, nullptr);
  gst_object_unref(pad);
}

// Waits (iterating the main context) until `arrivals` counts past `seen`;
// the latency from `t0`, or -1.
std::int64_t playout_wait(PlayoutArrivals &arrivals, int seen, std::int64_t t0) {
  const std::int64_t end = g_get_monotonic_time() + 500000;
  while (arrivals.count.load() <= seen && g_get_monotonic_time() < end) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(50);
  }
  return arrivals.count.load() > seen ? arrivals.last_us.load() - t0 : -1;
}

double playout_median(std::vector<std::int64_t> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[v.size() / 2]);
}

void BM_PlayoutLatencyBesideBarePipeline(benchmark::State &state) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  CPU_SET(0, &cpus);
  sched_setaffinity(0, sizeof cpus, &cpus);
  gst_init(nullptr, nullptr);
  PlayoutDaemon daemon;
  if (!daemon.ready) {
    state.SkipWithError("pulseaudio and pactl are needed (Debian pulseaudio, pulseaudio-utils)");
    return;
  }
  const auto packets = playout_tone(60);

  ZulAudioPlayer *player = zul_audio_player_new();
  if (!zul::features::audio_player::setup(player)) {
    state.SkipWithError("player setup failed");
    g_object_unref(player);
    return;
  }
  GstElement *bare = gst_parse_launch(
      "appsrc name=src is-live=1 format=time caps=\"audio/x-opus,channels=2,rate=48000,channel-mapping-family=0\" "
      "! opusdec ! audioconvert ! audioresample ! pulsesink name=sink buffer-time=40000 latency-time=20000",
      nullptr);
  PlayoutArrivals ours_arrivals, bare_arrivals;
  playout_watch(zul::features::audio_player::sink_element(player), &ours_arrivals);
  zul_audio_player_start(player);
  GstElement *bare_src = gst_bin_get_by_name(GST_BIN(bare), "src");
  GstElement *bare_sink = gst_bin_get_by_name(GST_BIN(bare), "sink");
  playout_watch(bare_sink, &bare_arrivals);
  gst_object_unref(bare_sink);
  gst_element_set_state(bare, GST_STATE_PLAYING);

  std::vector<std::int64_t> ours, bare_times;
  std::int64_t timestamp = 1000000;
  std::int64_t index = 0;
  GstClockTime pts = 0;
  for (auto _ : state) {
    for (const auto &p : packets) {
      GBytes *bytes = g_bytes_new(p.data(), p.size());
      ZulAudioPacket *packet = zul_audio_packet_new(bytes, timestamp, ++index, 0.0f);
      const int ours_seen = ours_arrivals.count.load();
      const std::int64_t t0 = g_get_monotonic_time();
      zul_audio_player_push_packet(player, packet);
      zul_audio_packet_unref(packet);
      const std::int64_t o = playout_wait(ours_arrivals, ours_seen, t0);
      if (o >= 0) ours.push_back(o);
      GstBuffer *buffer = gst_buffer_new_wrapped_bytes(bytes);
      GST_BUFFER_PTS(buffer) = pts;
      GST_BUFFER_DURATION(buffer) = 20 * GST_MSECOND;
      const int bare_seen = bare_arrivals.count.load();
      const std::int64_t t1 = g_get_monotonic_time();
      gst_app_src_push_buffer(GST_APP_SRC(bare_src), buffer);
      const std::int64_t b = playout_wait(bare_arrivals, bare_seen, t1);
      if (b >= 0) bare_times.push_back(b);
      g_bytes_unref(bytes);
      timestamp += 20000;
      pts += 20 * GST_MSECOND;
      g_usleep(20000);
    }
  }
  const double ours_median = playout_median(ours);
  const double bare_median = playout_median(bare_times);
  state.counters["ours_median_us"] = ours_median;
  state.counters["bare_median_us"] = bare_median;
  state.counters["ours_minus_bare_us"] = ours_median - bare_median;
  state.counters["ours_arrived"] = static_cast<double>(ours.size());
  state.counters["bare_arrived"] = static_cast<double>(bare_times.size());
  gst_element_set_state(bare, GST_STATE_NULL);
  gst_object_unref(bare_src);
  gst_object_unref(bare);
  zul_audio_player_stop(player);
  g_object_unref(player);
}

}  // namespace

BENCHMARK(BM_PlayoutLatencyBesideBarePipeline)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
