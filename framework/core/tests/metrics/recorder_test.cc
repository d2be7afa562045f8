/*
 * Checks how recorded metrics become report text, in the recorder's own JSON format and in EMF.
 * The first tests compare the formatting functions with exact strings. The later ones register
 * handles, record values, write a report to an in-memory sink and parse the lines. Most of them
 * pass in a wall clock for timestamps and a monotonic clock for rates, which the test moves by
 * hand between reports. A report can also change state, as it drains histograms and incremental
 * counters, so the order of updates and reports matters throughout.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "metrics/recorder.h"

namespace zul::metrics {
namespace {

using nlohmann::json;

// Keeps the pieces of each write call as separate entries, which lets tests count the lines of a
// report.
class MemorySink : public ByteSink {
 public:
  bool write(std::string_view piece, std::string &) override {
    lines.emplace_back(piece);
    return true;
  }
  // Empties the sink as well, so the next take sees only what was written after this one.
  std::vector<std::string> take() { return std::exchange(lines, {}); }
  std::vector<std::string> lines;
};

// The quarter second shows the precision of each format: microseconds in the own-JSON line,
// milliseconds in EMF.
constexpr std::int64_t kReportMicros = 1772360100250000;  // 2026-03-01 10:15:00.25 UTC

schema::Schema schema_of(std::string_view text) { return schema::parse_toml(text).value(); }

// The two times are independent: wall stamps the reports, mono measures the interval for rates.
struct Clocks {
  std::int64_t wall = kReportMicros;
  MonoInstant mono = MonoInstant{} + std::chrono::hours(1);
};

// Builds a recorder that reads the caller's clocks. They are captured by reference, so they must
// outlive the recorder, and changes to them take effect at the next report. A null schema means no
// options for individual metrics.
std::shared_ptr<JsonMetricsRecorder> make(OutputFormat format, const schema::Schema *schema, Clocks &clocks,
                                          std::vector<Label> defaults = {}) {
  JsonMetricsRecorder::Builder b(format, schema);
  for (auto &l : defaults) b.default_label(l.key, l.value);
  b.clocks([&clocks] { return clocks.wall; }, [&clocks] { return clocks.mono; });
  return b.build();
}

// The own-JSON line's array, parsed.
json report_array(const std::string &line) {
  // Index 10 is the space between date and time. Starting at 11 skips it and finds the one before
  // the array.
  auto space = line.find(' ', 11);  // after "YYYY-MM-DD HH:MM:SS,ffffff"
  EXPECT_EQ(line.back(), '\n');
  return json::parse(line.substr(space + 1));
}

TEST(ReportFormats, OwnJsonWorkedExampleByteForByte) {
  const std::int64_t updated = 1772360099000000;  // 10:14:59
  std::vector<ZulJsonMetric> records;
  records.push_back({"read_bytes", updated, OmbrelayUnit::Bytes, 1228800.0, {{"channel", "display"}}});
  records.push_back({"read_bytes_rate", updated, OmbrelayUnit::BytesPerSecond, 20480.0, {{"channel", "display"}}});
  // The line starts with the time of the report, while each record carries the time of its last
  // update, here one second earlier.
  std::string line = format_reporting_timestamp(kReportMicros) + " " + serialize(records);
  EXPECT_EQ(line,
            R"(2026-03-01 10:15:00,250000 [{"MetricName":"read_bytes","Timestamp":"2026-03-01T10:14:59Z","Unit":"Bytes","Value":1228800.0,"Dimensions":[{"Name":"channel","Value":"display"}]},{"MetricName":"read_bytes_rate","Timestamp":"2026-03-01T10:14:59Z","Unit":"Bytes/Second","Value":20480.0,"Dimensions":[{"Name":"channel","Value":"display"}]}])");
}

TEST(ReportFormats, EmfWorkedExampleAndHistogram) {
  // EMF lists only label names under Dimensions; their values, like the metric's own, are members
  // at the top level.
  auto counter = make_emf_metric(Key("read_bytes", {{"channel", "display"}}), OmbrelayUnit::Bytes, 1228800.0, {},
                                 1772360100250);
  EXPECT_EQ(serialize(counter),
            R"({"_quz":{"Timestamp":1772360100250,"OmbrelayMetrics":[{"Namespace":"QUZ/QZP","Dimensions":[["channel"]],"Metrics":[{"Name":"read_bytes","Unit":"Bytes"}]}]},"channel":"display","read_bytes":1228800.0})");

  // The statistics are in the order count, sum, minimum, maximum. Each becomes a metric of its own
  // with a suffix, followed by one per percentile.
  auto hist = make_emf_metric(Key("latency"), OmbrelayUnit::Milliseconds, StatisticValues{4, 100, 10, 40},
                              {{50.0, 25.0}, {90.0, 37.0}, {99.0, 39.7}}, 1772360100250);
  json j = json::parse(serialize(hist));
  // Without labels there is still one dimension set, which is empty.
  EXPECT_EQ(j["_quz"]["OmbrelayMetrics"][0]["Dimensions"], json::parse("[[]]"));
  std::vector<std::pair<std::string, std::string>> defs;
  for (const auto &d : j["_quz"]["OmbrelayMetrics"][0]["Metrics"]) defs.emplace_back(d["Name"], d["Unit"]);
  // The count has the unit Count whatever the histogram measures; the other values take the
  // histogram's unit.
  EXPECT_EQ(defs, (std::vector<std::pair<std::string, std::string>>{{"latency_count", "Count"},
                                                                    {"latency_sum", "Milliseconds"},
                                                                    {"latency_min", "Milliseconds"},
                                                                    {"latency_max", "Milliseconds"},
                                                                    {"latency_p50", "Milliseconds"},
                                                                    {"latency_p90", "Milliseconds"},
                                                                    {"latency_p99", "Milliseconds"}}));
  EXPECT_EQ(j["latency_count"], 4.0);
  EXPECT_EQ(j["latency_sum"], 100.0);
  EXPECT_EQ(j["latency_min"], 10.0);
  EXPECT_EQ(j["latency_max"], 40.0);
  EXPECT_EQ(j["latency_p99"], 39.7);
  // One metadata object, four statistics and three percentiles make 8 members, so nothing extra
  // was written.
  EXPECT_EQ(j.size(), 8u);
}

TEST(ReportFormats, TextRules) {
  EXPECT_EQ(json_string("a\"b\\c\td/é\x01"), "\"a\\\"b\\\\c\\td/é\\u0001\"");
  // Whole numbers keep a ".0". JSON has no NaN or infinity, so those become null.
  EXPECT_EQ(json_double(5.0), "5.0");
  EXPECT_EQ(json_double(0.0), "0.0");
  EXPECT_EQ(json_double(0.1), "0.1");
  EXPECT_EQ(json_double(std::nan("")), "null");
  EXPECT_EQ(json_double(INFINITY), "null");
  EXPECT_EQ(format_reporting_timestamp(0), "1970-01-01 00:00:00,000000");
  // The fraction is cut off, not rounded: .999999 stays in second 59.
  EXPECT_EQ(format_record_timestamp(1772360099999999), "2026-03-01T10:14:59Z");

  // No unit: no "Unit" member in own JSON, "None" in EMF; no labels: no
  // "Dimensions" in own JSON.
  ZulJsonMetric m{"n", 0, OmbrelayUnit::None, 1.5, {}};
  EXPECT_EQ(serialize(m), R"({"MetricName":"n","Timestamp":"1970-01-01T00:00:00Z","Value":1.5})");
  auto emf = make_emf_metric(Key("n"), OmbrelayUnit::None, 1.5, {}, 0);
  EXPECT_NE(serialize(emf).find(R"({"Name":"n","Unit":"None"})"), std::string::npos);

  // Duplicate keys in EMF: the repeated label appears once with the later
  // value, the name list keeps both; a label named like the metric is written
  // beside it.
  auto dup = make_emf_metric(Key("x", {{"k", "1"}, {"k", "2"}, {"x", "label"}, {"_quz", "q"}}), OmbrelayUnit::Count,
                             3.0, {}, 7);
  // Compared as text because a parser would merge the repeated members. The label named _quz
  // stands beside the metadata object in the same way.
  EXPECT_EQ(serialize(dup),
            R"({"_quz":{"Timestamp":7,"OmbrelayMetrics":[{"Namespace":"QUZ/QZP","Dimensions":[["k","k","x","_quz"]],"Metrics":[{"Name":"x","Unit":"Count"}]}]},"k":"2","x":"label","_quz":"q","x":3.0})");
}

TEST(JsonMetricsRecorder, EmptyReports) {
  Clocks clocks;
  MemorySink sink;
  make(OutputFormat::ZulJson, nullptr, clocks)->write_report(sink);
  // With no metrics the own-JSON format still writes a line with an empty array, whereas EMF
  // writes nothing.
  EXPECT_EQ(sink.take(), std::vector<std::string>{"2026-03-01 10:15:00,250000 []\n"});
  make(OutputFormat::EMF, nullptr, clocks)->write_report(sink);
  EXPECT_TRUE(sink.take().empty());
}

// Rates divide the change since the previous report by the monotonic time between them. The plain
// counter reports its running total, the incremental one only what was added since the last
// report.
TEST(JsonMetricsRecorder, RatesFromTheInjectedClock) {
  auto s = schema_of(R"(
[read_bytes]
kind = "counter"
json.rate = "read_bytes_rate"
[inc]
kind = "counter"
json = { incremental = true, rate = "inc_rate" }
)");
  Clocks clocks;
  auto rec = make(OutputFormat::ZulJson, &s, clocks);
  rec->describe_counter("read_bytes", Unit::Bytes, "");
  rec->describe_counter("inc", Unit::Count, "");
  Counter rb = rec->register_counter(Key("read_bytes", {{"channel", "display"}}), {});
  Counter inc = rec->register_counter(Key("inc"), {});
  MemorySink sink;
  // Finds the first record with a name. When there is none it returns a null value, so comparisons
  // with a number fail.
  auto value_of = [](const json &arr, const std::string &name) {
    for (const auto &r : arr) {
      if (r["MetricName"] == name) return r;
    }
    return json();
  };

  rb.increment(100);
  inc.increment(5);
  // Moved before the report so that 100 bytes over 10 s give a rate of 10, and 5 over 10 s give
  // 0.5.
  clocks.mono += std::chrono::seconds(10);
  rec->write_report(sink);
  json a = report_array(sink.take().at(0));
  EXPECT_EQ(value_of(a, "read_bytes")["Value"], 100.0);
  EXPECT_EQ(value_of(a, "read_bytes_rate")["Value"], 10.0);
  EXPECT_EQ(value_of(a, "read_bytes_rate")["Unit"], "Bytes/Second");
  EXPECT_EQ(value_of(a, "read_bytes_rate")["Dimensions"][0]["Value"], "display");
  EXPECT_EQ(value_of(a, "inc")["Value"], 5.0);
  EXPECT_EQ(value_of(a, "inc_rate")["Value"], 0.5);
  EXPECT_EQ(value_of(a, "inc_rate")["Unit"], "Count/Second");

  rb.increment(60);
  inc.increment(5);
  clocks.mono += std::chrono::seconds(60);
  rec->write_report(sink);
  a = report_array(sink.take().at(0));
  // The total is 100 + 60, but the rate uses only the new 60 over 60 s.
  EXPECT_EQ(value_of(a, "read_bytes")["Value"], 160.0);
  EXPECT_EQ(value_of(a, "read_bytes_rate")["Value"], 1.0);
  // The earlier 5 was already reported, so this is the second 5 and not 10.
  EXPECT_EQ(value_of(a, "inc")["Value"], 5.0);
  EXPECT_DOUBLE_EQ(value_of(a, "inc_rate")["Value"].get<double>(), 5.0 / 60.0);

  // No time has passed: the rate is not a number and is written as null.
  rec->write_report(sink);
  a = report_array(sink.take().at(0));
  EXPECT_TRUE(value_of(a, "read_bytes_rate")["Value"].is_null());
}

// Runs the naming and labelling options through both formats, as the rules for keys are the same
// in each.
TEST(JsonMetricsRecorder, OptionsNamesAndLabels) {
  auto s = schema_of(R"(
[a]
kind = "counter"
json = { output_name = "b", rate = "a_rate" }
[hidden]
kind = "gauge"
json.ignored = true
)");
  Clocks clocks;
  for (OutputFormat f : {OutputFormat::ZulJson, OutputFormat::EMF}) {
    JsonMetricsRecorder::Builder b(f, &s);
    // "process" is given twice: the later default replaces the first.
    b.default_label("process", "viewer").default_label("host", "h1").default_label("process", "later");
    b.clocks([&clocks] { return clocks.wall; }, [&clocks] { return clocks.mono; });
    auto rec = b.build();
    EXPECT_TRUE(rec->register_gauge(Key("hidden"), {}).is_noop());
    Counter a = rec->register_counter(Key("a", {{"process", "x"}}), {});
    a.increment(1);
    Key out = rec->output_key(MetricKind::Counter, Key("a", {{"process", "x"}}));
    // A metric's own label beats a default with the same name, so process stays "x" and only host
    // is added. The name comes from output_name.
    EXPECT_EQ(out, Key("b", {{"process", "x"}, {"host", "h1"}}));
    EXPECT_EQ(rec->output_key(MetricKind::Gauge, Key("g")), Key("g", {{"host", "h1"}, {"process", "later"}}));
    // The recorder and sink are new in each round, so the text below holds one format only.
    MemorySink sink;
    clocks.mono += std::chrono::seconds(1);
    rec->write_report(sink);
    std::string all;
    // EMF spreads metrics over several lines, so they are joined before searching.
    for (auto &l : sink.lines) all += l;
    EXPECT_EQ(all.find("hidden"), std::string::npos);
    EXPECT_NE(all.find("\"b\""), std::string::npos) << all;
    EXPECT_NE(all.find("\"a_rate\""), std::string::npos) << all;
    // The quotes keep this from matching "a_rate", which is written under the name given in the
    // schema.
    EXPECT_EQ(all.find("\"a\""), std::string::npos) << all;
  }
}

TEST(JsonMetricsRecorder, HistogramEntriesAndPercentiles) {
  Clocks clocks;
  auto rec = make(OutputFormat::ZulJson, nullptr, clocks);
  // The description supplies the unit; registering the handle does not.
  rec->describe_histogram("latency", Unit::Milliseconds, "");
  Histogram h = rec->register_histogram(Key("latency"), {});
  MemorySink sink;
  rec->write_report(sink);
  EXPECT_EQ(report_array(sink.take().at(0)).size(), 0u);  // no samples, no entry
  for (double v : {10.0, 20.0, 30.0, 40.0}) h.record(v);
  rec->write_report(sink);
  json a = report_array(sink.take().at(0));
  // One entry with the statistics and one for each of the three percentiles.
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0]["MetricName"], "latency");
  EXPECT_EQ(a[0]["Unit"], "Milliseconds");
  EXPECT_EQ(a[0]["StatisticValues"], json::parse(R"({"SampleCount":4,"Sum":100.0,"Minimum":10.0,"Maximum":40.0})"));
  EXPECT_EQ(a[1]["MetricName"], "latency_p50");
  EXPECT_EQ(a[2]["MetricName"], "latency_p90");
  EXPECT_EQ(a[3]["MetricName"], "latency_p99");
  // Rank 1.5 is cut to 1, the second sample, without the interpolation that Snapshot::quantile
  // does.
  EXPECT_NEAR(a[1]["Value"].get<double>(), 20.0, 20.0 * 1e-4);  // rank 1.5 of 4 -> the second sample
  // The summary answers with the sample at rank floor(q * (n - 1)).
  EXPECT_NEAR(a[3]["Value"].get<double>(), 30.0, 30.0 * 1e-4);

  // Every sample infinite: statistics but no percentiles.
  h.record(INFINITY);
  rec->write_report(sink);
  a = report_array(sink.take().at(0));
  ASSERT_EQ(a.size(), 1u);
  // The count is 1 and not 5 because the report before this one took the first four samples with
  // it.
  EXPECT_EQ(a[0]["StatisticValues"]["SampleCount"], 1);
}

TEST(JsonMetricsRecorder, EmfHistogramAndCounterLines) {
  Clocks clocks;
  auto rec = make(OutputFormat::EMF, nullptr, clocks);
  rec->describe_histogram("latency", Unit::Milliseconds, "");
  Histogram h = rec->register_histogram(Key("latency", {{"connection", "1"}}), {});
  Counter c = rec->register_counter(Key("frames", {{"channel", "display"}}), {});
  for (double v : {10.0, 20.0, 30.0, 40.0}) h.record(v);
  c.increment(3);
  MemorySink sink;
  rec->write_report(sink);
  auto lines = sink.take();
  // Each metric gets its own line in EMF. The loop tells them apart by their members and does not
  // rely on their order.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto &line : lines) {
    ASSERT_EQ(line.back(), '\n');
    json j = json::parse(line);
    // The wall clock counts microseconds; EMF carries milliseconds, so the last three digits are
    // dropped.
    EXPECT_EQ(j["_quz"]["Timestamp"], 1772360100250);
    if (j.contains("frames")) {
      EXPECT_EQ(j["channel"], "display");
      EXPECT_EQ(j["frames"], 3.0);
    } else {
      EXPECT_EQ(j["connection"], "1");
      EXPECT_EQ(j["latency_count"], 4.0);
      EXPECT_NEAR(j["latency_p90"].get<double>(), 30.0, 30.0 * 1e-4);
    }
  }
}

// A duration histogram treats its samples as a start and a stop in seconds and reports the time
// between them as a single value.
TEST(JsonMetricsRecorder, DurationHistograms) {
  auto s = schema_of(R"(
[d]
kind = "histogram"
json.duration = true
[bad]
kind = "histogram"
json.duration = true
)");
  Clocks clocks;
  auto rec = make(OutputFormat::ZulJson, &s, clocks);
  rec->describe_histogram("d", Unit::Milliseconds, "");
  // Bytes is not a unit of time, so the duration of this metric is reported in seconds instead.
  rec->describe_histogram("bad", Unit::Bytes, "");
  Histogram d = rec->register_histogram(Key("d"), {});
  Histogram bad = rec->register_histogram(Key("bad"), {});
  d.record(100.0);
  d.record(100.25);
  bad.record(1.0);
  bad.record(3.0);
  MemorySink sink;
  // The second pass shows that a duration survives a report: the same value is written again,
  // unlike ordinary histogram samples, which are drained.
  for (int i = 0; i < 2; ++i) {
    rec->write_report(sink);
    json a = report_array(sink.take().at(0));
    ASSERT_EQ(a.size(), 2u);
    for (const auto &r : a) {
      if (r["MetricName"] == "d") {
        // 100.25 - 100.0 is 0.25 s, converted to the described unit as 250 ms.
        EXPECT_EQ(r["Value"], 250.0);
        EXPECT_EQ(r["Unit"], "Milliseconds");
      } else {
        EXPECT_EQ(r["Value"], 2.0);
        EXPECT_EQ(r["Unit"], "Seconds");
      }
    }
  }
  // Another start and stop, then a start alone: the last start is kept and
  // the time since it is reported.
  d.record(200.0);
  d.record(200.5);
  rec->write_report(sink);
  for (const auto &r : report_array(sink.take().at(0))) {
    if (r["MetricName"] == "d") {
      // The new pair replaces the old one: 200.5 - 200.0 gives 500 ms.
      EXPECT_EQ(r["Value"], 500.0);
    }
  }
  // start() uses the real time and not the injected clock, so the report time is set relative to
  // the real one. The result should be near 2000 ms, and the bounds leave room for slow runs and
  // clock steps.
  clocks.wall = now_utc_micros() + 2000000;  // two seconds after the start below
  d.start();
  rec->write_report(sink);
  for (const auto &r : report_array(sink.take().at(0))) {
    if (r["MetricName"] == "d") {
      EXPECT_GT(r["Value"].get<double>(), 1000.0);
      EXPECT_LE(r["Value"].get<double>(), 2100.0);  // update times come from the coarse clock
    }
  }
}

// A metric outlives its handles until the next report, so updates made just before the last handle
// goes are not lost.
TEST(JsonMetricsRecorder, ForgetsMetricsAfterTheirLastHandle) {
  Clocks clocks;
  auto rec = make(OutputFormat::ZulJson, nullptr, clocks);
  MemorySink sink;
  {
    Counter c = rec->register_counter(Key("gone"), {});
    c.increment(2);
    // Registering the same key again gives a second handle to the same value, so the report shows
    // 2 + 1 = 3.
    Counter again = rec->register_counter(Key("gone"), {});
    again.increment(1);
  }
  rec->write_report(sink);
  json a = report_array(sink.take().at(0));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["Value"], 3.0);
  rec->write_report(sink);
  // The report above was the last to include the metric.
  EXPECT_EQ(report_array(sink.take().at(0)).size(), 0u);
  Counter fresh = rec->register_counter(Key("gone"), {});
  rec->write_report(sink);
  a = report_array(sink.take().at(0));
  ASSERT_EQ(a.size(), 1u);
  // The new registration starts from 0, not from the old 3. An untouched counter is still
  // reported, unlike a histogram without samples.
  EXPECT_EQ(a[0]["Value"], 0.0);
}

TEST(JsonMetricsRecorder, CountersKeepTheLargerAbsoluteValue) {
  Clocks clocks;
  for (OutputFormat f : {OutputFormat::ZulJson, OutputFormat::EMF}) {
    auto rec = make(f, nullptr, clocks);
    Counter c = rec->register_counter(Key("c"), {});
    c.increment(8);
    // 5 is below the current 8, so it changes nothing in either format.
    c.absolute(5);
    MemorySink sink;
    rec->write_report(sink);
    EXPECT_NE(sink.lines.at(0).find("8.0"), std::string::npos) << sink.lines[0];
  }
}

TEST(TransformLayer, RewritesOrDropsKeysAndDescriptions) {
  Clocks clocks;
  auto rec = make(OutputFormat::ZulJson, nullptr, clocks);
  TransformLayer layer;
  // The replacement key is built from the name alone, so the label x is lost on the way; the check
  // for missing Dimensions below relies on that.
  layer.add("renamed", [](const Key &k) { return std::optional<Key>(Key("new_" + k.name())); });
  // An empty result drops the metric, and its registration returns a no-op handle.
  layer.add("dropped", [](const Key &) { return std::optional<Key>(); });
  auto top = layer.layer(rec);
  // Descriptions go through the same rewriting, which is how the unit ends up on new_renamed.
  top->describe_gauge("renamed", Unit::Bytes, "");
  top->describe_gauge("dropped", Unit::Bytes, "");
  EXPECT_TRUE(top->register_gauge(Key("dropped"), {}).is_noop());
  Gauge g = top->register_gauge(Key("renamed", {{"x", "y"}}), {});
  Gauge plain = top->register_gauge(Key("plain"), {});
  g.set(2);
  plain.set(3);
  MemorySink sink;
  rec->write_report(sink);
  json a = report_array(sink.take().at(0));
  // The renamed gauge and the plain one, which has no rule and passes unchanged.
  ASSERT_EQ(a.size(), 2u);
  for (const auto &r : a) {
    if (r["MetricName"] == "new_renamed") {
      EXPECT_EQ(r["Unit"], "Bytes");
      EXPECT_FALSE(r.contains("Dimensions"));
    } else {
      EXPECT_EQ(r["MetricName"], "plain");
    }
  }
}

}  // namespace
}  // namespace zul::metrics

namespace zul::metrics {
namespace {

// Updates racing with reports land in exactly one report.
TEST(JsonMetricsRecorder, ConcurrentUpdatesAreReportedExactlyOnce) {
  // Incremental, so that the values of successive snapshots can be added up. Running totals would
  // count the same increments again in each snapshot.
  auto s = schema_of(R"(
[inc]
kind = "counter"
json.incremental = true
)");
  for (OutputFormat f : {OutputFormat::ZulJson, OutputFormat::EMF}) {
    auto rec = JsonMetricsRecorder::Builder(f, &s).build();
    Counter c = rec->register_counter(Key("inc"), {});
    Histogram h = rec->register_histogram(Key("h"), {});
    std::atomic<int> running{4};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // The threads use the handles and the running count by reference; they are joined before
      // these go out of scope.
      threads.emplace_back([&] {
        for (int i = 0; i < 5000; ++i) {
          c.increment(1);
          h.record(1.0);
        }
        // Lowered after the thread's last update, so the collecting loop keeps going while any
        // writer may still be active.
        --running;
      });
    }
    double counted = 0, sampled = 0;
    auto collect = [&] {
      MetricSnapshot snap = rec->take_snapshot();
      // The snapshot fills a different list for each format, so the one that matches is chosen.
      for (const auto &e : f == OutputFormat::EMF ? snap.emf_metrics : snap.zuljson_metrics) {
        // Percentile entries are skipped because they carry no sample count, and std::get throws
        // when the variant holds another type.
        if (e.percentile) continue;
        if (e.key.name() == "inc") counted += std::get<double>(e.values);
        if (e.key.name() == "h") sampled += static_cast<double>(std::get<StatisticValues>(e.values).sample_count);
      }
    };
    while (running.load() > 0) collect();
    for (auto &t : threads) t.join();
    // Picks up what was recorded after the last snapshot of the loop. It has to follow the joins,
    // or late updates could be missed.
    collect();
    // Four threads with 5000 updates each make 20000. Sums of ones this small are exact in a
    // double, so a plain comparison works.
    EXPECT_EQ(counted, 20000.0);
    EXPECT_EQ(sampled, 20000.0);
  }
}

}  // namespace
}  // namespace zul::metrics
