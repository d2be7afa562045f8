/*
 * Keeps recent values of observed metrics in memory and gives them back by key. ObserverBuilder
 * collects the names and settings that are checked at registration; build() then returns an
 * Observer and an ObserverRecorder over the same ObserverInner, so what is recorded through one
 * can be read through the other. Both normalize keys, so label order does not matter. Gauges
 * derive a smoothed rate as they change, and histograms keep a ring of timestamped samples that is
 * aged when read.
 */
#include "metrics/observer.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace zul::metrics {

namespace {

std::uint64_t total_order_key(double v) {
  std::uint64_t bits = double_to_bits(v);
  return (bits >> 63) ? ~bits : (bits | (1ULL << 63));
}

std::chrono::duration<double> since(MonoInstant later, MonoInstant earlier) {
  if (later < earlier) return std::chrono::duration<double>(0);
  return later - earlier;
}

}  // namespace

void sort_total_order(std::vector<double> &values) {
  std::stable_sort(values.begin(), values.end(),
                   [](double a, double b) { return total_order_key(a) < total_order_key(b); });
}

Snapshot::Snapshot(std::vector<double> values) : values_(std::move(values)) {
  sort_total_order(values_);
}

double Snapshot::sum() const {
  // -0.0 is the neutral start for addition: starting from +0.0 would turn a sum of only negative
  // zeros into +0.0.
  double s = -0.0;
  for (double v : values_) s += v;
  return s;
}

double Snapshot::average() const {
  return sum() / static_cast<double>(values_.empty() ? 1 : values_.size());
}

// Interpolates linearly between the two neighbouring samples. For 10, 20, 30, 40 and q = 0.5, p is
// 1.5 and i is 1, so the result is 20 + 10 * 0.5 = 25. An empty snapshot gives 0.
double Snapshot::quantile(double q) const {
  const std::size_t n = values_.size();
  if (n == 0) return 0.0;
  if (q <= 0.0) return values_.front();
  if (q >= 1.0) return values_.back();
  double p = q * static_cast<double>(n - 1);
  std::size_t i = 0;
  // NaN and values beyond the integer range are handled first, because converting them to size_t
  // is undefined behaviour.
  if (std::isnan(p) || p <= 0) {
    i = 0;
  } else if (p >= 18446744073709551615.0) {
    i = SIZE_MAX;
  } else {
    i = static_cast<std::size_t>(p);
  }
  // Also covers a single sample, where values_[i + 1] would be out of range.
  if (i >= n - 1) return values_.back();
  return values_[i] + (values_[i + 1] - values_[i]) * (p - std::trunc(p));
}

Key normalize(const Key &key) {
  std::vector<Label> labels = key.labels();
  std::sort(labels.begin(), labels.end());
  return Key(key.name(), std::move(labels));
}

// Gauges -------------------------------------------------------------------

void GaugeImpl::rate_step() {
  MonoInstant now = now_();
  if (!last_rate_update_) {
    rate_ = 0.0;
    last_rate_update_ = now;
    return;
  }
  double e = since(now, *last_rate_update_).count();
  // Changes within a second stay in pending_delta_ and are counted together in a later step.
  if (e < 1.0) return;
  double r = pending_delta_ / e;
  if (rate_) {
    // Exponential moving average with a 60-second time constant. The weight is
    // capped at 1: after a long pause the new rate is the measured one, never
    // an extrapolation beyond it.
    double weight = std::min(e / 60.0, 1.0);
    // With an old rate of 4, a measured rate of 10 and 6 seconds elapsed, the weight is 0.1 and
    // the new rate 4.6.
    r = *rate_ + (r - *rate_) * weight;
  }
  // A falling gauge has rate 0, not a negative one, and that 0 is the starting point of the next
  // average.
  rate_ = (r > 0) ? r : 0.0;  // NaN also becomes 0
  pending_delta_ = 0.0;
  last_rate_update_ = now;
}

void GaugeImpl::increment(double v) {
  std::lock_guard lock(mutex_);
  value_ += v;
  pending_delta_ += v;
  rate_step();
}

void GaugeImpl::decrement(double v) {
  std::lock_guard lock(mutex_);
  value_ -= v;
  pending_delta_ -= v;
  rate_step();
}

void GaugeImpl::set(double v) {
  std::lock_guard lock(mutex_);
  pending_delta_ += v - value_;
  value_ = v;
  rate_step();
}

double GaugeImpl::value() const {
  std::lock_guard lock(mutex_);
  return value_;
}

double GaugeImpl::rate() {
  std::lock_guard lock(mutex_);
  // Before the first change there is nothing to measure, and reading must not start the
  // measurement.
  if (!last_rate_update_) return 0.0;
  rate_step();
  return rate_.value_or(0.0);
}

// Histograms ---------------------------------------------------------------

HistogramImpl::HistogramImpl(std::size_t capacity, std::optional<std::chrono::nanoseconds> window,
                             MonoNow now)
    : now_(std::move(now)), window_(window), ring_(std::max<std::size_t>(capacity, 1)) {}

