/*
 * Routes metric registrations and descriptions to whichever recorder is in force, and lets one
 * recorder stand for several. The free functions ask current_recorder(), which prefers the calling
 * thread's override, set by LocalRecorderGuard, over the process-wide recorder that
 * set_global_recorder() installs. With neither in place, registrations yield default handles and
 * descriptions are dropped. FanoutRecorder registers with each of its members and uses fan_out to
 * bundle the handles that are live into one.
 */
#include "zul/metrics/facade.h"

#include <atomic>
#include <chrono>
#include <functional>

namespace zul::metrics {

namespace {

constexpr auto kFacadeUnitDebugNames = zul::enum_texts<Unit>({
    {Unit::Count, "Count"},
    {Unit::Percent, "Percent"},
    {Unit::Seconds, "Seconds"},
    {Unit::Milliseconds, "Milliseconds"},
    {Unit::Microseconds, "Microseconds"},
    {Unit::Nanoseconds, "Nanoseconds"},
    {Unit::Tebibytes, "Tebibytes"},
    {Unit::Gibibytes, "Gibibytes"},
    {Unit::Mebibytes, "Mebibytes"},
    {Unit::Kibibytes, "Kibibytes"},
    {Unit::Bytes, "Bytes"},
    {Unit::TerabitsPerSecond, "TerabitsPerSecond"},
    {Unit::GigabitsPerSecond, "GigabitsPerSecond"},
    {Unit::MegabitsPerSecond, "MegabitsPerSecond"},
    {Unit::KilobitsPerSecond, "KilobitsPerSecond"},
    {Unit::BitsPerSecond, "BitsPerSecond"},
    {Unit::CountPerSecond, "CountPerSecond"},
});
static_assert(kFacadeUnitDebugNames.covers(Unit::Count, Unit::CountPerSecond));

// Null means that no recorder is installed. Once set to a recorder it is not changed again, so a
// pointer loaded from it stays valid.
std::atomic<Recorder *> g_global{nullptr};
// Does not own the recorder: whatever is passed to LocalRecorderGuard must outlive that guard.
thread_local Recorder *t_local = nullptr;

// Repeats each call on the parts one after another, in member order. The parts are updated
// separately, so a reader can briefly see one ahead of another.
class FanoutCounter final : public CounterFn {
 public:
  explicit FanoutCounter(std::vector<Counter> parts) : parts_(std::move(parts)) {}
  void increment(std::uint64_t value) override {
    for (const auto &p : parts_) p.increment(value);
  }
  void absolute(std::uint64_t value) override {
    for (const auto &p : parts_) p.absolute(value);
  }

 private:
  std::vector<Counter> parts_;
};

class FanoutGauge final : public GaugeFn {
 public:
  explicit FanoutGauge(std::vector<Gauge> parts) : parts_(std::move(parts)) {}
  void increment(double value) override {
    for (const auto &p : parts_) p.increment(value);
  }
  void decrement(double value) override {
    for (const auto &p : parts_) p.decrement(value);
  }
  void set(double value) override {
    for (const auto &p : parts_) p.set(value);
  }

 private:
  std::vector<Gauge> parts_;
};

class FanoutHistogram final : public HistogramFn {
 public:
  explicit FanoutHistogram(std::vector<Histogram> parts) : parts_(std::move(parts)) {}
  void record(double value) override {
    for (const auto &p : parts_) p.record(value);
  }
  void record_many(double value, std::size_t count) override {
    for (const auto &p : parts_) p.record_many(value, count);
  }

