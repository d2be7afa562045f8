// Connection statistics: cheap counters on the hot paths, published once a
// second by a timer on the framework's main context.
#include <zul/channel/stats.hpp>

#include <zul/channel/client_version.hpp>

#include <cmath>
#include <new>
#include <string>
#include <vector>

#include <zul/log.hpp>
#include <zul/core/main-context.hpp>

#include "c_preconditions.h"

namespace {

constexpr const char *kStatsTarget = "ZUL:stats";
constexpr std::int64_t kLatencyWindowUs = 60'000'000;
constexpr double kResponsivenessEpsilon = 0.1;

struct LatencySample {
  std::int64_t sent;
  std::int64_t received;
};

enum {
  STATS_PROP_0,
  PROP_BYTES_RECEIVED,
  PROP_LATENCY,
  PROP_FPS,
  PROP_TIME_TO_FIRST_FRAME,
  PROP_FRAME_RESPONSIVENESS,
  PROP_RESPONSIVENESS_QUALITY,
  STATS_N_PROPS
};
GParamSpec *stats_properties[STATS_N_PROPS];

std::int64_t monotonic_clock(void *) { return g_get_monotonic_time(); }

struct Data {
  std::vector<LatencySample> samples;
  std::uint64_t bytes = 0;
  std::uint64_t bytes_notified = 0;
  std::uint64_t swaps = 0;
  std::uint64_t last_swaps = 0;
  std::int64_t last_tick = 0;
  std::int64_t connection_requested = 0;
  std::int64_t latency = 0;
  std::uint32_t fps = 0;
  std::int64_t time_to_first_frame = 0;
  double frame_responsiveness = 0;
  std::uint32_t responsiveness_quality = 0;
  GSource *timer = nullptr;
  zul::channel::stats::Clock clock = monotonic_clock;
  void *clock_data = nullptr;
};

}  // namespace

struct _ZulStats {
  GObject parent_instance;
  Data *data;
};

G_DEFINE_FINAL_TYPE(ZulStats, zul_stats, G_TYPE_OBJECT)

namespace {

Data &data_of(ZulStats *stats) { return *stats->data; }

std::int64_t now(Data &d) { return d.clock(d.clock_data); }

gboolean on_tick(gpointer user_data) {
  zul::channel::stats::update(ZUL_STATS(user_data));
  return G_SOURCE_CONTINUE;
}

std::uint32_t grade(double ms) {
  if (ms <= 0) return 0;
  if (ms < 150) return 1;
  if (ms < 250) return 2;
  return 3;
}

}  // namespace

static void zul_stats_init(ZulStats *self) { self->data = new Data(); }

static void zul_stats_constructed(GObject *object) {
  G_OBJECT_CLASS(zul_stats_parent_class)->constructed(object);
  // The timer does not keep the object alive: dispose removes it.
  Data &d = data_of(ZUL_STATS(object));
  d.timer = g_timeout_source_new(1000);
  g_source_set_priority(d.timer, G_PRIORITY_DEFAULT);
  g_source_set_callback(d.timer, on_tick, object, nullptr);
  g_source_attach(d.timer, zul::main_context());
}

static void zul_stats_dispose(GObject *object) {
  Data &d = data_of(ZUL_STATS(object));
  if (d.timer != nullptr) {
    g_source_destroy(d.timer);
    g_source_unref(d.timer);
    d.timer = nullptr;
  }
  G_OBJECT_CLASS(zul_stats_parent_class)->dispose(object);
}

static void zul_stats_finalize(GObject *object) {
  delete ZUL_STATS(object)->data;
  G_OBJECT_CLASS(zul_stats_parent_class)->finalize(object);
}

static void zul_stats_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec) {
  Data &d = data_of(ZUL_STATS(object));
  switch (prop_id) {
    case PROP_BYTES_RECEIVED: g_value_set_uint64(value, d.bytes); break;
    case PROP_LATENCY: g_value_set_int64(value, d.latency); break;
    case PROP_FPS: g_value_set_uint(value, d.fps); break;
    case PROP_TIME_TO_FIRST_FRAME: g_value_set_int64(value, d.time_to_first_frame); break;
    case PROP_FRAME_RESPONSIVENESS: g_value_set_double(value, d.frame_responsiveness); break;
    case PROP_RESPONSIVENESS_QUALITY: g_value_set_uint(value, d.responsiveness_quality); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec); break;
  }
}

// Every property is read-only: GObject refuses writes before they get here,
// so reaching this is a programming error of the class itself.
static void zul_stats_set_property(GObject *object, guint prop_id, const GValue *, GParamSpec *pspec) {
  if (prop_id > STATS_PROP_0 && prop_id < STATS_N_PROPS)
    g_critical("missing setter for property %s", pspec->name);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
}

static void zul_stats_class_init(ZulStatsClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->constructed = zul_stats_constructed;
  object_class->dispose = zul_stats_dispose;
  object_class->finalize = zul_stats_finalize;
  object_class->get_property = zul_stats_get_property;
  object_class->set_property = zul_stats_set_property;
  const auto flags = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
  stats_properties[PROP_BYTES_RECEIVED] =
      g_param_spec_uint64("bytes-received", nullptr, nullptr, 0, G_MAXUINT64, 0, flags);
  stats_properties[PROP_LATENCY] = g_param_spec_int64("latency", nullptr, nullptr, 0, G_MAXINT64, 0, flags);
  stats_properties[PROP_FPS] = g_param_spec_uint("fps", nullptr, nullptr, 0, G_MAXUINT32, 0, flags);
  stats_properties[PROP_TIME_TO_FIRST_FRAME] =
      g_param_spec_int64("time-to-first-frame", nullptr, nullptr, 0, G_MAXINT64, 0, flags);
  stats_properties[PROP_FRAME_RESPONSIVENESS] =
      g_param_spec_double("frame-responsiveness", nullptr, nullptr, -G_MAXDOUBLE, G_MAXDOUBLE, 0, flags);
  stats_properties[PROP_RESPONSIVENESS_QUALITY] =
      g_param_spec_uint("responsiveness-quality", nullptr, nullptr, 0, G_MAXUINT32, 0, flags);
  g_object_class_install_properties(object_class, STATS_N_PROPS, stats_properties);
}

