#include <gtest/gtest.h>

#include <map>

#include "metrics/schema.h"

namespace zul::metrics::schema {
namespace {

Schema parse_ok(std::string_view text) {
  auto r = parse_toml(text);
  if (r.is_err()) {
    ADD_FAILURE() << r.error().message;
    return {};
  }
  return std::move(r).value();
}

std::string parse_err(std::string_view text) {
  auto r = parse_toml(text);
  if (r.is_ok()) {
    ADD_FAILURE() << "parsed: " << text;
    return {};
  }
  return r.error().message;
}

TEST(BuiltinSchema, ParsesIntoTheDeclaredMetrics) {
  Schema s = parse_ok(builtin_schema_text());
  ASSERT_EQ(s.metrics.size(), 35u);
  std::map<MetricKind, int> kinds;
  int observed = 0;
  for (const auto &m : s.metrics) {
    ++kinds[m.kind];
    if (m.observer) {
      ++observed;
      EXPECT_TRUE(m.observer->enabled) << m.name;
    }
    EXPECT_TRUE(m.performance_counters.empty());
    if (m.name == "process_identifier") {
      EXPECT_FALSE(m.unit.has_value());
    } else {
      EXPECT_TRUE(m.unit.has_value()) << m.name;
    }
  }
  EXPECT_EQ(kinds[MetricKind::Counter], 10);
  EXPECT_EQ(kinds[MetricKind::Gauge], 5);
  EXPECT_EQ(kinds[MetricKind::Histogram], 20);
  EXPECT_EQ(observed, 9);

  const Metric *fl = s.find("frame_latency");
  ASSERT_NE(fl, nullptr);
  EXPECT_EQ(fl->observer->max_size, 600u);
  EXPECT_EQ(fl->observer->time_window, std::chrono::seconds(10));
  EXPECT_EQ(fl->labels, (std::vector<std::string>{"connection", "channel"}));
  for (const char *name : {"frame_responsiveness", "capture_staleness", "server_processing", "ack_wait",
                           "client_processing", "client_input_delay"}) {
    const Metric *m = s.find(name);
    ASSERT_NE(m, nullptr) << name;
    EXPECT_EQ(m->observer->max_size, 2000u) << name;
    EXPECT_EQ(m->observer->time_window, std::chrono::seconds(30)) << name;
  }
  for (const char *name : {"input_queue_delay", "undelivered_frames"}) {
    const Metric *m = s.find(name);
    ASSERT_TRUE(m && m->observer) << name;
    EXPECT_FALSE(m->observer->max_size);
    EXPECT_FALSE(m->observer->time_window);
  }
  EXPECT_EQ(s.find("undelivered_frames")->kind, MetricKind::Counter);
  EXPECT_EQ(s.find("process_errors")->description, "");
  EXPECT_EQ(s.find("process_thread_count")->unit, Unit::Count);

  auto options = options_from_schema(s);
  ASSERT_EQ(options.size(), 5u);
  EXPECT_TRUE(options["process_cpu_utilization_total"].ignored);
  EXPECT_TRUE(options["process_identifier"].ignored);
  EXPECT_EQ(options["read_bytes"].rate, "read_bytes_rate");
  EXPECT_EQ(options["written_bytes"].rate, "written_bytes_rate");
  EXPECT_EQ(options["total_frames"].rate, "frame_rate");
}

TEST(Schema, DefaultsAndConversions) {
  Schema empty = parse_ok("");
  EXPECT_TRUE(empty.metrics.empty());
  EXPECT_TRUE(options_from_schema(empty).empty());

  Schema s = parse_ok(R"(
[bare]
kind = "gauge"
[obs]
kind = "histogram"
observer = {}
[off]
kind = "histogram"
observer = { enabled = false }
[tw_int]
kind = "histogram"
observer = { time_window = 10 }
[tw_float]
kind = "histogram"
observer = { time_window = 10.0 }
[tw_quarter]
kind = "histogram"
observer = { time_window = 0.25 }
[opts]
kind = "counter"
json = {}
)");
  const Metric *bare = s.find("bare");
  ASSERT_NE(bare, nullptr);
  EXPECT_FALSE(bare->unit);
  EXPECT_TRUE(bare->labels.empty());
  EXPECT_EQ(bare->description, "");
  EXPECT_FALSE(bare->observer);
  EXPECT_FALSE(bare->json);
  EXPECT_TRUE(s.find("obs")->observer->enabled);
  EXPECT_FALSE(s.find("obs")->observer->max_size);
  EXPECT_FALSE(s.find("off")->observer->enabled);
  EXPECT_EQ(s.find("tw_int")->observer->time_window, std::chrono::seconds(10));
  EXPECT_EQ(s.find("tw_float")->observer->time_window, std::chrono::seconds(10));
  EXPECT_EQ(s.find("tw_quarter")->observer->time_window, std::chrono::milliseconds(250));
  auto options = options_from_schema(s);
  ASSERT_EQ(options.size(), 1u);
  const Json &j = options["opts"];
  EXPECT_FALSE(j.ignored || j.incremental || j.duration || j.output_name || j.rate);
}

TEST(Schema, PerformanceCounterCases) {
  Schema s = parse_ok(R"(
[c]
kind = "counter"
performance_counters.a = { map = "none", scale = "us_to_ms" }
performance_counters.d = { instance = "i" }
[h]
kind = "histogram"
performance_counters.a = { map = "none", scale = "us_to_ms" }
performance_counters.avg = { map = "average", scale = "percent_to_fraction", precision = 2, base = "b" }
performance_counters.el = { map = "elapsed_time", timer = "t", frequency = "f", base = "dropped" }
performance_counters.mn = { map = "minimum", scale = "bytes_to_bits" }
performance_counters.mo = { map = "monotonic", scale = "ns_to_ticks" }
)");
  auto find_pc = [&](const char *metric, const char *name) {
    for (const auto &pc : s.find(metric)->performance_counters) {
      if (pc.name == name) return pc.transform;
    }
    ADD_FAILURE() << metric << "." << name;
    return PerformanceCounterTransform{};
  };
  EXPECT_EQ(find_pc("c", "a"), PerformanceCounterTransform(IntegerScale{1, 1000}));
  EXPECT_EQ(find_pc("c", "d"), PerformanceCounterTransform(Direct{}));
  EXPECT_EQ(find_pc("h", "a"), PerformanceCounterTransform(FloatScale{0.001}));
  EXPECT_EQ(find_pc("h", "avg"), PerformanceCounterTransform(Average{"b", 1.0, 100}));
  EXPECT_EQ(find_pc("h", "el"), PerformanceCounterTransform(ElapsedTime{"t", "f"}));
  EXPECT_EQ(find_pc("h", "mn"), PerformanceCounterTransform(Minimum{8.0}));
  EXPECT_EQ(find_pc("h", "mo"), PerformanceCounterTransform(Monotonic{}));
}

TEST(Schema, ArrayFormTakesValuesInKeyOrder) {
  Schema s = parse_ok(R"(m = ["histogram", "milliseconds", ["connection"], "text"])");
  const Metric *m = s.find("m");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->kind, MetricKind::Histogram);
  EXPECT_EQ(m->unit, Unit::Milliseconds);
  EXPECT_EQ(m->labels, std::vector<std::string>{"connection"});
  EXPECT_EQ(m->description, "text");
  EXPECT_FALSE(m->observer);
}

struct ErrorCase {
  const char *text;
  const char *message;
};

TEST(Schema, ErrorTable) {
  const ErrorCase cases[] = {
      {"[m]\nkind = \"counter\"\nunits = \"count\"\n",
       "unknown field `units`, expected one of `kind`, `unit`, `labels`, `description`, `observer`, `json`, "
       "`performance_counters`"},
      {"[m]\nkind = \"counter\"\nobserver = { size = 1 }\n",
       "unknown field `size`, expected one of `enabled`, `max_size`, `time_window`"},
      {"[m]\nkind = \"counter\"\njson.rated = \"x\"\n",
       "unknown field `rated`, expected one of `ignored`, `output_name`, `incremental`, `duration`, `rate`"},
      {"[m]\nkind = \"counter\"\nperformance_counters.p = { scales = \"none\" }\n",
       "unknown field `scales`, expected one of `instance`, `map`, `scale`, `timer`, `frequency`, `base`, "
       "`precision`"},
      {"[m]\nkind = \"counter\"\nunit = \"Count\"\n",
       "unknown variant `Count`, expected one of `count`, `percent`, `seconds`, `milliseconds`, `microseconds`, "
       "`nanoseconds`, `tebibytes`, `gibibytes`, `mebibytes`, `kibibytes`, `bytes`, `terabits_per_second`, "
       "`gigabits_per_second`, `megabits_per_second`, `kilobits_per_second`, `bits_per_second`, "
       "`count_per_second`"},
      {"[m]\nkind = \"timer\"\n", "unknown variant `timer`, expected one of `counter`, `gauge`, `histogram`"},
      {"[m]\nkind = \"counter\"\nperformance_counters.p = { map = \"max\" }\n",
       "unknown variant `max`, expected one of `none`, `monotonic`, `elapsed_time`, `average`, `minimum`"},
      {"[m]\nunit = \"count\"\n", "missing field `kind`"},
      {"m = 5\n", "invalid type: integer `5`, expected struct Metric"},
      {"[m]\nkind = 1\n", "invalid type: integer `1`, expected enum MetricKind"},
      {"[m]\nkind = \"counter\"\nunit = true\n", "invalid type: boolean `true`, expected enum Unit"},
      {"[m]\nkind = \"counter\"\nobserver = 3\n", "invalid type: integer `3`, expected struct Observer"},
      {"[m]\nkind = \"counter\"\njson = \"x\"\n", "invalid type: string \"x\", expected struct Json"},
      {"[m]\nkind = \"counter\"\nperformance_counters.p = 1\n",
       "invalid type: integer `1`, expected struct PerformanceCounter"},
      {"[m]\nkind = \"counter\"\nperformance_counters.p = { map = 2 }\n",
       "invalid type: integer `2`, expected enum PerformanceCounterTransform"},
      {"[m]\nkind = \"counter\"\nperformance_counters.p = { scale = [] }\n",
       "invalid type: sequence, expected enum Scale"},
      {"[m]\nkind = \"counter\"\ndescription = 5\n", "invalid type: integer `5`, expected a string"},
      {"[m]\nkind = \"counter\"\nobserver = { enabled = \"yes\" }\n",
       "invalid type: string \"yes\", expected a boolean"},
      {"m = []\n", "invalid length 0, expected struct Metric with 7 elements"},
      {"[m]\nkind = \"histogram\"\nobserver = { max_size = -1 }\n", "invalid value: integer `-1`, expected usize"},
      {"[m]\nkind = \"counter\"\nperformance_counters.p = { precision = 4294967296 }\n",
       "invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto &c : cases) {
    std::string msg = parse_err(c.text);
    EXPECT_NE(msg.find(c.message), std::string::npos) << "text: " << c.text << "\nmessage: " << msg;
    EXPECT_NE(msg.find("line"), std::string::npos) << msg;
  }
}

TEST(Schema, RefusesWhatTheFormatCannotCarry) {
  for (const char *text : {
           "[m]\nkind = \"histogram\"\nobserver = { max_size = 0 }\n",
           "[m]\nkind = \"histogram\"\nobserver = { time_window = -1.0 }\n",
           "[m]\nkind = \"histogram\"\nobserver = { time_window = inf }\n",
           "[m]\nkind = \"counter\"\nperformance_counters.p = { map = \"average\", precision = 20 }\n",
           "[m]\nkind = \"counter\"\n[m]\nkind = \"gauge\"\n",
           "[m\nkind = \"counter\"\n",
       }) {
    parse_err(text);
  }
}

}  // namespace
}  // namespace zul::metrics::schema
