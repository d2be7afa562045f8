// Process-wide set-up: each test runs in its own process (see CMake), so each
// may initialise metrics once.
#include <gtest/gtest.h>
#include <glib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <zul/core/log-setup.hpp>
#include <zul/log.hpp>

#include "metrics/log.h"
#include "metrics/setup.h"
#include "zul/zul-log.h"
#include "support/temp_dir.h"
#include <zul/testing/main_loop.hpp>
#include "zul/zul-metrics.h"
#include "zul/zul-system-resource-monitor.h"

namespace zul::metrics {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using zul::test::TempDir;

std::vector<std::string> lines_of(const fs::path &p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Runs the main context until `done` or a generous deadline.
bool run_until(const std::function<bool()> &done, std::chrono::seconds deadline = std::chrono::seconds(30)) {
  return zul::testing::iterate_until(done, deadline, g_main_context_default(), std::chrono::milliseconds(10));
}

TEST(MetricsSetup, OneSecondReportsWithTheProcessMetrics) {
  TempDir dir;
  const gchar *labels[] = {"app", "test", "dangling", nullptr};
  zul_metrics_setup_json_recorder("viewer-metrics.json", dir.fs_path().c_str(), 3, 0, 0, ZUL_ROTATION_SUFFIX_COUNTER,
                                  ZUL_METRICS_OUTPUT_FORMAT_ZUL_JSON, TRUE, 1, labels);
  zul_metrics_setup_json_recorder("viewer-metrics.emf", dir.fs_path().c_str(), 3, 0, 0, ZUL_ROTATION_SUFFIX_COUNTER,
                                  ZUL_METRICS_OUTPUT_FORMAT_EMF, TRUE, 0, nullptr);
  zul_metrics_initialize(nullptr);
  ZulSystemResourceMonitor *monitor = zul_system_resource_monitor_new("viewer", nullptr);
  const fs::path json_path = dir.fs_path() / "viewer-metrics.json";
  const fs::path emf_path = dir.fs_path() / "viewer-metrics.emf";
  auto has_thread_count = [&] {
    for (const auto &l : lines_of(json_path)) {
      if (l.find("viewer_process_thread_count") != std::string::npos) return true;
    }
    return false;
  };
  auto sampled = [&] {
    for (const auto &l : lines_of(emf_path)) {
      if (l.find("\"process_thread_count\":0.0") == std::string::npos &&
          l.find("\"process_thread_count\"") != std::string::npos)
        return true;
    }
    return false;
  };
  ASSERT_TRUE(run_until([&] { return has_thread_count() && sampled() && lines_of(json_path).size() >= 3; }));

  double threads = 0;
  for (const auto &line : lines_of(json_path)) {
    // "YYYY-MM-DD HH:MM:SS,ffffff [...]"
    ASSERT_GT(line.size(), 27u);
    EXPECT_EQ(line[10], ' ');
    EXPECT_EQ(line[19], ',');
    EXPECT_EQ(line[26], ' ');
    json arr = json::parse(line.substr(27));
    ASSERT_TRUE(arr.is_array());
    for (const auto &r : arr) {
      ASSERT_TRUE(r.contains("MetricName") && r.contains("Timestamp"));
      EXPECT_NE(r["MetricName"], "process_identifier");               // ignored by the reports
      EXPECT_NE(r["MetricName"], "viewer_process_cpu_utilization_total");
      if (r["MetricName"] == "viewer_process_thread_count") {
        threads = std::max(threads, r["Value"].get<double>());
        // The renamed metric is described under its schema name only, so it
        // carries no unit here. The transform drops the metric's labels; the default label stays.
        EXPECT_EQ(r["Dimensions"], json::parse(R"([{"Name":"app","Value":"test"}])"));
      }
    }
  }
  EXPECT_GE(threads, 1.0);  // once sampled

  bool emf_threads = false;
  for (const auto &line : lines_of(emf_path)) {
    json j = json::parse(line);
    ASSERT_TRUE(j.contains("_quz"));
    if (j.contains("process_thread_count")) {
      emf_threads = true;
      EXPECT_EQ(j["process"], "viewer");  // EMF keeps the labels and names
      EXPECT_EQ(j["_quz"]["OmbrelayMetrics"][0]["Dimensions"], json::parse(R"([["process"]])"));
    }
  }
  EXPECT_TRUE(emf_threads);

  // The observer is reachable from C and ignores what it does not observe.
  ZulMetricsObserver *observer = zul_metrics_get_observer();
  ASSERT_NE(observer, nullptr);
  const gchar *dims[] = {"process", "viewer", nullptr};
  EXPECT_FALSE(zul_metrics_observer_read_gauge(observer, "process_thread_count", dims, nullptr, nullptr));
  zul_system_resource_monitor_unref(monitor);
}

TEST(MetricsSetup, NoReporterMeansObserverOnly) {
  TempDir dir;
  EXPECT_EQ(zul_metrics_get_observer(), nullptr);
  ZulMetricsGauge *early = zul_metrics_gauge_open("g_unobserved", nullptr);
  zul_metrics_initialize("");
  EXPECT_NE(zul_metrics_get_observer(), nullptr);
  EXPECT_TRUE(fs::is_empty(dir.fs_path()));
  zul_metrics_gauge_set(early, 1);
  zul_metrics_gauge_close(early);

  // Observed histograms through the C interface, labels in any order.
  const gchar *dims[] = {"connection", "1", "channel", "display", nullptr};
  const gchar *swapped[] = {"channel", "display", "connection", "1", nullptr};
  ZulMetricsHistogram *h = zul_metrics_histogram_open("frame_latency", dims);
  for (double v : {3.0, 1.0, 2.0}) zul_metrics_histogram_record(h, v);
  ZulMetricsSnapshot *s = zul_metrics_observer_get_histogram_snapshot(zul_metrics_get_observer(), "frame_latency", swapped);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(zul_metrics_snapshot_get_n_samples(s), 3u);
  EXPECT_EQ(zul_metrics_snapshot_get_quantile(s, 0.5), 2.0);
  ZulMetricsSnapshot *copy = static_cast<ZulMetricsSnapshot *>(g_boxed_copy(zul_metrics_snapshot_get_type(), s));
  zul_metrics_snapshot_unref(s);
  EXPECT_EQ(zul_metrics_snapshot_get_max(copy), 3.0);
  g_boxed_free(zul_metrics_snapshot_get_type(), copy);
  EXPECT_EQ(zul_metrics_observer_get_histogram_snapshot(zul_metrics_get_observer(), "latency", nullptr), nullptr);
  ZulMetricsHistogram *h2 = static_cast<ZulMetricsHistogram *>(g_boxed_copy(zul_metrics_histogram_get_type(), h));
  zul_metrics_histogram_close(h);
  zul_metrics_histogram_record(h2, 4.0);
  zul_metrics_histogram_close(h2);
  s = zul_metrics_observer_get_histogram_snapshot(zul_metrics_get_observer(), "frame_latency", dims);
  EXPECT_EQ(zul_metrics_snapshot_get_n_samples(s), 4u);
  zul_metrics_snapshot_unref(s);

  // An observed counter set below its total keeps the total.
  const gchar *cdims[] = {"connection", "1", "channel", "display", nullptr};
  ZulMetricsCounter *c = zul_metrics_counter_open("undelivered_frames", cdims);
  zul_metrics_counter_increment(c, 8);
  zul_metrics_counter_set(c, 5);
  auto counter = observer()->get_counter(Key("undelivered_frames", {{"connection", "1"}, {"channel", "display"}}));
  ASSERT_TRUE(counter);
  EXPECT_EQ(counter->value(), 8u);
  guint64 read = 0;
  EXPECT_TRUE(zul_metrics_observer_read_counter(zul_metrics_get_observer(), "undelivered_frames", cdims, &read));
  EXPECT_EQ(read, 8u);
  const gchar *other[] = {"connection", "2", "channel", "display", nullptr};
  EXPECT_FALSE(zul_metrics_observer_read_counter(zul_metrics_get_observer(), "undelivered_frames", other, &read));
  EXPECT_EQ(read, 8u);
  zul_metrics_counter_close(c);
  EXPECT_NE(zul_metrics_counter_get_type(), G_TYPE_INVALID);
  EXPECT_STREQ(g_type_name(zul_metrics_gauge_get_type()), "ZulMetricsGauge");
}

TEST(MetricsC, DimensionsInPairs) {
  // The logger stays installed for the rest of the process: it owns what it fills.
  auto logged = std::make_shared<std::vector<std::string>>();
  auto setup = zul::log::setup_logging_with_callback(
      [logged](const zul::log::Record &r) {
        if (r.target == kMetricsTarget) logged->emplace_back(r.message);
      },
      "trace");
  ASSERT_FALSE(setup.has_value()) << *setup;
  const gchar *odd[] = {"session", "s1", "channel", nullptr};
  ZulMetricsCounter *c = zul_metrics_counter_open("na\"me", odd);
  zul_metrics_counter_close(c);
  ASSERT_EQ(logged->size(), 1u);
  EXPECT_EQ(logged->at(0), "Array of dimensions for metric \"na\\\"me\" has invalid length, last element was ignored");
}

TEST(MetricsC, HandlesOpenedBeforeInitialisationNeverRecord) {
  const gchar *dims[] = {"connection", "c", "channel", "x", nullptr};
  ZulMetricsHistogram *early = zul_metrics_histogram_open("frame_latency", dims);
  zul_metrics_initialize(nullptr);
  zul_metrics_histogram_record(early, 1.0);
  EXPECT_EQ(zul_metrics_observer_get_histogram_snapshot(zul_metrics_get_observer(), "frame_latency", dims), nullptr);
  zul_metrics_histogram_close(early);
}

TEST(MetricsC, Snapshots) {
  const double samples[] = {3, 1, 2};
  ZulMetricsSnapshot *s = zul_metrics_snapshot_new(samples, 3);
  EXPECT_EQ(zul_metrics_snapshot_get_min(s), 1);
  EXPECT_EQ(zul_metrics_snapshot_get_max(s), 3);
  EXPECT_EQ(zul_metrics_snapshot_get_sum(s), 6);
  EXPECT_EQ(zul_metrics_snapshot_get_average(s), 2);
  EXPECT_EQ(zul_metrics_snapshot_get_quantile(s, 0.5), 2);
  EXPECT_EQ(zul_metrics_snapshot_get_quantile(s, 0.25), 1.5);
  zul_metrics_snapshot_unref(zul_metrics_snapshot_ref(s));
  zul_metrics_snapshot_unref(s);
  ZulMetricsSnapshot *empty = zul_metrics_snapshot_new(nullptr, 17);
  EXPECT_EQ(zul_metrics_snapshot_get_n_samples(empty), 0u);
  EXPECT_TRUE(std::signbit(zul_metrics_snapshot_get_sum(empty)));
  zul_metrics_snapshot_unref(empty);
}

TEST(MetricsCDeathTest, ProgrammingErrorsStopTheProcess) {
  EXPECT_DEATH(zul_metrics_counter_open(nullptr, nullptr), "assertion failed: !name\\.is_null\\(\\)");
  EXPECT_DEATH(zul_metrics_gauge_set(nullptr, 1), "assertion failed: !this\\.is_null\\(\\)");
  EXPECT_DEATH(zul_metrics_snapshot_get_sum(nullptr), "assertion failed: !this\\.is_null\\(\\)");
  EXPECT_DEATH(zul_metrics_setup_json_recorder(nullptr, nullptr, 0, 0, 0, ZUL_ROTATION_SUFFIX_COUNTER,
                                               ZUL_METRICS_OUTPUT_FORMAT_EMF, FALSE, 0, nullptr),
               "assertion failed: !basename\\.is_null\\(\\)");
  EXPECT_DEATH(zul_metrics_setup_json_recorder("b", nullptr, 0, 0, 0, ZUL_ROTATION_SUFFIX_COUNTER,
                                               ZUL_METRICS_OUTPUT_FORMAT_EMF, FALSE, 0, nullptr),
               "assertion failed: !logdir\\.is_null\\(\\)");
  EXPECT_DEATH(
      {
        for (int i = 0; i < 2; ++i) {
          zul_metrics_setup_json_recorder("b", "/nonexistent", 0, 0, 0, ZUL_ROTATION_SUFFIX_COUNTER,
                                          ZUL_METRICS_OUTPUT_FORMAT_EMF, FALSE, 0, nullptr);
        }
      },
      "Attempted to setup the EMF metrics recorder more than once");
  EXPECT_DEATH(
      {
        zul_metrics_initialize(nullptr);
        zul_metrics_initialize(nullptr);
      },
      "Attempted to initialize metrics observer more than once");
  EXPECT_DEATH(
      {
        connection_tag::set_connection_tag_dimension("a");
        connection_tag::set_connection_tag_dimension("b");
      },
      "Attempted to initialize connection_tag_dimension more than once");
  EXPECT_DEATH(
      {
        set_global_recorder(std::make_shared<FanoutRecorder>(std::vector<std::shared_ptr<Recorder>>{}));
        zul_metrics_initialize(nullptr);
      },
      "Error setting metrics recorder");
  EXPECT_DEATH(zul_log_setup_metrics(nullptr, nullptr), "assertion failed: !process_name\\.is_null\\(\\)");
}

TEST(MetricsSetup, TransformLayerKeys) {
  EXPECT_EQ(json_transform_layer(Key("process_cpu_utilization", {{"process", "viewer"}, {"session", "s1"}})),
            Key("viewer_process_cpu_utilization"));
  EXPECT_EQ(json_transform_layer(Key("process_cpu_utilization", {{"session", "s1"}, {"process", "server"}})),
            Key("process_cpu_utilization"));
  EXPECT_EQ(json_transform_layer(Key("process_thread_count")), Key("process_thread_count"));
}

TEST(MetricsSetup, ConnectionTags) {
  std::vector<Label> labels{{"connection", "7"}};
  zul_metrics_set_connection_tag(7, "blue");
  connection_tag::json_recorder_label_hook("m", labels);
  EXPECT_EQ(labels.size(), 1u);  // no dimension set: nothing added
  connection_tag::set_connection_tag_dimension("conn_tag");
  struct Case {
    const char *value;
    bool tagged;
  };
  for (const auto &c : {Case{"7", true}, Case{"+7", true}, Case{"x7", false}, Case{"4294967296", false},
                        Case{"", false}, Case{"8", false}}) {
    std::vector<Label> l{{"channel", "display"}, {"connection", c.value}, {"connection", "7"}};
    connection_tag::json_recorder_label_hook("m", l);
    if (c.tagged) {
      ASSERT_EQ(l.size(), 4u) << c.value;
      EXPECT_EQ(l.back(), (Label{"conn_tag", "blue"}));
    } else {
      EXPECT_EQ(l.size(), 3u) << c.value;
    }
  }
  // The tags of the 100 most recently closed connections stay.
  for (std::uint32_t id = 100; id <= 200; ++id) zul_metrics_set_connection_tag(id, "t");
  for (std::uint32_t id = 100; id <= 200; ++id) zul_metrics_set_connection_tag(id, nullptr);
  auto tagged = [](std::uint32_t id) {
    std::vector<Label> l{{"connection", std::to_string(id)}};
    connection_tag::json_recorder_label_hook("m", l);
    return l.size() == 2;
  };
  EXPECT_FALSE(tagged(100));
  EXPECT_TRUE(tagged(101));
  EXPECT_TRUE(tagged(200));
  EXPECT_TRUE(tagged(7));
}

class SetupMemorySink : public ByteSink {
 public:
  bool write(std::string_view piece, std::string &) override {
    text += piece;
    return true;
  }
  std::string text;
};

TEST(MetricsSetup, WarningAndErrorCountersCountLogRecords) {
  EXPECT_FALSE(zul_log_setup_metrics("viewer", nullptr));
  TempDir dir;
  ASSERT_TRUE(zul_log_setup("test", dir.fs_path().c_str(), "info", 0, 0, 0, 0, FALSE, 0));
  auto s = schema::parse_toml(schema::builtin_schema_text()).value();
  auto rec = JsonMetricsRecorder::Builder(OutputFormat::EMF, &s).build();
  {
    LocalRecorderGuard guard(*rec);
    schema::describe_metrics(std::move(s));
    ASSERT_TRUE(zul_log_setup_metrics("viewer", "s1"));
  }
  ZUL_LOG_WARN("ZUL:test", "first warning");
  ZUL_LOG_WARN("ZUL:test", "second warning");
  ZUL_LOG_ERROR("ZUL:test", "an error");
  ZUL_LOG_INFO("ZUL:test", "not counted");
  ZUL_LOG_DEBUG("ZUL:test", "filtered out, not counted");
  SetupMemorySink sink;
  rec->write_report(sink);
  std::istringstream in(sink.text);
  std::string line;
  int seen = 0;
  while (std::getline(in, line)) {
    json j = json::parse(line);
    EXPECT_EQ(j["process"], "viewer");
    EXPECT_EQ(j["session"], "s1");
    EXPECT_EQ(j["_quz"]["OmbrelayMetrics"][0]["Metrics"][0]["Unit"], "Count");  // the schema's unit applies
    if (j.contains("process_warnings")) {
      EXPECT_EQ(j["process_warnings"], 2.0);
      ++seen;
    }
    if (j.contains("process_errors")) {
      EXPECT_EQ(j["process_errors"], 1.0);
      ++seen;
    }
  }
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace zul::metrics