extern "C" {

void zul_stats_add_bytes_received(ZulStats *stats, guint64 count) {
  g_return_if_fail(ZUL_IS_STATS(stats));
  data_of(stats).bytes += count;
}

guint64 zul_stats_get_bytes_received(ZulStats *stats) {
  g_return_val_if_fail(ZUL_IS_STATS(stats), 0);
  return data_of(stats).bytes;
}

void zul_stats_increase_swaps(ZulStats *stats) {
  g_return_if_fail(ZUL_IS_STATS(stats));
  data_of(stats).swaps += 1;
}

}  // extern "C"

namespace zul::channel::stats {

ZulStats *create() { return ZUL_STATS(g_object_new(ZUL_TYPE_STATS, nullptr)); }

void set_clock(ZulStats *stats, Clock clock, void *user_data) {
  Data &d = data_of(stats);
  d.clock = clock != nullptr ? clock : monotonic_clock;
  d.clock_data = user_data;
}

void add_latency_sample(ZulStats *stats, std::int64_t sent_us, std::int64_t received_us) {
  data_of(stats).samples.push_back({sent_us, received_us});
}

void register_connection_requested(ZulStats *stats) {
  Data &d = data_of(stats);
  if (d.connection_requested == 0) d.connection_requested = now(d);
}

void register_first_frame(ZulStats *stats, std::optional<std::string_view> session_id) {
  Data &d = data_of(stats);
  if (d.connection_requested == 0 || d.time_to_first_frame != 0) return;
  d.time_to_first_frame = (now(d) - d.connection_requested) / 1000;
  ZUL_LOG_INFO(kStatsTarget, "First frame received for the connection ({} ms, version: {}.{}.{}, session: {})",
               d.time_to_first_frame, kVersionMajor, kVersionMinor, kVersionRevision,
               session_id.value_or(std::string_view{}));
  g_object_notify_by_pspec(G_OBJECT(stats), stats_properties[PROP_TIME_TO_FIRST_FRAME]);
}

void set_frame_responsiveness(ZulStats *stats, double ms) {
  Data &d = data_of(stats);
  if (std::fabs(d.frame_responsiveness - ms) <= kResponsivenessEpsilon) return;
  d.frame_responsiveness = ms;
  g_object_notify_by_pspec(G_OBJECT(stats), stats_properties[PROP_FRAME_RESPONSIVENESS]);
  const std::uint32_t quality = grade(ms);
  if (quality != d.responsiveness_quality) {
    d.responsiveness_quality = quality;
    g_object_notify_by_pspec(G_OBJECT(stats), stats_properties[PROP_RESPONSIVENESS_QUALITY]);
  }
}

void update(ZulStats *stats) {
  Data &d = data_of(stats);
  const std::int64_t t = now(d);
  const std::uint64_t swaps = d.swaps;

  std::uint32_t fps = 0;
  if (d.last_tick > 0 && t > d.last_tick && swaps > d.last_swaps)
    fps = static_cast<std::uint32_t>((swaps - d.last_swaps) * 1'000'000 /
                                     static_cast<std::uint64_t>(t - d.last_tick));

  // Samples exactly 60 s old are already out of the window.
  const std::int64_t oldest = t - kLatencyWindowUs;
  std::erase_if(d.samples, [oldest](const LatencySample &s) { return s.sent <= oldest; });
  std::int64_t latency = 0;
  if (!d.samples.empty()) {
    std::int64_t sum = 0;
    for (const auto &s : d.samples) sum += s.received - s.sent;
    latency = sum / static_cast<std::int64_t>(d.samples.size());
  }

  GObject *object = G_OBJECT(stats);
  if (fps != d.fps) {
    d.fps = fps;
    g_object_notify_by_pspec(object, stats_properties[PROP_FPS]);
  }
  if (latency != d.latency) {
    d.latency = latency;
    g_object_notify_by_pspec(object, stats_properties[PROP_LATENCY]);
  }
  if (d.bytes != d.bytes_notified) {
    d.bytes_notified = d.bytes;
    g_object_notify_by_pspec(object, stats_properties[PROP_BYTES_RECEIVED]);
  }
  d.last_tick = t;
  d.last_swaps = swaps;
}

std::uint64_t bytes_received(ZulStats *stats) { return data_of(stats).bytes; }
std::int64_t latency(ZulStats *stats) { return data_of(stats).latency; }
std::uint32_t fps(ZulStats *stats) { return data_of(stats).fps; }
std::int64_t time_to_first_frame(ZulStats *stats) { return data_of(stats).time_to_first_frame; }
double frame_responsiveness(ZulStats *stats) { return data_of(stats).frame_responsiveness; }
std::uint32_t responsiveness_quality(ZulStats *stats) { return data_of(stats).responsiveness_quality; }
GSource *timer_source(ZulStats *stats) { return data_of(stats).timer; }

}  // namespace zul::channel::stats
