#include "dashboard/model/metric_chart.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/i18n.hpp"

namespace zul::viewer {
namespace {

constexpr const char *kChartNoNumber = "\u2014";

double chart_finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

}  // namespace

double chart_display_step(double p) {
  if (!std::isfinite(p) || !(p > 0)) return 1;
  // The power of ten at or below p, by comparison: exact for every power
  // that a double holds exactly, where log10 may land one below.
  double e = 1;
  if (p >= 1) {
    while (e * 10 <= p) e *= 10;
  } else {
    while (e > p && e > 0) e /= 10;
  }
  if (e < p) {
    if (p <= 2 * e) {
      e = 2 * e;
    } else if (p <= 5 * e) {
      e = 5 * e;
    } else {
      e = 10 * e;
    }
    // Near the largest double the next bound overflows: the peak itself
    // is the top then.
    if (!std::isfinite(e)) e = p;
  }
  return std::max(1.0, std::ceil(e / 4));
}

std::string chart_whole_text(double value) {
  // 2^63 is exactly representable; everything below it truncates in range.
  if (!std::isfinite(value) || value >= 9223372036854775808.0 || value < -9223372036854775808.0) {
    return kChartNoNumber;
  }
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(std::trunc(value)));
  return buffer;
}

std::string chart_fraction_text(double value) {
  if (!std::isfinite(value)) return kChartNoNumber;
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%'.1f", value);
  return buffer;
}

MetricChartModel::MetricChartModel(MetricSeries series, std::string unit, bool scalable, bool is_integer)
    : series_(std::move(series)), unit_(std::move(unit)), scalable_(scalable), is_integer_(is_integer) {
  const double peak = chart_finite_or_zero(series_.peak);
  if (scalable_) {
    auto scale = Metrics::scale_for_value(peak);
    divisor_ = scale.divisor;
    display_unit_ = scale.prefix + unit_;
  } else {
    display_unit_ = unit_;
  }
  step_ = chart_display_step(peak / divisor_);
}

std::array<ChartAxisMark, 5> MetricChartModel::y_axis() const {
  std::array<ChartAxisMark, 5> marks;
  for (int i = 0; i < 5; ++i) {
    marks[i].value = i * step_;
    marks[i].label = chart_whole_text(marks[i].value);
  }
  marks[4].label += " " + display_unit_;
  return marks;
}

std::array<ChartTimeMark, 5> MetricChartModel::x_axis(Time now) const {
  const bool labelled = !series_.points.empty();
  const Time anchor = labelled ? series_.points.back().timestamp : now;
  const auto quarter = std::chrono::duration_cast<Time::duration>(Metrics::kTimeWindow) / 4;
  std::array<ChartTimeMark, 5> marks;
  for (int i = 0; i < 5; ++i) {
    marks[i].time = anchor - (4 - i) * quarter;
    if (labelled) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(marks[i].time - anchor).count();
      marks[i].label = seconds == 0 ? tr("now") : std::to_string(seconds) + "s";
    }
  }
  return marks;
}

std::string MetricChartModel::number(double scaled, bool whole) const {
  return whole ? chart_whole_text(scaled) : chart_fraction_text(scaled);
}

std::array<ChartLegendItem, 3> MetricChartModel::legend() const {
  auto item = [this](const char *title, double value, bool whole) {
    value = chart_finite_or_zero(value);
    double divisor = 1;
    std::string prefix;
    if (scalable_) {
      auto scale = Metrics::scale_for_value(value);
      divisor = scale.divisor;
      prefix = scale.prefix;
    }
    return ChartLegendItem{tr(title), number(value / divisor, whole) + " " + prefix + unit_};
  };
  return {item("Current", series_.current, is_integer_), item("Average", series_.average(), false),
          item("Peak", series_.peak, is_integer_)};
}

std::optional<double> MetricChartModel::average_line() const {
  const double average = series_.average();
  if (!std::isfinite(average) || !(average > 0)) return std::nullopt;
  return average / divisor_;
}

std::optional<std::pair<MetricChartModel::Time, MetricChartModel::Time>> MetricChartModel::time_domain() const {
  if (series_.points.empty()) return std::nullopt;
  return std::make_pair(series_.points.front().timestamp, series_.points.back().timestamp);
}

std::optional<MetricChartModel::Time> MetricChartModel::time_at(double x, double plot_width) const {
  auto domain = time_domain();
  if (!domain || !std::isfinite(x)) return std::nullopt;
  const auto span = domain->second - domain->first;
  if (span.count() <= 0 || !(plot_width > 0)) return domain->first;
  const double fraction = x / plot_width;
  const double offset = fraction * static_cast<double>(span.count());
  if (!std::isfinite(offset) || std::abs(offset) > 1e17) return std::nullopt;
  return domain->first + Time::duration(static_cast<Time::rep>(offset));
}

std::optional<double> MetricChartModel::x_of(Time t, double plot_width) const {
  auto domain = time_domain();
  if (!domain) return std::nullopt;
  const auto span = domain->second - domain->first;
  if (span.count() <= 0) return plot_width / 2;
  return static_cast<double>((t - domain->first).count()) / static_cast<double>(span.count()) * plot_width;
}

std::optional<MetricChartModel::Readout> MetricChartModel::readout(std::optional<Time> hover) const {
  if (!hover) return std::nullopt;
  auto point = series_.nearest_point(*hover);
  if (!point) return std::nullopt;
  return Readout{*point, number(point->value / divisor_, is_integer_) + " " + display_unit_};
}

double MetricChartModel::clamp_center(double wanted, double width, double min_x, double max_x) {
  const double h = width / 2;
  return std::min(max_x - h, std::max(min_x + h, wanted));
}

}  // namespace zul::viewer
