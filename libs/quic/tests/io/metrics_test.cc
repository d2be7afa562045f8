// The metric registry and its recorders.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "quic/metrics.h"

namespace {

using namespace quic::event::metrics;

// Checks that the metric table is consistent with itself and that recorders can be built only from
// entries of the matching kind. The registry's position, id and kind_of() index are one number, so
// the tests move freely between them. The first test fixes that numbering, which the recorder test
// relies on when it picks entries by index. Text validation is tested separately, on literals.
TEST(MetricRegistry, IdentifiersNamesUnitsAndKinds) {
  auto r = registry();
  ASSERT_EQ(r.size(), METRIC_COUNT);
  std::set<std::string> names;
  for (size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i].id, i);
    EXPECT_TRUE(names.insert(r[i].name.display()).second) << r[i].name.display();
    // Reads one element past the view, so the terminator must be stored but not counted in the
    // view's length.
    EXPECT_EQ(r[i].name.c_str()[r[i].name.view().size()], '\0');
    // With no gauge in the table, the recorder test can expect gauge creation to throw for every
    // entry.
    EXPECT_NE(kind_of(i), Kind::Gauge);
  }
  struct Case {
    size_t id;
    const char *name;
    Kind kind;
    Units units;
  } cases[] = {
      {0, "application_protocol_information", Kind::Counter, Units::None},
      {7, "packet_sent.kind", Kind::NominalCounter, Units::None},
      {9, "packet_sent.bytes", Kind::Measure, Units::Bytes},
      {29, "packet_lost.is_mtu_probe", Kind::BoolCounter, Units::None},
      {37, "recovery_metrics.congestion_window", Kind::Measure, Units::Duration},
      {49, "ack_delay.delay", Kind::Timer, Units::Duration},
      {124, "slow_start_exited.latency", Kind::NominalTimer, Units::Duration},
      {130, "pacing_rate_updated.pacing_gain", Kind::Measure, Units::Float},
      {150, "endpoint_datagram_sent.bytes.total", Kind::Measure, Units::Bytes},
      {192, "platform_event_loop_started", Kind::Counter, Units::None},
  };
  for (auto &c : cases) {
    EXPECT_EQ(r[c.id].name.display(), c.name) << c.id;
    EXPECT_EQ(kind_of(c.id), c.kind) << c.id;
    EXPECT_EQ(r[c.id].units, c.units) << c.id;
  }
  EXPECT_EQ(r[9].debug(), "Info { id: 9, name: \"packet_sent.bytes\", units: bytes }");
  EXPECT_STREQ(as_str(Units::None), "");
  EXPECT_STREQ(as_str(Units::Percent), "percent");
}

TEST(MetricRegistry, StaticTextChecks) {
  using namespace std::string_view_literals;
  // The sv literal keeps its explicit nul, so the input is five characters and the displayed name
  // four.
  EXPECT_EQ(info::Str::create("name\0"sv).display(), "name");
  struct Case {
    std::string_view text;
    const char *error;
  } cases[] = {
      {""sv, "provided string is empty"},
      {"name"sv, "string does not end in nul byte"},
      {"na\0me\0"sv, "string contains nul byte"},
  };
  for (auto &c : cases) {
    try {
      info::Str::create(c.text);
      // Reached only when create() accepts bad text; it records a failure without throwing, so the
      // remaining cases still run.
      ADD_FAILURE() << c.error;
    } catch (const wuk::Panic &p) {
      EXPECT_NE(std::string(p.what()).find(c.error), std::string::npos) << p.what();
    }
  }
}

// Each recorder takes only metrics of its own kind.
TEST(MetricRecorders, KindMustMatch) {
  auto r = registry();
  size_t made = 0;
  for (const Info &i : r) {
    Kind k = kind_of(i.id);
    auto try_make = [&](Kind want, auto make) {
      if (k == want) {
        auto rec = make();
        (void)rec;
        ++made;
      } else {
        // Creation is passed as a callable so that it runs inside the macro, where the panic can
        // be caught.
        EXPECT_THROW(make(), wuk::Panic) << i.debug();
      }
    };
    try_make(Kind::Counter, [&] { return counter::Recorder::create(i); });
    try_make(Kind::NominalCounter, [&] { return counter::nominal::Recorder::create(i); });
    try_make(Kind::BoolCounter, [&] { return counter::boolean::Recorder::create(i); });
    try_make(Kind::Measure, [&] { return measure::Recorder::create(i); });
    try_make(Kind::Timer, [&] { return timer::Recorder::create(i); });
    try_make(Kind::NominalTimer, [&] { return timer::nominal::Recorder::create(i); });
    EXPECT_THROW(gauge::Recorder::create(i), wuk::Panic);
  }
  // An entry whose kind matched none of the six factories would leave this count short.
  EXPECT_EQ(made, METRIC_COUNT);
  try {
    gauge::Recorder::create(r[0]);
  } catch (const wuk::Panic &p) {
    EXPECT_NE(std::string(p.what()).find("invalid info: Info { id: 0,"), std::string::npos);
  }
  // Indexes 0, 124 and 29 have the kinds listed in the first test's table; a mismatch would panic
  // and fail the test.
  counter::Recorder::create(r[0]).record(1);
  timer::nominal::Recorder::create(r[124]).record("Rtt", quic::Duration::from_millis(3));
  counter::boolean::Recorder::create(r[29]).record(true);
  dynamic::Gauge{}.record(r[0], 5);
}

}  // namespace
