// Playout latency as users run it: the time from the test server's audio
// half writing one Opus packet on its channel until the decoded buffer
// arrives at the sink pad of the client's player, through the real
// transport (a ZulClient over WebSocket/TLS on loopback, the audio channel
// and the audio coordinator the client wires, the coordinator's player on
// pulsesink), beside a bare `appsrc ! opusdec ! audioconvert ! audioresample
// ! pulsesink` fed the same packets with the same buffer times. The two are
// interleaved packet by packet at a 20 ms pace, the one pushed first
// alternating, on two pinned CPUs (every thread of the process and the sound
// server inherits the set), and the run is repeated; the counters are
// medians and 99th percentiles in microseconds. Goal: ours minus bare at
// most 3 ms median (`ours_minus_bare_us`, taken in the second place, see
// below).
//
// Where the time goes: `write_to_channel` is the transport's share (the
// channel's hand-over to the coordinator), `to_player_*` the arrival at each
// element of the player's bin. A sink accepts the next buffer only when its
// ring buffer has room, which the sound server frees on its own ticks, so
// the pipeline pushed first waits for the tick (up to one 20 ms segment)
// and the one pushed right after finds room at once: `*_first` and
// `*_second` are the two places apart. The wait does not delay playback:
// the buffer is due `scheduled_lead` after the write.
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
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zul/core/main-context.hpp>
#include <zul/features/client_wiring.hpp>
#include <zul/session/client.hpp>
#include <zul/session/client_features.hpp>
#include <zul/session/connection.hpp>
#include <zul/testing/audio_channel_server.hpp>
#include <zul/testing/main_channel_server.hpp>
#include <zul/testing/server.hpp>
#include <zul/zul-audio-player.h>
#include <zul/zul-audio.h>

#include "coordinator/audio_coordinator_ops.h"
#include "playback/audio_player_ops.h"

namespace {

namespace srv = zul::testing;

// Keeps this process (and what it starts later) on the last two CPUs it may
// use: the server's write, the client's read and the players' threads share
// them, as they would share a user's machine.
void playout_pin() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  int taken = 0;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && taken < 2; --cpu)
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &chosen);
      ++taken;
    }
  if (taken > 0) sched_setaffinity(0, sizeof chosen, &chosen);
}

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

std::vector<std::string> playout_tone(unsigned count) {
  GstElement *pipeline = gst_parse_launch(
      ("audiotestsrc freq=440 samplesperbuffer=960 num-buffers=" + std::to_string(count) +
       " ! audio/x-raw,rate=48000,channels=2 ! opusenc frame-size=20 ! appsink name=out sync=false")
          .c_str(),
      nullptr);
  std::vector<std::string> packets;
  if (pipeline == nullptr) return packets;
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  while (GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
    GstMapInfo map;
    gst_buffer_map(gst_sample_get_buffer(sample), &map, GST_MAP_READ);
    if (map.size < 8 || (memcmp(map.data, "OpusHead", 8) != 0 && memcmp(map.data, "OpusTags", 8) != 0))
      packets.emplace_back(reinterpret_cast<const char *>(map.data), map.size);
    gst_buffer_unmap(gst_sample_get_buffer(sample), &map);
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return packets;
}

// Counts buffers arriving at a sink pad, keeps the last arrival time and
// how far ahead of the sink's running time that buffer is due (the wait the
// sink will make), and wakes the context the bench waits on.
struct PlayoutArrivals {
  GMainContext *context = nullptr;
  std::atomic<int> count{0};
  std::atomic<std::int64_t> last_us{0};
  std::atomic<std::int64_t> last_lead_ns{0};
};

// The running time `element` is at now, or none before it has a clock.
std::optional<GstClockTime> playout_running_now(GstElement *element) {
  GstClock *clock = gst_element_get_clock(element);
  if (clock == nullptr) return std::nullopt;
  const GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  const GstClockTime base = gst_element_get_base_time(element);
  if (now == GST_CLOCK_TIME_NONE || now < base) return std::nullopt;
  return now - base;
}

GstPadProbeReturn playout_probe(GstPad *pad, GstPadProbeInfo *info, gpointer data) {
  auto *a = static_cast<PlayoutArrivals *>(data);
  const std::int64_t arrived = g_get_monotonic_time();
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  std::int64_t lead = 0;
  if (GstEvent *event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0)) {
    const GstSegment *segment = nullptr;
    gst_event_parse_segment(event, &segment);
    const GstClockTime due = gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    const auto now = playout_running_now(GST_ELEMENT(GST_PAD_PARENT(pad)));
    if (due != GST_CLOCK_TIME_NONE && now) lead = static_cast<std::int64_t>(due) - static_cast<std::int64_t>(*now);
    gst_event_unref(event);
  }
  a->last_lead_ns.store(lead);
  a->last_us.store(arrived);
  a->count.fetch_add(1);
  g_main_context_wakeup(a->context);
  return GST_PAD_PROBE_OK;
}

