/*
 * Wires up the process's metrics in two stages. The setup calls store at most one reporter
 * configuration per output format; initialize then parses the built-in schema, publishes the
 * observer, builds a recorder and report timer for each stored configuration, and installs them
 * all behind one fan-out recorder. A configuration stored after initialize has read its slot gets
 * no reporter. Connection tags live in separate locked tables, which the label hook reads to add a
 * tag to metrics labelled with a connection.
 */
#include "metrics/setup.h"

#include <fmt/format.h>
#include <glib.h>

#include <atomic>
#include <charconv>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "metrics/log.h"
#include "util/fatal.h"
#include "zul/core/main-context.hpp"
#include "zul/core/utf8.hpp"
#include "zul/zul-metrics.h"

namespace zul::metrics {

namespace {

constexpr std::string_view kSetupModule = "zulcore::metrics";

std::mutex g_metrics_config_mutex;
std::optional<JsonRecorderConfig> g_json_config;
std::optional<JsonRecorderConfig> g_emf_config;

// Set once by initialize and not freed afterwards, so a pointer handed out by observer() stays
// valid.
std::atomic<const Observer *> g_observer{nullptr};

// One reporter's state, owned by its report timer for the life of the process.
struct Reporter {
  std::unique_ptr<ZulMetricsRotate> sink;
  // Shared with the fan-out recorder: metrics are recorded through that reference and reported
  // through this one.
  std::shared_ptr<JsonMetricsRecorder> recorder;
  OutputFormat format;
};

gboolean report_tick(gpointer data) {
  auto *r = static_cast<Reporter *>(data);
  std::string_view name = output_format_name(r->format);
  ZUL_LOG_AT(::zul::log::Level::Debug, kMetricsTarget, kSetupModule, "Starting {} metric report", name);
  r->recorder->write_report(*r->sink);
  // Counted after the write, so while the sink decides whether to rotate, its count covers only
  // earlier reports.
  r->sink->report_written();
  ZUL_LOG_AT(::zul::log::Level::Debug, kMetricsTarget, kSetupModule, "Finished {} metric report", name);
  return G_SOURCE_CONTINUE;
}

std::shared_ptr<JsonMetricsRecorder> build_json_recorder(const schema::Schema &schema, OutputFormat format) {
  std::optional<JsonRecorderConfig> config;
  {
    // The configuration is copied out so that the lock is not held while the sink and recorder are
    // built.
    std::lock_guard lock(g_metrics_config_mutex);
    config = format == OutputFormat::EMF ? g_emf_config : g_json_config;
  }
  if (!config) return nullptr;
  auto reporter = new Reporter();
  reporter->format = format;
  reporter->sink = std::make_unique<ZulMetricsRotate>(config->logdir / config->basename, config->suffix,
                                                      config->max_reports, config->max_files,
                                                      config->max_file_size, config->rotate_at_startup);
  JsonMetricsRecorder::Builder builder(format, &schema);
  // The labels are a flat list of key, value, key, value. The i + 1 bound leaves out a last key
  // without a value: five entries give two labels.
  for (std::size_t i = 0; i + 1 < config->default_labels.size(); i += 2) {
    builder.default_label(config->default_labels[i], config->default_labels[i + 1]);
  }
  builder.label_hook(connection_tag::json_recorder_label_hook);
  reporter->recorder = builder.build();
  // An interval of 0 would make the timer fire without pause, so it becomes one second.
  GSource *source = g_timeout_source_new_seconds(config->report_interval == 0 ? 1 : config->report_interval);
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // There is no destroy notify because report_tick keeps the timer running and the reporter is
  // meant to outlive it. Attaching gives the context its own reference, so the one held here can
  // be dropped.
  g_source_set_callback(source, report_tick, reporter, nullptr);
  g_source_attach(source, zul::main_context());
  g_source_unref(source);
  return reporter->recorder;
}

// Connection tags.
std::mutex g_dimension_mutex;
// Unset means tagging is off, and the label hook returns at once. No two of the three locks for
// connection tags are held together, so they need no locking order.
std::optional<std::string> g_dimension_key;
std::shared_mutex g_tags_mutex;
std::unordered_map<std::uint32_t, std::string> g_tags;
std::mutex g_closed_mutex;
// Ids whose tag was cleared, oldest first. Their tags stay in g_tags until the id leaves this
// queue, so late metrics can still be labelled.
std::deque<std::uint32_t> g_closed;

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // from_chars takes no leading plus, so one is removed here: "+7" gives 7, while "+" and "++7"
  // give nothing. A value such as 4294967296 passes the digit check and is refused by from_chars
  // as out of range.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

void setup_json_recorder(OutputFormat format, JsonRecorderConfig config) {
  std::lock_guard lock(g_metrics_config_mutex);
  auto &cell = format == OutputFormat::EMF ? g_emf_config : g_json_config;
  if (cell) {
    fatal(fmt::format("Attempted to setup the {} metrics recorder more than once", output_format_name(format)));
  }
  cell = std::move(config);
}

const Observer *observer() { return g_observer.load(std::memory_order_acquire); }

// The first "process" label moves into the name and all labels are dropped. process_thread_count
// with process=network becomes network_process_thread_count; for "server", or with no such label,
// the name stays as it is.
Key json_transform_layer(const Key &key) {
  std::string name = key.name();
  for (const auto &l : key.labels()) {
    if (l.key == "process") {
      if (l.value != "server") name = l.value + "_" + key.name();
      break;
    }
  }
  return Key(std::move(name));
}

void initialize(std::optional<std::string> connection_tag_dimension) {
  auto parsed = schema::parse_toml(schema::builtin_schema_text());
  if (parsed.is_err()) fatal("Error parsing zul_metrics_schema.toml: " + parsed.error().message);
  schema::Schema schema = std::move(parsed).value();
  if (connection_tag_dimension && !connection_tag_dimension->empty()) {
    connection_tag::set_connection_tag_dimension(std::move(connection_tag_dimension));
  }
  auto [obs, observer_recorder] = ObserverBuilder().schema(schema).build();
  auto *stored = new Observer(std::move(obs));
  const Observer *expected = nullptr;
  // The exchange succeeds only from null, so of two competing calls one publishes its observer and
  // the other ends the process.
  if (!g_observer.compare_exchange_strong(expected, stored)) {
    delete stored;
    fatal("Attempted to initialize metrics observer more than once");
  }
  std::vector<std::shared_ptr<Recorder>> members{observer_recorder};
  if (auto json = build_json_recorder(schema, OutputFormat::ZulJson)) {
    TransformLayer layer;
    // Only these names are rewritten, and only for the own-JSON recorder; the observer and the EMF
    // recorder get the keys unchanged.
    for (const char *name : {"process_cpu_utilization", "process_virtual_memory", "process_physical_memory",
                             "process_thread_count"}) {
      layer.add(name, [](const Key &key) { return std::optional<Key>(json_transform_layer(key)); });
    }
    members.push_back(layer.layer(json));
  }
  if (auto emf = build_json_recorder(schema, OutputFormat::EMF)) members.push_back(emf);
  if (!set_global_recorder(std::make_shared<FanoutRecorder>(std::move(members)))) {
    fatal("Error setting metrics recorder");
  }
  // Has to follow set_global_recorder, since descriptions go to the recorder in effect at the time
  // of the call.
  schema::describe_metrics(std::move(schema));
}

namespace connection_tag {

void set_connection_tag_dimension(std::optional<std::string> dimension) {
  if (!dimension) return;
  std::lock_guard lock(g_dimension_mutex);
  if (g_dimension_key) fatal("Attempted to initialize connection_tag_dimension more than once");
  g_dimension_key = std::move(dimension);
}

void set_connection_tag(std::uint32_t connection_id, std::optional<std::string> tag) {
  if (tag) {
    std::unique_lock lock(g_tags_mutex);
    g_tags[connection_id] = std::move(*tag);
    return;
  }
  // Without a tag the id is only queued. The 101st queued id pushes out the first, whose tag is
  // then erased. The id is carried out of the block so that the queue lock is released before the
  // tag lock is taken.
  std::optional<std::uint32_t> oldest;
  {
    std::lock_guard lock(g_closed_mutex);
    g_closed.push_back(connection_id);
    if (g_closed.size() > 100) {
      oldest = g_closed.front();
      g_closed.pop_front();
    }
  }
  if (oldest) {
    std::unique_lock lock(g_tags_mutex);
    g_tags.erase(*oldest);
  }
}

void json_recorder_label_hook(std::string_view, std::vector<Label> &labels) {
  std::string dimension;
  {
    std::lock_guard lock(g_dimension_mutex);
    if (!g_dimension_key) return;
    dimension = *g_dimension_key;
  }
  auto it = std::find_if(labels.begin(), labels.end(), [](const Label &l) { return l.key == "connection"; });
  if (it == labels.end()) return;
  // A connection label that is not a plain 32-bit number, or an id without a tag, leaves the
  // labels untouched. The tag is added next to the connection label and does not replace it.
  auto id = parse_u32(it->value);
  if (!id) return;
  std::shared_lock lock(g_tags_mutex);
  auto tag = g_tags.find(*id);
  if (tag != g_tags.end()) labels.push_back(Label{dimension, tag->second});
}

}  // namespace connection_tag

}  // namespace zul::metrics

using namespace zul::metrics;

extern "C" {

void zul_metrics_setup_json_recorder(const gchar *basename, const gchar *logdir, guint32 max_files,
                                     guint32 max_reports, guint32 max_file_size, ZulRotationSuffix suffix,
                                     ZulMetricsOutputFormat output_format, gboolean rotate_at_startup,
                                     guint32 report_interval, const gchar *const *default_labels) {
  ZUL_REQUIRE_NON_NULL(basename);
  ZUL_REQUIRE_NON_NULL(logdir);
  JsonRecorderConfig config;
  // The limit comes in millions of bytes, and 0 leaves it unset. Widening before the
  // multiplication matters: 5000 gives 5000000000, which does not fit 32 bits.
  if (max_file_size != 0) config.max_file_size = static_cast<std::uint64_t>(max_file_size) * 1000000ULL;
  config.basename = zul::utf8_lossy(basename);
  config.logdir = zul::utf8_lossy(logdir);
  if (default_labels) {
    // The array must end with a null pointer. The configuration holds its own strings, so the
    // caller's need not outlive the call.
    for (const gchar *const *p = default_labels; *p; ++p) config.default_labels.push_back(zul::utf8_lossy(*p));
  }
  config.max_files = max_files;
  config.max_reports = max_reports;
  // Values other than the timestamp one fall back to the counter suffix; likewise below, formats
  // other than EMF select the own JSON.
  config.suffix = suffix == ZUL_ROTATION_SUFFIX_TIMESTAMP ? RotationSuffix::Timestamp : RotationSuffix::Counter;
  config.report_interval = report_interval;
  config.rotate_at_startup = rotate_at_startup;
  setup_json_recorder(output_format == ZUL_METRICS_OUTPUT_FORMAT_EMF ? OutputFormat::EMF : OutputFormat::ZulJson,
                      std::move(config));
}

void zul_metrics_initialize(const gchar *connection_tag_dimension) {
  std::optional<std::string> dimension;
  if (connection_tag_dimension) dimension = zul::utf8_lossy(connection_tag_dimension);
  initialize(std::move(dimension));
}

void zul_metrics_set_connection_tag(guint32 connection_id, const gchar *connection_tag) {
  std::optional<std::string> tag;
  // A null tag is passed on as no tag, which queues the id for later removal, whereas an empty
  // string is stored as a tag.
  if (connection_tag) tag = zul::utf8_lossy(connection_tag);
  connection_tag::set_connection_tag(connection_id, std::move(tag));
}

}  // extern "C"
