// The chart's decisions: the value axis's step for a table of peaks (powers
// of ten a hair above and below included), scaling, the axes' labels, the
// legend, the read-out and the label's clamped placement.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dashboard/model/metric_chart.hpp"

namespace zul::viewer {
namespace {

using namespace std::chrono_literals;
using Time = MetricSeries::Time;

const Time kChartT0 = Time(std::chrono::seconds(1'700'000'000));

MetricSeries Series(std::initializer_list<std::pair<int, double>> points) {
  MetricSeries s;
  for (auto [second, value] : points) s.append(value, kChartT0 + std::chrono::seconds(second), kChartT0 - 1h);
  return s;
}

TEST(MetricChart, DisplayStepForATableOfPeaks) {
  struct Case {
    double peak;
    double step;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const Case &c : {Case{37, 13}, Case{12.3, 5}, Case{100, 25}, Case{8, 3}, Case{1.5, 1}, Case{0.5, 1},
                        Case{0, 1}, Case{-3, 1}, Case{nan, 1}, Case{inf, 1}, Case{-inf, 1}, Case{4, 2}, Case{5, 2},
                        Case{2, 1}, Case{1e-320, 1}}) {
    EXPECT_EQ(chart_display_step(c.peak), c.step) << c.peak;
  }
  // Powers of ten and their neighbours: exactly 10^k keeps 10^k, a hair
  // above goes to 2 x 10^k, a hair below stays at 10^k.
  double power = 10;
  for (int k = 1; k <= 15; ++k, power *= 10) {
    EXPECT_EQ(chart_display_step(power), std::ceil(power / 4)) << k;
    EXPECT_EQ(chart_display_step(power * (1 + 1e-12)), std::ceil(2 * power / 4)) << k;
    EXPECT_EQ(chart_display_step(power * (1 - 1e-12)), std::ceil(power / 4)) << k;
  }
  // Near the largest double the step stays finite.
  EXPECT_TRUE(std::isfinite(chart_display_step(std::numeric_limits<double>::max())));
  // The peak always lies inside the axis.
  for (double p : {0.7, 3.3, 9.99, 10.01, 41.0, 199.0, 201.0, 499.0, 501.0, 12345.0, 1e300, 1.7e308}) {
    EXPECT_GE(4 * chart_display_step(p), p) << p;
  }
}

TEST(MetricChart, AxesOfAnEmptySeriesAndAScaledOne) {
  MetricChartModel empty(MetricSeries{}, "fps", false, true);
  auto y = empty.y_axis();
  EXPECT_EQ(y[0].label, "0");
  EXPECT_EQ(y[3].label, "3");
  EXPECT_EQ(y[4].label, "4 fps");
  for (const auto &mark : empty.x_axis(kChartT0)) EXPECT_FALSE(mark.label);
  EXPECT_EQ(empty.x_axis(kChartT0)[4].time, kChartT0);
  EXPECT_FALSE(empty.average_line());
  EXPECT_FALSE(empty.readout(kChartT0));
  auto legend = empty.legend();
  EXPECT_EQ(legend[0].value, "0 fps");
  EXPECT_EQ(legend[1].value, "0.0 fps");
  EXPECT_EQ(legend[2].value, "0 fps");
  MetricChartModel bandwidth(MetricSeries{}, "bps", true, false);
  for (const auto &item : bandwidth.legend()) EXPECT_EQ(item.value, "0.0 bps");

  // 1.5e9 bps: divisor 10^9, unit Gbps, step 1, top label 4 Gbps.
  MetricChartModel giga(Series({{0, 1.5e9}}), "bps", true, false);
  EXPECT_EQ(giga.divisor(), 1e9);
  EXPECT_EQ(giga.display_unit(), "Gbps");
  EXPECT_EQ(giga.step(), 1);
  EXPECT_EQ(giga.y_axis()[4].label, "4 Gbps");
  // 12.3 Mbps: divisor 10^6, step 5, axis to 20.
  MetricChartModel mega(Series({{0, 12.3e6}}), "bps", true, false);
  EXPECT_EQ(mega.display_unit(), "Mbps");
  EXPECT_EQ(mega.y_axis()[4].label, "20 Mbps");
  // 37 fps: ticks 0, 13, 26, 39, 52.
  MetricChartModel fps(Series({{0, 37}}), "fps", false, true);
  std::vector<std::string> labels;
  for (const auto &mark : fps.y_axis()) labels.push_back(mark.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"0", "13", "26", "39", "52 fps"}));
}

TEST(MetricChart, TimeAxisLegendAndReadout) {
  MetricChartModel chart(Series({{0, 59.6}, {30, 20}, {60, 30}}), "fps", false, true);
  std::vector<std::string> labels;
  for (const auto &mark : chart.x_axis(kChartT0 + 999s)) labels.push_back(mark.label.value_or("?"));
  EXPECT_EQ(labels, (std::vector<std::string>{"-60s", "-45s", "-30s", "-15s", "now"}));
  auto legend = chart.legend();
  EXPECT_EQ(legend[0].title, "Current");
  EXPECT_EQ(legend[0].value, "30 fps");
  EXPECT_EQ(legend[1].value, "36.5 fps");  // one fraction digit also on whole-number charts
  EXPECT_EQ(legend[2].value, "59 fps");    // truncated
  ASSERT_TRUE(chart.average_line());
  EXPECT_NEAR(*chart.average_line(), 36.533, 0.001);

  auto readout = chart.readout(kChartT0 + 14s);
  ASSERT_TRUE(readout);
  EXPECT_EQ(readout->text, "59 fps");
  EXPECT_EQ(chart.readout(kChartT0 + 16s)->text, "20 fps");
  EXPECT_EQ(chart.readout(kChartT0 + 15s)->point.timestamp, kChartT0);  // the earlier on a tie
  EXPECT_FALSE(chart.readout(std::nullopt));

  // Positions and times across a plot 300 wide.
  EXPECT_EQ(chart.x_of(kChartT0 + 30s, 300), 150);
  EXPECT_EQ(chart.time_at(150, 300), kChartT0 + 30s);
  EXPECT_EQ(chart.time_at(0, 300), kChartT0);

  // The legend scales each value on its own.
  MetricChartModel bw(Series({{0, 1500}, {1, 999}}), "bps", true, false);
  EXPECT_EQ(bw.legend()[0].value, "999.0 bps");
  EXPECT_EQ(bw.legend()[2].value, "1.5 kbps");
  EXPECT_EQ(bw.readout(kChartT0)->text, "1.5 kbps");

  // One point: every position is that point.
  MetricChartModel one(Series({{5, 7}}), "ms", false, true);
  auto at = one.time_at(123, 300);
  ASSERT_TRUE(at);
  EXPECT_EQ(one.readout(at)->text, "7 ms");
}

TEST(MetricChart, LabelPlacementAndNumbers) {
  EXPECT_EQ(MetricChartModel::clamp_center(50, 40, 10, 310), 50);
  EXPECT_EQ(MetricChartModel::clamp_center(12, 40, 10, 310), 30);    // left edge on the plot's
  EXPECT_EQ(MetricChartModel::clamp_center(305, 40, 10, 310), 290);  // right edge on the plot's
  EXPECT_EQ(MetricChartModel::clamp_center(100, 400, 10, 310), 110); // wider: the right edge wins
  EXPECT_EQ(chart_whole_text(59.6), "59");
  EXPECT_EQ(chart_whole_text(-1.9), "-1");
  EXPECT_EQ(chart_whole_text(std::numeric_limits<double>::quiet_NaN()), "\u2014");
  EXPECT_EQ(chart_whole_text(1e19), "\u2014");
  EXPECT_EQ(chart_whole_text(9223372036854774784.0), "9223372036854774784");
  EXPECT_EQ(chart_fraction_text(59.5), "59.5");
  EXPECT_EQ(chart_fraction_text(std::numeric_limits<double>::infinity()), "\u2014");
}

}  // namespace
}  // namespace zul::viewer