 private:
  std::vector<Histogram> parts_;
};

// Registers with every member, but keeps only handles that are not no-ops. With three members of
// which one answers with a no-op, the result wraps the other two; a single live handle is returned
// bare, which spares each update the extra virtual call and loop.
template <class Handle, class Fanout, class Register>
Handle fan_out(const std::vector<std::shared_ptr<Recorder>> &members, Register reg) {
  std::vector<Handle> live;
  for (const auto &m : members) {
    Handle h = reg(*m);
    if (!h.is_noop()) live.push_back(std::move(h));
  }
  if (live.empty()) return Handle();
  // front() yields an lvalue reference, so without the move the handle would be copied.
  if (live.size() == 1) return std::move(live.front());
  return Handle(std::make_shared<Fanout>(std::move(live)));
}

}  // namespace

std::string_view unit_text(Unit unit) { return kUnitTexts.text(unit); }

std::string_view unit_debug_name(Unit unit) { return kFacadeUnitDebugNames.text(unit); }

std::optional<Unit> unit_from_text(std::string_view text) { return kUnitTexts.parse(text); }

std::string_view metric_kind_text(MetricKind kind) { return kMetricKindTexts.text(kind, "counter"); }

// Labels are folded in the order labels_ holds them. ShardedTable takes this value modulo 16 to
// choose a shard, so keys that compare equal must hash alike, or a lookup would search the wrong
// shard.
std::size_t Key::hash() const {
  std::size_t h = std::hash<std::string>{}(name_);
  auto mix = [&h](const std::string &s) {
    // The shifted copies of the running hash make each step depend on the earlier ones, so
    // swapping a label's key and value generally changes the result.
    h ^= std::hash<std::string>{}(s) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  };
  for (const auto &l : labels_) {
    mix(l.key);
    mix(l.value);
  }
  return h;
}

// Adds whole seconds and the remaining nanoseconds separately: 1.5 s after the epoch becomes 1 +
// 500000000 / 1e9 = 1.5. A clock set before the epoch gives 0. This is wall time, so a clock
// adjustment can make a later call return less.
double wall_clock_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0.0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

void Histogram::start() const { record(wall_clock_seconds()); }
void Histogram::stop() const { record(wall_clock_seconds()); }

void FanoutRecorder::describe_counter(std::string_view name, std::optional<Unit> unit,
                                      std::string_view description) {
  for (const auto &m : members_) m->describe_counter(name, unit, description);
}
void FanoutRecorder::describe_gauge(std::string_view name, std::optional<Unit> unit,
                                    std::string_view description) {
  for (const auto &m : members_) m->describe_gauge(name, unit, description);
}
void FanoutRecorder::describe_histogram(std::string_view name, std::optional<Unit> unit,
                                        std::string_view description) {
  for (const auto &m : members_) m->describe_histogram(name, unit, description);
}
Counter FanoutRecorder::register_counter(const Key &key, const Metadata &metadata) {
  // The lambda may capture by reference because fan_out has finished calling it before this
  // function returns.
  return fan_out<Counter, FanoutCounter>(
      members_, [&](Recorder &r) { return r.register_counter(key, metadata); });
}
Gauge FanoutRecorder::register_gauge(const Key &key, const Metadata &metadata) {
  return fan_out<Gauge, FanoutGauge>(members_,
                                     [&](Recorder &r) { return r.register_gauge(key, metadata); });
}
Histogram FanoutRecorder::register_histogram(const Key &key, const Metadata &metadata) {
  return fan_out<Histogram, FanoutHistogram>(
      members_, [&](Recorder &r) { return r.register_histogram(key, metadata); });
}

// The first recorder wins; later calls return false and change nothing. The recorder must not be
// null, since null in g_global stands for an empty slot.
bool set_global_recorder(std::shared_ptr<Recorder> recorder) {
  // The recorder lives for the rest of the process: handles and callers keep
  // raw access to it, so it is deliberately never released.
  // The holder stays reachable, so leak checkers see it as kept on purpose.
  static std::atomic<std::shared_ptr<Recorder> *> holder_kept{nullptr};
  // Ownership is moved to the heap before the exchange, so the recorder is already kept alive when
  // another thread can first load the pointer.
  auto *holder = new std::shared_ptr<Recorder>(std::move(recorder));
  Recorder *expected = nullptr;
  // The release half pairs with the acquire load in global_recorder(), so a thread that sees the
  // pointer also sees the constructed recorder.
  if (!g_global.compare_exchange_strong(expected, holder->get(), std::memory_order_acq_rel)) {
    // Drops only the reference passed in; the recorder itself survives if the caller still holds
    // another.
    delete holder;
    return false;
  }
  holder_kept.store(holder, std::memory_order_release);
  return true;
}

Recorder *global_recorder() { return g_global.load(std::memory_order_acquire); }

// Remembering the previous override lets guards nest: with B set inside A, the end of B brings A
// back. Guards must therefore end in reverse order, on the thread that created them.
LocalRecorderGuard::LocalRecorderGuard(Recorder &recorder) : previous_(t_local) { t_local = &recorder; }
LocalRecorderGuard::~LocalRecorderGuard() { t_local = previous_; }

Recorder *current_recorder() {
  if (t_local != nullptr) return t_local;
  return global_recorder();
}

// The recorder is looked up at registration, not at each update, so a later guard or global
// installation does not redirect a handle already given out.
Counter register_counter(const Key &key, const Metadata &metadata) {
  Recorder *r = current_recorder();
  return r ? r->register_counter(key, metadata) : Counter();
}
Gauge register_gauge(const Key &key, const Metadata &metadata) {
  Recorder *r = current_recorder();
  return r ? r->register_gauge(key, metadata) : Gauge();
}
Histogram register_histogram(const Key &key, const Metadata &metadata) {
  Recorder *r = current_recorder();
  return r ? r->register_histogram(key, metadata) : Histogram();
}
void describe_counter(std::string_view name, std::optional<Unit> unit, std::string_view description) {
  if (Recorder *r = current_recorder()) r->describe_counter(name, unit, description);
}
void describe_gauge(std::string_view name, std::optional<Unit> unit, std::string_view description) {
  if (Recorder *r = current_recorder()) r->describe_gauge(name, unit, description);
}
void describe_histogram(std::string_view name, std::optional<Unit> unit,
                        std::string_view description) {
  if (Recorder *r = current_recorder()) r->describe_histogram(name, unit, description);
}

}  // namespace zul::metrics
