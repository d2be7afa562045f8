// What one metric chart of the dashboard draws, decided without a toolkit:
// the display scale (divisor and unit prefix from the peak), the value
// axis's step and labels, the time axis's marks and labels, the legend's
// three values, the read-out for a hovered time and where its label may go,
// and the mapping between the plot's x positions and times.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/metrics.hpp"

namespace zul::viewer {

// The step of the value axis for a scaled peak: a quarter of the next
// "nice" bound (1, 2 or 5 times a power of ten, found by comparison),
// rounded up to a whole number; 1 for zero, negative, NaN or infinite
// peaks. The axis runs from 0 to 4 steps.
double chart_display_step(double scaled_peak);

// A finite value inside the 64-bit range, truncated and printed with %lld;
// anything else reads "—".
std::string chart_whole_text(double value);
// One fraction digit with the locale's separators; "—" when not finite.
std::string chart_fraction_text(double value);

struct ChartAxisMark {
  double value = 0;
  std::string label;
};

struct ChartTimeMark {
  MetricSeries::Time time;
  std::optional<std::string> label;  // only when the series has a last point
};

struct ChartLegendItem {
  std::string title;  // "Current", "Average", "Peak"
  std::string value;  // number, a blank, prefix and unit
};

class MetricChartModel {
 public:
  using Time = MetricSeries::Time;

  MetricChartModel(MetricSeries series, std::string unit, bool scalable, bool is_integer);

  const MetricSeries &series() const { return series_; }
  double divisor() const { return divisor_; }
  const std::string &display_unit() const { return display_unit_; }
  double step() const { return step_; }
  double domain_top() const { return 4 * step_; }

  // The five value marks, 0 to 4 steps; the top label carries the unit.
  std::array<ChartAxisMark, 5> y_axis() const;
  // The five time marks, 60, 45, 30, 15 and 0 seconds before the last
  // sample (or `now` when there is none), oldest first.
  std::array<ChartTimeMark, 5> x_axis(Time now) const;
  std::array<ChartLegendItem, 3> legend() const;
  // The plotted value of a sample; the average line's height (none when the
  // average is not above 0).
  double plotted(double value) const { return value / divisor_; }
  std::optional<double> average_line() const;

  // The time span the plot shows: the first to the last sample.
  std::optional<std::pair<Time, Time>> time_domain() const;
  // The time under an x position measured from the plot's left edge; none
  // without samples. With a single sample every position is that sample.
  std::optional<Time> time_at(double x, double plot_width) const;
  std::optional<double> x_of(Time t, double plot_width) const;

  struct Readout {
    MetricSeries::Point point;
    std::string text;
  };
  std::optional<Readout> readout(std::optional<Time> hover) const;

  // Keeps a label of `width` centred at `wanted` within [min_x, max_x];
  // when it is wider than the span its right edge rests on max_x.
  static double clamp_center(double wanted, double width, double min_x, double max_x);

 private:
  std::string number(double scaled, bool whole) const;
  MetricSeries series_;
  std::string unit_;
  bool scalable_;
  bool is_integer_;
  double divisor_ = 1;
  std::string display_unit_;
  double step_ = 1;
};

}  // namespace zul::viewer
