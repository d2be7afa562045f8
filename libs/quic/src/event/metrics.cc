/*
 * Turns the rows of metrics.def into code by including that list several times, each time with
 * another QUIC_METRIC. One pass emits a probe function per metric, one a constant row table, and
 * one fills arrays of probe pointers indexed by metric id. A Recorder is made from an Info: its id
 * picks the pointer from the array of the wanted kind, and a null or out-of-range entry panics.
 * The dynamic recorders skip that lookup and hand the metric's name to a shared probe instead.
 * Both lookup tables are function-local statics, built on first use and then only read.
 */
#include "quic/metrics.h"

#include <array>
#include <cstring>

#include "wuk/runtime/panic.h"

namespace quic::event::metrics {

// The probe points: external, never inlined, and kept by the barrier so that
// a tool can attach to each by name.
#define QUIC_PROBE_BODY(...) __asm__ __volatile__("" : : "r"(&__VA_ARGS__) : "memory")
namespace probe {
// The kind column is pasted into a macro name, so a row selects its own generator. There is none
// for Gauge, so a Gauge row would not compile here.
#define QUIC_METRIC(id, ident, name, kind, units) QUIC_PROBE_##kind(ident)
#define QUIC_PROBE_Counter(ident) \
  namespace counter { [[gnu::noinline]] void ident(uint64_t v) { QUIC_PROBE_BODY(v); } }
#define QUIC_PROBE_NominalCounter(ident) \
  namespace counter::nominal { [[gnu::noinline]] void ident(std::string_view n, uint64_t v) { QUIC_PROBE_BODY(n); QUIC_PROBE_BODY(v); } }
#define QUIC_PROBE_BoolCounter(ident) \
  namespace counter::boolean { [[gnu::noinline]] void ident(bool v) { QUIC_PROBE_BODY(v); } }
#define QUIC_PROBE_Measure(ident) \
  namespace measure { [[gnu::noinline]] void ident(uint64_t v) { QUIC_PROBE_BODY(v); } }
#define QUIC_PROBE_Timer(ident) \
  namespace timer { [[gnu::noinline]] void ident(Duration v) { QUIC_PROBE_BODY(v); } }
#define QUIC_PROBE_NominalTimer(ident) \
  namespace timer::nominal { [[gnu::noinline]] void ident(std::string_view n, Duration v) { QUIC_PROBE_BODY(n); QUIC_PROBE_BODY(v); } }
#include "event/metrics.def"
#undef QUIC_METRIC
namespace dynamic {
// One probe serves every metric of the kind, so the name travels as an argument. The barrier
// receives the address of each argument, which forces the value into memory where a tool can read
// it.
[[gnu::noinline]] void counter(std::string_view name, uint64_t v) { QUIC_PROBE_BODY(name); QUIC_PROBE_BODY(v); }
[[gnu::noinline]] void nominal_counter(std::string_view name, std::string_view n, uint64_t v) {
  QUIC_PROBE_BODY(name);
  QUIC_PROBE_BODY(n);
  QUIC_PROBE_BODY(v);
}
[[gnu::noinline]] void measure(std::string_view name, uint64_t v) { QUIC_PROBE_BODY(name); QUIC_PROBE_BODY(v); }
[[gnu::noinline]] void gauge(std::string_view name, uint64_t v) { QUIC_PROBE_BODY(name); QUIC_PROBE_BODY(v); }
[[gnu::noinline]] void timer(std::string_view name, Duration v) { QUIC_PROBE_BODY(name); QUIC_PROBE_BODY(v); }
[[gnu::noinline]] void nominal_timer(std::string_view name, std::string_view n, Duration v) {
  QUIC_PROBE_BODY(name);
  QUIC_PROBE_BODY(n);
  QUIC_PROBE_BODY(v);
}
}  // namespace dynamic
}  // namespace probe

namespace info {
// Keeps a pointer into the caller's text and copies nothing, so the text must outlive the Str;
// string literals do. The stored length leaves out the NUL: three bytes "ab\0" give n_ = 2.
Str Str::create(std::string_view text) {
  // Has to come first: back() on an empty view is undefined and size() - 1 below would wrap.
  if (text.empty()) wuk::panic("provided string is empty");
  if (text.back() != '\0') wuk::panic("string does not end in nul byte");
  // Searches all bytes but the last, so the required terminator is not itself reported as an inner
  // NUL.
  if (std::memchr(text.data(), 0, text.size() - 1)) wuk::panic("string contains nul byte");
  Str s;
  s.p_ = text.data();
  s.n_ = text.size() - 1;
  return s;
}
}  // namespace info

const char *as_str(Units u) {
  switch (u) {
    case Units::None: return "";
    case Units::Bytes: return "bytes";
    case Units::Duration: return "duration";
    case Units::Percent: return "percent";
    case Units::Float: return "float";
  }
  // Reached just for a value outside the enumerators, which prints like Units::None.
  return "";
}

std::string Info::debug() const {
  return "Info { id: " + std::to_string(id) + ", name: " + name.debug() + ", units: " + as_str(units) + " }";
}

namespace {

struct MetricRow {
  std::string_view name;  // with its NUL
  Kind kind;
  Units units;
};

// sizeof(name) counts the literal's terminating NUL, which Str::create insists on; a view built
// from the pointer alone would drop it. This works for string literals, not for a char pointer.
constexpr MetricRow kMetricRows[] = {
#define QUIC_METRIC(id, ident, name, kind, units) {std::string_view(name, sizeof(name)), Kind::kind, Units::units},
#include "event/metrics.def"
#undef QUIC_METRIC
};
// metric_table() and kind_of() index the rows up to METRIC_COUNT, so the two sizes must agree.
static_assert(std::size(kMetricRows) == METRIC_COUNT);

// A metric's id is its row position here, while metric_probes() uses the id column. The two must
// match in metrics.def, or an Info would be paired with another metric's probe.
const std::array<Info, METRIC_COUNT> &metric_table() {
  static const std::array<Info, METRIC_COUNT> table = [] {
    std::array<Info, METRIC_COUNT> t;
    for (size_t i = 0; i < METRIC_COUNT; ++i) t[i] = Info{i, info::Str::create(kMetricRows[i].name), kMetricRows[i].units};
    return t;
  }();
  return table;
}

// Each kind's probe points by metric identifier (null for the other kinds).
struct MetricProbes {
  std::array<void (*)(uint64_t), METRIC_COUNT> counter{}, measure{};
  std::array<void (*)(std::string_view, uint64_t), METRIC_COUNT> nominal_counter{};
  std::array<void (*)(bool), METRIC_COUNT> bool_counter{};
  std::array<void (*)(Duration), METRIC_COUNT> timer{};
  std::array<void (*)(std::string_view, Duration), METRIC_COUNT> nominal_timer{};
};

// Each row fills one slot in the array of its own kind. The other arrays keep null at that index,
// and metric_probe_for() relies on that null to detect a kind mismatch.
const MetricProbes &metric_probes() {
  static const MetricProbes table = [] {
    MetricProbes t;
#define QUIC_METRIC(id, ident, name, kind, units) QUIC_SLOT_##kind(id, ident)
#define QUIC_SLOT_Counter(id, ident) t.counter[id] = &probe::counter::ident;
#define QUIC_SLOT_NominalCounter(id, ident) t.nominal_counter[id] = &probe::counter::nominal::ident;
#define QUIC_SLOT_BoolCounter(id, ident) t.bool_counter[id] = &probe::counter::boolean::ident;
#define QUIC_SLOT_Measure(id, ident) t.measure[id] = &probe::measure::ident;
#define QUIC_SLOT_Timer(id, ident) t.timer[id] = &probe::timer::ident;
#define QUIC_SLOT_NominalTimer(id, ident) t.nominal_timer[id] = &probe::timer::nominal::ident;
#include "event/metrics.def"
#undef QUIC_METRIC
    return t;
  }();
  return table;
}

template <class Fn, size_t N>
Fn metric_probe_for(const std::array<Fn, N> &probes, const Info &info) {
  // The bound is tested before indexing, since an Info may carry any id. A timer's Info looked up
  // among the counters yields null and panics at creation, not later when a value is recorded.
  Fn f = info.id < N ? probes[info.id] : nullptr;
  if (!f) wuk::panic("invalid info: " + info.debug());
  return f;
}

}  // namespace

// The span refers to the static table, so callers may keep it and the Info references in it.
std::span<const Info> registry() { return metric_table(); }

// Takes a bare id, so the range is checked before the row is read.
Kind kind_of(size_t id) {
  if (id >= METRIC_COUNT) wuk::panic("invalid metric id: " + std::to_string(id));
  return kMetricRows[id].kind;
}

// The kind check happens once, here; the recorder then holds a plain function pointer. The other
// create() functions below follow the same pattern with their own array.
counter::Recorder counter::Recorder::create(const Info &info) {
  Recorder r;
  r.probe_ = metric_probe_for(metric_probes().counter, info);
  return r;
}
counter::nominal::Recorder counter::nominal::Recorder::create(const Info &info) {
  Recorder r;
  r.probe_ = metric_probe_for(metric_probes().nominal_counter, info);
  return r;
}
counter::boolean::Recorder counter::boolean::Recorder::create(const Info &info) {
  Recorder r;
  r.probe_ = metric_probe_for(metric_probes().bool_counter, info);
  return r;
}
measure::Recorder measure::Recorder::create(const Info &info) {
  Recorder r;
  r.probe_ = metric_probe_for(metric_probes().measure, info);
  return r;
}
gauge::Recorder gauge::Recorder::create(const Info &info) {
  wuk::panic("invalid info: " + info.debug());  // no metric of the registry is a gauge
}
timer::Recorder timer::Recorder::create(const Info &info) {
  Recorder r;
  r.probe_ = metric_probe_for(metric_probes().timer, info);
  return r;
}
timer::nominal::Recorder timer::nominal::Recorder::create(const Info &info) {
  Recorder r;
  r.probe_ = metric_probe_for(metric_probes().nominal_timer, info);
  return r;
}

// Neither the id nor the kind is checked on the dynamic path, so an Info outside the registry
// works too.
void dynamic::Counter::record(const Info &info, uint64_t value) const { probe::dynamic::counter(info.name.view(), value); }
void dynamic::NominalCounter::record(const Info &info, std::string_view variant, uint64_t value) const {
  probe::dynamic::nominal_counter(info.name.view(), variant, value);
}
void dynamic::Measure::record(const Info &info, uint64_t value) const { probe::dynamic::measure(info.name.view(), value); }
void dynamic::Gauge::record(const Info &info, uint64_t value) const { probe::dynamic::gauge(info.name.view(), value); }
void dynamic::Timer::record(const Info &info, Duration value) const { probe::dynamic::timer(info.name.view(), value); }
void dynamic::NominalTimer::record(const Info &info, std::string_view variant, Duration value) const {
  probe::dynamic::nominal_timer(info.name.view(), variant, value);
}

}  // namespace quic::event::metrics