// The last arrival time of a buffer at one element's sink pad (the
// player's stages, for the breakdown of where the time goes).
struct PlayoutStage {
  std::string name;
  std::atomic<std::int64_t> last_us{0};
  std::vector<std::int64_t> times;
};

GstPadProbeReturn playout_stage_probe(GstPad *, GstPadProbeInfo *, gpointer data) {
  static_cast<PlayoutStage *>(data)->last_us.store(g_get_monotonic_time());
  return GST_PAD_PROBE_OK;
}

void playout_watch(GstElement *sink, PlayoutArrivals *arrivals) {
  GstPad *pad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &playout_probe, arrivals, nullptr);
  gst_object_unref(pad);
}

// Runs the context (blocking between events) until `done` or `limit_us`.
template <typename Done>
bool playout_run_until(GMainContext *context, Done done, std::int64_t limit_us) {
  const std::int64_t end = g_get_monotonic_time() + limit_us;
  GSource *timer = g_timeout_source_new(static_cast<guint>(limit_us / 1000 + 1));
  g_source_set_callback(timer, +[](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
  g_source_attach(timer, context);
  while (!done() && g_get_monotonic_time() < end) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  return done();
}

// The arrival after `seen`, from `t0`, or -1.
std::int64_t playout_wait(GMainContext *context, PlayoutArrivals &arrivals, int seen, std::int64_t t0) {
  if (!playout_run_until(context, [&] { return arrivals.count.load() > seen; }, 500000)) return -1;
  return arrivals.last_us.load() - t0;
}

double playout_percentile(std::vector<std::int64_t> v, double share) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = std::min(v.size() - 1, static_cast<std::size_t>(share * static_cast<double>(v.size())));
  return static_cast<double>(v[at]);
}

// A ZulClient with the audio features wired, against the test server whose
// audio half negotiates and reports the speakers active; the coordinator's
// player plays into the bench's sound server.
struct PlayoutSession {
  GMainContext *context = g_main_context_new();
  std::unique_ptr<srv::TestServer> server;
  std::unique_ptr<srv::SessionServer> session;
  std::unique_ptr<srv::AudioChannelServer> audio;
  ZulClient *client = nullptr;

  bool open() {
    g_main_context_push_thread_default(context);
    zul::set_main_context(context);
    zul::features::register_audio_features();
    server = srv::TestServer::start();
    if (!server) return false;
    srv::SessionServer::Handlers handlers;
    handlers.main.on_request = [](const Zul__Setup__ConnectionRequest *) { return srv::SetupReply::confirm_with({}); };
    handlers.on_channel_open = [this](WukStream *stream, const srv::ChannelRequest &request) {
      if (request.name != "audio") return;
      srv::AudioChannelServer::Options options;
      options.negotiate = true;
      options.statuses = {{0, 0}};  // speakers active
      audio = std::make_unique<srv::AudioChannelServer>(stream, options);
    };
    session = std::make_unique<srv::SessionServer>(std::move(handlers));
    server->set_handler([this](WukNetworkStream *stream) { session->serve(WUK_STREAM(stream)); });
    zul::session::ClientSettings settings;
    settings.name = "bench";
    settings.host = "localhost";
    settings.port = static_cast<std::uint16_t>(server->port());
    settings.web_port = settings.port;
    auto cert = zul::session::Certificate::from_der(server->certificate_der());
    if (cert.is_err()) return false;
    auto store = zul::session::CertificateStore::new_transient();
    store.add("localhost", cert.value(), false);
    settings.certificate_store = std::move(store);
    client = zul::session::client_new(settings);
    bool done = false, ok = false;
    zul::session::client::connect(client, std::nullopt, {"s", "t"}, [&](GError *error) {
      ok = error == nullptr;
      if (error != nullptr) g_error_free(error);
      done = true;
    });
    if (!playout_run_until(context, [&] { return done; }, 10 * G_USEC_PER_SEC) || !ok) return false;
    if (!playout_run_until(
            context, [&] { return session->main_channel() && session->main_channel()->setup_done(); },
            10 * G_USEC_PER_SEC))
      return false;
    session->main_channel()->send(srv::channel_notification({{"audio", "a", "zul"}}));
    return playout_run_until(
        context,
        [&] {
          ZulAudio *a = coordinator();
          return a != nullptr && zul::features::audio_coordinator::running(a) &&
                 zul_audio_player_is_started(zul::features::audio_coordinator::player(a));
        },
        10 * G_USEC_PER_SEC);
  }

  ZulAudio *coordinator() {
    GObject *a = zul::session::client::component(client, zul::session::ClientComponent::Audio);
    return a != nullptr && ZUL_IS_AUDIO(a) ? ZUL_AUDIO(a) : nullptr;
  }

  ~PlayoutSession() {
    if (client != nullptr) {
      zul::session::client::disconnect(client);
      playout_run_until(
          context, [&] { return zul::session::client::status(client) == zul::session::ClientStatus::Disconnected; },
          2 * G_USEC_PER_SEC);
      g_object_unref(client);
    }
    audio.reset();
    session.reset();
    server.reset();
    while (g_main_context_iteration(context, FALSE)) {
    }
    zul::set_main_context(nullptr);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
};

void BM_PlayoutFromTheServersWriteBesideBarePipeline(benchmark::State &state) {
  playout_pin();
  gst_init(nullptr, nullptr);
  PlayoutDaemon daemon;
  if (!daemon.ready) {
    state.SkipWithError("pulseaudio and pactl are needed (Debian pulseaudio, pulseaudio-utils)");
    return;
  }
  const auto packets = playout_tone(100);
  PlayoutSession s;
  if (!s.open()) {
    state.SkipWithError("the session's audio did not start");
    return;
  }
  ZulAudioPlayer *player = zul::features::audio_coordinator::player(s.coordinator());
  // Where the time goes: the channel's hand-over of each packet to the
  // coordinator (the transport's share ends there).
  ZulChannelName *audio_name = zul_channel_name_new("zul", "audio");
  ZulChannel *channel =
      zul::session::connection_channel(ZUL_CONNECTION(zul::session::client::connection(s.client)), audio_name);
  zul_channel_name_unref(audio_name);
  std::int64_t handed_over_us = 0;
  if (channel != nullptr)
    g_signal_connect(channel, "play-audio-packet", G_CALLBACK(+[](GObject *, gpointer, gpointer at) {
                       *static_cast<std::int64_t *>(at) = g_get_monotonic_time();
                     }),
                     &handed_over_us);
  PlayoutArrivals ours_arrivals, bare_arrivals;
  ours_arrivals.context = bare_arrivals.context = s.context;
  playout_watch(zul::features::audio_player::sink_element(player), &ours_arrivals);
  std::vector<std::unique_ptr<PlayoutStage>> stages;
  GstObject *player_bin = gst_object_get_parent(GST_OBJECT(zul::features::audio_player::sink_element(player)));
  for (const char *name : {"player_decoder", "player_convert", "player_resample", "player_volume", "player_queue"}) {
    GstElement *element = player_bin != nullptr ? gst_bin_get_by_name(GST_BIN(player_bin), name) : nullptr;
    if (element == nullptr) continue;
    auto stage = std::make_unique<PlayoutStage>();
    stage->name = name;
    GstPad *pad = gst_element_get_static_pad(element, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &playout_stage_probe, stage.get(), nullptr);
    gst_object_unref(pad);
    gst_object_unref(element);
    stages.push_back(std::move(stage));
  }
  if (player_bin != nullptr) gst_object_unref(player_bin);

  GstElement *bare = gst_parse_launch(
      "appsrc name=src is-live=1 format=time caps=\"audio/x-opus,channels=2,rate=48000,channel-mapping-family=0\" "
      "! opusdec ! audioconvert ! audioresample ! pulsesink name=sink buffer-time=40000 latency-time=20000",
      nullptr);
  GstElement *bare_src = gst_bin_get_by_name(GST_BIN(bare), "src");
  GstElement *bare_sink = gst_bin_get_by_name(GST_BIN(bare), "sink");
  playout_watch(bare_sink, &bare_arrivals);
  gst_object_unref(bare_sink);
  gst_element_set_state(bare, GST_STATE_PLAYING);

  std::vector<std::int64_t> ours, bare_times, leads, handovers;
  std::int64_t index = 0;
  // Both sinks' ring buffers are drained by the one sound server on its
  // ticks, so a buffer pushed just after the other pipeline's was accepted
  // finds its sink freed by the same tick: the second of the pair always
  // arrives at once. The order swaps packet by packet so that each side
  // takes each place equally often; the medians per place are counted too.
  std::vector<std::int64_t> ours_first, ours_second, bare_first, bare_second;
  std::int64_t lead_ns = 0;
  for (auto _ : state) {
    for (const std::string &p : packets) {
      const bool bare_leads = index % 2 == 1;
      const std::int64_t t0 = g_get_monotonic_time();
      // Bare: the same packet into the app source, due as far after its
      // push as ours was after the write (the last one measured), so that
      // both sinks wait alike.
      auto push_bare = [&] {
        GstBuffer *buffer = gst_buffer_new_memdup(p.data(), p.size());
        const auto bare_now = playout_running_now(bare);
        GST_BUFFER_PTS(buffer) =
            bare_now ? *bare_now + static_cast<GstClockTime>(std::max<std::int64_t>(0, lead_ns)) : 0;
        GST_BUFFER_DURATION(buffer) = 20 * GST_MSECOND;
        const int bare_seen = bare_arrivals.count.load();
        const std::int64_t t1 = g_get_monotonic_time();
        gst_app_src_push_buffer(GST_APP_SRC(bare_src), buffer);
        const std::int64_t b = playout_wait(s.context, bare_arrivals, bare_seen, t1);
        if (b < 0) return;
        bare_times.push_back(b);
        (bare_leads ? bare_first : bare_second).push_back(b);
      };
      if (bare_leads) push_bare();
      // Ours: the server's write, with its clock's time stamp as the tone
      // source stamps it.
      const int ours_seen = ours_arrivals.count.load();
      const std::int64_t t_write = g_get_monotonic_time();
      s.audio->send(srv::audio::audio_packet(t_write, ++index, 1.0f), p);
      const std::int64_t o = playout_wait(s.context, ours_arrivals, ours_seen, t_write);
      if (o >= 0) {
        ours.push_back(o);
        (bare_leads ? ours_second : ours_first).push_back(o);
        // The player's schedule: the buffer was due this far after the
        // server's write.
        lead_ns = ours_arrivals.last_lead_ns.load() + o * 1000;
        leads.push_back(lead_ns / 1000);
        for (auto &stage : stages)
          if (stage->last_us.load() >= t_write) stage->times.push_back(stage->last_us.load() - t_write);
      }
      if (handed_over_us >= t_write) handovers.push_back(handed_over_us - t_write);
      if (!bare_leads) push_bare();
      // The next pair 20 ms after this one; the session runs meanwhile.
      playout_run_until(s.context, [] { return false; }, std::max<std::int64_t>(0, t0 + 20000 - g_get_monotonic_time()));
    }
  }
  state.counters["ours_first_median_us"] = playout_percentile(ours_first, 0.5);
  state.counters["ours_second_median_us"] = playout_percentile(ours_second, 0.5);
  state.counters["bare_first_median_us"] = playout_percentile(bare_first, 0.5);
  state.counters["bare_second_median_us"] = playout_percentile(bare_second, 0.5);
  const double ours_median = playout_percentile(ours, 0.5);
  const double bare_median = playout_percentile(bare_times, 0.5);
  state.counters["ours_median_us"] = ours_median;
  state.counters["ours_p99_us"] = playout_percentile(ours, 0.99);
  state.counters["bare_median_us"] = bare_median;
  state.counters["bare_p99_us"] = playout_percentile(bare_times, 0.99);
  // The goal's figure: the second place, where neither sink waits for the
  // sound server's tick, so the path's own cost shows; the first place's
  // difference is the tick's phase more than either path.
  state.counters["ours_minus_bare_us"] = playout_percentile(ours_second, 0.5) - playout_percentile(bare_second, 0.5);
  state.counters["ours_minus_bare_first_us"] =
      playout_percentile(ours_first, 0.5) - playout_percentile(bare_first, 0.5);
  state.counters["all_ours_minus_all_bare_us"] = ours_median - bare_median;
  state.counters["write_to_channel_median_us"] = playout_percentile(handovers, 0.5);
  state.counters["write_to_channel_p99_us"] = playout_percentile(handovers, 0.99);
  for (auto &stage : stages) state.counters["to_" + stage->name + "_median_us"] = playout_percentile(stage->times, 0.5);
  state.counters["scheduled_lead_median_us"] = playout_percentile(leads, 0.5);
  state.counters["ours_arrived"] = static_cast<double>(ours.size());
  state.counters["bare_arrived"] = static_cast<double>(bare_times.size());
  state.counters["packets"] = static_cast<double>(index);
  if (channel != nullptr) {
    g_signal_handlers_disconnect_by_data(channel, &handed_over_us);
    g_object_unref(channel);
  }
  gst_element_set_state(bare, GST_STATE_NULL);
  gst_object_unref(bare_src);
  gst_object_unref(bare);
}

}  // namespace

BENCHMARK(BM_PlayoutFromTheServersWriteBesideBarePipeline)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
