/*
 * Runs the metrics model and the property observer on a loop whose time the tests move by hand, so
 * each expected timestamp and rate can be worked out exactly. The pattern is to feed a value, move
 * the loop, then look at what came out: snapshots surface as points only after a quiet wait, and
 * property changes reach the callback only when posted work runs. The last test uses the real GLib
 * loop on a context of its own.
 */
#include <gtest/gtest.h>

#include "app/observe_property.hpp"
#include "model/metrics.hpp"

namespace zul::viewer {
namespace {

using namespace std::chrono_literals;
using MetricTime = MetricSeries::Time;

TEST(ViewerMetrics, CoalescesSnapshots) {
  ManualMainLoop loop;
  auto m = Metrics::create(loop);
  const auto t0 = loop.now();
  m->update({});
  loop.advance(500ms);
  ASSERT_EQ(m->framerate().points.size(), 1u);
  EXPECT_EQ(m->framerate().points[0].value, 0);
  EXPECT_EQ(m->latency().points[0].value, 0);
  m->update({30, 12, 0, 0});
  loop.advance(300ms);
  // This second update, at 800 ms, restarts the 500 ms wait begun at 500 ms. The flush therefore
  // lands at 800 + 500 = 1300 ms, not at 1000, and only the later value 40 becomes a point.
  m->update({40, 12, 0, 0});
  loop.advance(499ms);
  EXPECT_EQ(m->framerate().points.size(), 1u);
  loop.advance(1ms);
  ASSERT_EQ(m->framerate().points.size(), 2u);
  EXPECT_EQ(m->framerate().points[1].timestamp, t0 + 1300ms);
  EXPECT_EQ(m->framerate().current, 40);
  EXPECT_EQ(m->latency().current, 12);
  EXPECT_EQ(m->bandwidth().current, 0);
}

TEST(ViewerMetrics, BandwidthFromByteGrowth) {
  ManualMainLoop loop;
  auto m = Metrics::create(loop);
  loop.advance(2000ms);
  m->update({0, 0, 250000, 0});
  loop.advance(500ms);
  // 250000 bytes are 2000000 bits over the 2 s from creation to the update. Counting up to the
  // flush at 2.5 s would give 800000 instead.
  EXPECT_DOUBLE_EQ(m->bandwidth().current, 1000000);
  const auto scale = Metrics::scale_for_value(m->bandwidth().current);
  EXPECT_EQ(scale.prefix, "M");
  EXPECT_EQ(m->bandwidth().current / scale.divisor, 1);
  // A total below the previous one is a new baseline, not a wrapped rate.
  loop.advance(1000ms);
  m->update({0, 0, 1000, 0});
  loop.advance(500ms);
  EXPECT_EQ(m->bandwidth().current, 0);
  loop.advance(500ms);
  m->update({0, 0, 2000, 0});
  loop.advance(500ms);
  // The two updates came at 3500 and 4500 ms, so 1000 more bytes are spread over one second.
  EXPECT_DOUBLE_EQ(m->bandwidth().current, 1000 * 8 / 1.0);
}

TEST(ViewerMetrics, WindowTrimInterpolatesAndPeakFalls) {
  MetricSeries s;
  const MetricTime now = MetricTime(1000s);
  s.append(5, now - 61s, now - 120s);
  // The third argument is the start of the window. It lies halfway between the points at -61 s and
  // -59 s, so the older one is replaced by (5 + 10) / 2 = 7.5 at the edge.
  s.append(10, now - 59s, now - 60s);
  ASSERT_EQ(s.points.size(), 2u);
  EXPECT_EQ(s.points[0].timestamp, now - 60s);
  EXPECT_DOUBLE_EQ(s.points[0].value, 7.5);
  EXPECT_EQ(s.peak, 10);
  s.append(1, now + 2s, now - 58s);
  // The 10 has left the window. The new edge lies 1 s into the 61 s slope from 10 down to 1, about
  // 9.85.
  EXPECT_LT(s.peak, 10);
  // Everything older has left: the newest point and its copy at the start.
  s.append(1, now + 200s, now + 200s);
  ASSERT_EQ(s.points.size(), 2u);
  EXPECT_EQ(s.points[0].timestamp, now + 200s);
  EXPECT_EQ(s.peak, 1);
  MetricSeries empty;
  EXPECT_EQ(empty.nearest_point(now), std::nullopt);
  EXPECT_EQ(empty.average(), 0);
  MetricSeries two;
  two.append(1, now, now - 60s);
  two.append(3, now + 2s, now - 60s);
  EXPECT_EQ(two.nearest_point(now + 1s)->value, 1);  // a tie goes to the older point
  EXPECT_EQ(two.average(), 2);
}

TEST(ViewerMetrics, ScaleAndClear) {
  EXPECT_EQ(Metrics::scale_for_value(999).prefix, "");
  EXPECT_EQ(Metrics::scale_for_value(999).divisor, 1);
  EXPECT_EQ(Metrics::scale_for_value(1000).prefix, "k");
  EXPECT_EQ(Metrics::scale_for_value(2.5e9).divisor, 1e9);
  EXPECT_EQ(Metrics::scale_for_value(-5).prefix, "");
  ManualMainLoop loop;
  auto m = Metrics::create(loop);
  m->set_network_status(2);
  m->update({10, 10, 10, 5});
  // The update above still has its flush pending, so clearing has to drop that too, or a point
  // would appear after the advance.
  m->clear();
  loop.advance(1000ms);
  EXPECT_TRUE(m->framerate().points.empty());
  EXPECT_EQ(m->network_status(), 0u);
  EXPECT_EQ(m->connect_to_first_frame(), 0);
  // A window gone with a flush pending: the timer does nothing.
  m->update({1, 1, 1, 1});
  m.reset();
  loop.advance(1000ms);
}

struct ObservedModel {
  Observable<int> value{1};
};

TEST(ViewerObservation, DeliversOnlyDifferentValues) {
  ManualMainLoop loop;
  auto model = std::make_shared<ObservedModel>();
  std::vector<int> seen;
  // The spelled-out return type matters: without it the lambda would return a copy, and the
  // function's reference would dangle.
  auto key = std::function<const Observable<int> &(ObservedModel &)>([](ObservedModel &m) -> const Observable<int> & {
    return m.value;
  });
  auto token = observe_property<ObservedModel, int>(model, key, false, [&](const int &v) { seen.push_back(v); }, loop);
  EXPECT_TRUE(seen.empty());
  model->value.set(2);
  model->value.set(3);  // several changes before the loop runs: one call, latest value
  loop.run_posted();
  EXPECT_EQ(seen, std::vector<int>{3});
  model->value.set(4);
  model->value.set(3);  // changed and changed back
  // The comparison is with the last delivered value, 3, not with the value before each set.
  loop.run_posted();
  EXPECT_EQ(seen, std::vector<int>{3});
  model->value.modify([](int &) {});  // announced but equal
  loop.run_posted();
  model->value.set(5);
  loop.run_posted();
  EXPECT_EQ(seen, (std::vector<int>{3, 5}));
  model->value.set(6);
  // Cancelling also drops the delivery of 6 that is already posted.
  token->cancel();
  loop.run_posted();
  model->value.set(7);
  loop.run_posted();
  EXPECT_EQ(seen, (std::vector<int>{3, 5}));
}

TEST(ViewerObservation, InitialAndReleasedObject) {
  ManualMainLoop loop;
  auto model = std::make_shared<ObservedModel>();
  std::vector<int> seen;
  auto key = std::function<const Observable<int> &(ObservedModel &)>([](ObservedModel &m) -> const Observable<int> & {
    return m.value;
  });
  auto token = observe_property<ObservedModel, int>(model, key, true, [&](const int &v) { seen.push_back(v); }, loop);
  EXPECT_EQ(seen, std::vector<int>{1});
  model->value.set(2);
  // The observer must not keep the object alive: with its last owner gone, the pending 2 is never
  // delivered.
  model.reset();
  loop.run_posted();
  EXPECT_EQ(seen, std::vector<int>{1});
}

TEST(ViewerMainLoop, GlibTimersAndPosts) {
  GMainContext *context = g_main_context_new();
  {
    GlibMainLoop loop(context);
    int posted = 0;
    int fired = 0;
    loop.post([&] { ++posted; });
    auto timer = loop.start_timer(std::chrono::milliseconds(1), [&] { ++fired; });
    auto cancelled = loop.start_timer(std::chrono::milliseconds(1), [&] { fired += 100; });
    // Had this timer still run, fired would have gained 100 and the count below would show it.
    cancelled->invalidate();
    while (fired == 0) g_main_context_iteration(context, TRUE);
    while (g_main_context_iteration(context, FALSE)) {
    }
    EXPECT_EQ(posted, 1);
    EXPECT_EQ(fired, 1);
  }
  g_main_context_unref(context);
}

}  // namespace
}  // namespace zul::viewer