void HistogramImpl::record(double v) {
  MonoInstant at = now_();
  std::lock_guard lock(mutex_);
  const std::size_t cap = ring_.size();
  if (size_ < cap) {
    ring_[(head_ + size_) % cap] = Sample{v, at};
    ++size_;
  } else {
    // The ring is full, so the oldest sample is overwritten and the one after it becomes the
    // oldest.
    ring_[head_] = Sample{v, at};
    head_ = (head_ + 1) % cap;
  }
}

std::vector<double> HistogramImpl::read() {
  std::vector<double> out;
  {
    std::lock_guard lock(mutex_);
    const std::size_t cap = ring_.size();
    if (window_) {
      MonoInstant now = now_();
      // Expiry stops at the first sample young enough to keep; a sample exactly as old as the
      // window is dropped.
      while (size_ > 0) {
        const Sample &s = ring_[head_];
        auto age = now > s.at ? now - s.at : MonoClock::duration(0);
        if (age < *window_) break;
        head_ = (head_ + 1) % cap;
        --size_;
      }
    }
    out.reserve(size_);
    for (std::size_t i = 0; i < size_; ++i) out.push_back(ring_[(head_ + i) % cap].value);
  }
  // Sorting works on the copy after the lock is released, so recording threads do not spin
  // meanwhile.
  sort_total_order(out);
  return out;
}

// Observer -----------------------------------------------------------------

std::optional<CounterObserver> Observer::get_counter(const Key &key) const {
  if (auto h = inner_->counters.find(normalize(key))) return CounterObserver(std::move(h));
  return std::nullopt;
}

std::optional<GaugeObserver> Observer::get_gauge(const Key &key) const {
  if (auto h = inner_->gauges.find(normalize(key))) return GaugeObserver(std::move(h));
  return std::nullopt;
}

std::optional<HistogramObserver> Observer::get_histogram(const Key &key) const {
  if (auto h = inner_->histograms.find(normalize(key))) return HistogramObserver(std::move(h));
  return std::nullopt;
}

Counter ObserverRecorder::register_counter(const Key &key, const Metadata &) {
  // A name that is not observed gets an empty handle and no table entry, so get_counter() finds
  // nothing for it.
  if (!inner_->counter_names.contains(key.name())) return Counter();
  return Counter(inner_->counters.get_or_create(normalize(key),
                                                [] { return std::make_shared<ObservedCounter>(); }));
}

Gauge ObserverRecorder::register_gauge(const Key &key, const Metadata &) {
  if (!inner_->gauge_names.contains(key.name())) return Gauge();
  auto now = inner_->now;
  return Gauge(inner_->gauges.get_or_create(normalize(key),
                                            [&] { return std::make_shared<GaugeImpl>(now); }));
}

Histogram ObserverRecorder::register_histogram(const Key &key, const Metadata &) {
  if (!inner_->histogram_names.contains(key.name())) return Histogram();
  HistogramSettings settings;
  if (auto it = inner_->histogram_settings.find(key.name()); it != inner_->histogram_settings.end()) {
    settings = it->second;
  }
  auto now = inner_->now;
  return Histogram(inner_->histograms.get_or_create(normalize(key), [&] {
    return std::make_shared<HistogramImpl>(settings.max_size, settings.time_window, now);
  }));
}

namespace {

// The monotonic clock at the kernel's tick granularity (a few milliseconds):
// ample for windows of seconds and once-a-second rates, and cheap on the
// recording path. Same epoch as steady_clock on Linux.
MonoInstant coarse_mono_now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return MonoInstant(std::chrono::duration_cast<MonoClock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                     std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace

ObserverBuilder::ObserverBuilder() : inner_(std::make_shared<ObserverInner>()) { inner_->now = coarse_mono_now; }

ObserverBuilder &ObserverBuilder::schema(const schema::Schema &schema) {
  for (const auto &m : schema.metrics) {
    if (!m.observer || !m.observer->enabled) continue;
    switch (m.kind) {
      case MetricKind::Counter: inner_->counter_names.insert(m.name); break;
      case MetricKind::Gauge: inner_->gauge_names.insert(m.name); break;
      case MetricKind::Histogram:
        inner_->histogram_settings[m.name] =
            HistogramSettings{m.observer->max_size.value_or(60), m.observer->time_window};
        break;
    }
  }
  return *this;
}

ObserverBuilder &ObserverBuilder::clock(MonoNow now) {
  inner_->now = std::move(now);
  return *this;
}

std::pair<Observer, std::shared_ptr<ObserverRecorder>> ObserverBuilder::build() {
  // Histogram names are derived only here, so schema() has to run before build() for histograms to
  // be registered.
  for (const auto &[name, _] : inner_->histogram_settings) inner_->histogram_names.insert(name);
  return {Observer(inner_), std::make_shared<ObserverRecorder>(inner_)};
}

}  // namespace zul::metrics
