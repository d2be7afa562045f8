/*
 * Turns the schema's TOML text into Metric records and passes them on to the describe calls.
 * parse_toml hands each top-level entry to read_metric, which descends through read_observer,
 * read_json and read_counter to the scalar readers. The first problem travels back up as a Fail
 * and becomes text only in parse_toml, so a caller gets a whole schema or one error. The
 * field-name arrays fix both the accepted keys and the slot numbers the readers index, so the two
 * have to change together.
 */
#include "metrics/schema.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <toml++/toml.h>

namespace zul::metrics::schema {

namespace {

struct Fail {
  std::string message;
  toml::source_region where;
};

std::string located(const Fail &f) {
  if (f.where.begin.line == 0) return f.message;
  return fmt::format("{} at line {} column {}", f.message, f.where.begin.line, f.where.begin.column);
}

std::string quoted_list(const std::vector<std::string_view> &items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", items[i]);
  }
  return out;
}

// How a value is named when it has the wrong type.
std::string unexpected(const toml::node &n) {
  // The as_ functions give null on a type mismatch, so the first match names the value. Dates,
  // times and date-times are what remains, and they share the last name.
  if (auto s = n.as_string()) return fmt::format("string \"{}\"", s->get());
  if (auto i = n.as_integer()) return fmt::format("integer `{}`", i->get());
  if (auto d = n.as_floating_point()) return fmt::format("floating point `{}`", d->get());
  if (auto b = n.as_boolean()) return fmt::format("boolean `{}`", b->get() ? "true" : "false");
  if (n.is_array()) return "sequence";
  if (n.is_table()) return "map";
  return "date-time";
}

Fail invalid_type(const toml::node &n, std::string_view expected) {
  return Fail{fmt::format("invalid type: {}, expected {}", unexpected(n), expected), n.source()};
}

// The values of a struct's fields, from a table (by key, unknown keys refused)
// or from an array (by position, in declaration order).
template <std::size_t N>
wuk::Result<std::array<const toml::node *, N>, Fail> read_struct(
    const toml::node &n, std::string_view name, const std::array<std::string_view, N> &fields) {
  // Slots start null, and null is how a caller learns that a field was left out. The others point
  // into the parsed document and are good only while it lives.
  std::array<const toml::node *, N> out{};
  if (auto t = n.as_table()) {
    for (const auto &[k, v] : *t) {
      std::size_t idx = N;
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i] == k.str()) idx = i;
      }
      if (idx == N) {
        std::vector<std::string_view> list(fields.begin(), fields.end());
        return wuk::err(Fail{fmt::format("unknown field `{}`, expected one of {}", k.str(), quoted_list(list)),
                    k.source()});
      }
      out[idx] = &v;
    }
    return out;
  }
  if (auto a = n.as_array()) {
    // A shorter array leaves the trailing slots null: for an observer, [true, 50] gives enabled
    // and max_size but no time_window. An empty array is refused, whereas an empty table passes
    // with all slots null.
    if (a->empty() || a->size() > N) {
      return wuk::err(Fail{fmt::format("invalid length {}, expected struct {} with {} elements", a->size(),
                              name, N),
                  n.source()});
    }
    for (std::size_t i = 0; i < a->size(); ++i) out[i] = a->get(i);
    return out;
  }
  return wuk::err(invalid_type(n, fmt::format("struct {}", name)));
}

Fail unknown_variant(const toml::node &n, std::string_view text, const std::vector<std::string_view> &expected) {
  return Fail{fmt::format("unknown variant `{}`, expected one of {}", text, quoted_list(expected)), n.source()};
}

// The position of a string node's text in `texts`.
template <std::size_t N>
wuk::Result<std::size_t, Fail> read_variant(const toml::node &n, std::string_view enum_name,
                                             const std::array<std::string_view, N> &texts) {
  auto s = n.as_string();
  if (!s) return wuk::err(invalid_type(n, fmt::format("enum {}", enum_name)));
  // Callers switch on the returned index or use it to pick a row of a parallel table, so the order
  // of texts carries meaning.
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == s->get()) return i;
  }
  return wuk::err(unknown_variant(n, s->get(), std::vector<std::string_view>(texts.begin(), texts.end())));
}

// The value a string node names in an enumeration's text table.
template <class E, std::size_t N>
wuk::Result<E, Fail> read_variant(const toml::node &n, std::string_view enum_name, const zul::EnumTexts<E, N> &texts) {
  auto s = n.as_string();
  if (!s) return wuk::err(invalid_type(n, fmt::format("enum {}", enum_name)));
  // The table supplies the enum value itself, so the order of its texts does not matter here,
  // unlike in the overload above.
  if (auto value = texts.parse(s->get())) return *value;
  std::vector<std::string_view> expected;
  for (const auto &entry : texts) expected.push_back(entry.text);
  return wuk::err(unknown_variant(n, s->get(), expected));
}

wuk::Result<std::string, Fail> read_string(const toml::node &n) {
  if (auto s = n.as_string()) return s->get();
  return wuk::err(invalid_type(n, "a string"));
}

wuk::Result<bool, Fail> read_bool(const toml::node &n) {
  if (auto b = n.as_boolean()) return b->get();
  return wuk::err(invalid_type(n, "a boolean"));
}

wuk::Result<std::uint64_t, Fail> read_unsigned(const toml::node &n, std::string_view type,
                                                std::uint64_t max) {
  auto i = n.as_integer();
  if (!i) return wuk::err(invalid_type(n, type));
  // The sign is tested before the cast, because -1 would become the largest unsigned value and
  // pass a max of UINT64_MAX. TOML integers are signed 64-bit, so with that max the real ceiling
  // is the largest signed value.
  if (i->get() < 0 || static_cast<std::uint64_t>(i->get()) > max) {
    return wuk::err(Fail{fmt::format("invalid value: integer `{}`, expected {}", i->get(), type), n.source()});
  }
  return static_cast<std::uint64_t>(i->get());
}

// Evaluates expr once, then stores its value in dst or returns its error from the enclosing
// function, which must itself return a Result that takes a Fail. The do/while makes it one
// statement, so it can follow an unbraced if.
#define TRY_ASSIGN(dst, expr)                                     \
  do {                                                            \
    auto _r = (expr);                                             \
    if (_r.is_err()) return wuk::err(std::move(_r).error());      \
    dst = std::move(_r).value();                                  \
  } while (0)

constexpr std::array<std::string_view, 7> kMetricFields = {
    "kind", "unit", "labels", "description", "observer", "json", "performance_counters"};
constexpr std::array<std::string_view, 3> kObserverFields = {"enabled", "max_size", "time_window"};
constexpr std::array<std::string_view, 5> kJsonFields = {"ignored", "output_name", "incremental",
                                                         "duration", "rate"};
constexpr std::array<std::string_view, 7> kCounterFields = {
    "instance", "map", "scale", "timer", "frequency", "base", "precision"};
// Positions are the case numbers in read_counter's switch. A text added at the end without its own
// case would fall into the default and be read as minimum.
constexpr std::array<std::string_view, 5> kTransforms = {"none", "monotonic", "elapsed_time",
                                                         "average", "minimum"};
// Positions select the row of kScaleConsts, so both tables must keep the same order.
constexpr std::array<std::string_view, 8> kScales = {
    "none", "percent_to_fraction", "bytes_to_bits", "ns_to_ticks", "us_to_ticks",
    "us_to_milliticks", "us_to_ms", "ms_to_milliticks"};

// One scale in two forms: an integer ratio for counters and the same ratio as a double for the
// rest. For us_to_ms that is 1 / 1000 and 0.001.
struct ScaleConst {
  std::uint64_t numerator;
  std::uint64_t denominator;
  double factor;
};
constexpr std::array<ScaleConst, 8> kScaleConsts = {{{1, 1, 1.0},
                                                     {1, 100, 0.01},
                                                     {8, 1, 8.0},
                                                     {1, 100, 0.01},
                                                     {10, 1, 10.0},
                                                     {10000, 1, 10000.0},
                                                     {1, 1000, 0.001},
                                                     {10000000, 1, 10000000.0}}};

wuk::Result<Observer, Fail> read_observer(const toml::node &n) {
  std::array<const toml::node *, 3> f{};
  TRY_ASSIGN(f, read_struct(n, "Observer", kObserverFields));
  // Fields left out keep their defaults, so an empty table still yields an enabled observer with
  // both limits unset.
  Observer o;
  if (f[0]) TRY_ASSIGN(o.enabled, read_bool(*f[0]));
  if (f[1]) {
    std::uint64_t size = 0;
    TRY_ASSIGN(size, read_unsigned(*f[1], "usize", UINT64_MAX));
    // A ring of no samples cannot hold a histogram.
    if (size == 0) {
      return wuk::err(Fail{"invalid value: integer `0`, expected a max_size of at least 1", f[1]->source()});
    }
    o.max_size = size;
  }
  if (f[2]) {
    double seconds = 0;
    if (auto i = f[2]->as_integer()) {
      seconds = static_cast<double>(i->get());
    } else if (auto d = f[2]->as_floating_point()) {
      seconds = d->get();
    } else {
      return wuk::err(invalid_type(*f[2], "f64"));
    }
    // Durations are whole nanoseconds in a signed 64-bit count.
    if (!std::isfinite(seconds) || seconds < 0 || seconds >= 9.2e9) {
      return wuk::err(Fail{fmt::format("invalid value: floating point `{}`, expected a non-negative finite "
                              "number of seconds",
                              seconds),
                  f[2]->source()});
    }
    // The bound above keeps the product under 9.2e18, below the signed 64-bit limit of about
    // 9.22e18, so the cast cannot overflow. Rounding keeps a product that lands just under a whole
    // number from losing a nanosecond; 2.5 gives 2500000000.
    o.time_window = std::chrono::nanoseconds(static_cast<std::int64_t>(std::nearbyint(seconds * 1e9)));
  }
  return o;
}

wuk::Result<Json, Fail> read_json(const toml::node &n) {
  std::array<const toml::node *, 5> f{};
  TRY_ASSIGN(f, read_struct(n, "Json", kJsonFields));
  Json j;
  if (f[0]) TRY_ASSIGN(j.ignored, read_bool(*f[0]));
  if (f[1]) TRY_ASSIGN(j.output_name, read_string(*f[1]));
  if (f[2]) TRY_ASSIGN(j.incremental, read_bool(*f[2]));
  if (f[3]) TRY_ASSIGN(j.duration, read_bool(*f[3]));
  if (f[4]) TRY_ASSIGN(j.rate, read_string(*f[4]));
  return j;
}

// Exact power by repeated squaring. For exp 19, binary 10011, the factors are 10, 100 and 10^16,
// giving 10^19, which fits 64 bits while 10^20 would not. The last squaring of base may wrap, but
// that value is not multiplied in.
std::uint64_t pow10_u64(std::uint64_t exp) {
  std::uint64_t result = 1, base = 10;
  while (exp) {
    if (exp & 1) result *= base;
    base *= base;
    exp >>= 1;
  }
  return result;
}

// The kind is that of the owning metric and decides between integer and floating scaling. Each
// field present is type-checked whatever the transform, but timer, frequency, base and precision
// reach pc only through the transform that uses them.
wuk::Result<PerformanceCounter, Fail> read_counter(std::string name, const toml::node &n,
                                                    MetricKind kind) {
  std::array<const toml::node *, 7> f{};
  TRY_ASSIGN(f, read_struct(n, "PerformanceCounter", kCounterFields));
  PerformanceCounter pc;
  pc.name = std::move(name);
  // Index 0 is "none" in both tables, so an absent map or scale means no transform and a factor of
  // 1.
  std::size_t map = 0, scale = 0;
  std::string timer, frequency, base;
  std::uint64_t precision = 0;
  if (f[0]) TRY_ASSIGN(pc.instance, read_string(*f[0]));
  if (f[1]) TRY_ASSIGN(map, read_variant(*f[1], "PerformanceCounterTransform", kTransforms));
  if (f[2]) TRY_ASSIGN(scale, read_variant(*f[2], "Scale", kScales));
  if (f[3]) TRY_ASSIGN(timer, read_string(*f[3]));
  if (f[4]) TRY_ASSIGN(frequency, read_string(*f[4]));
  if (f[5]) TRY_ASSIGN(base, read_string(*f[5]));
  if (f[6]) {
    TRY_ASSIGN(precision, read_unsigned(*f[6], "u32", UINT32_MAX));
    // 10^precision must fit the 64-bit multiplier.
    if (precision > 19) {
      return wuk::err(Fail{fmt::format("invalid value: integer `{}`, expected a precision of at most 19",
                              precision),
                  f[6]->source()});
    }
  }
  const ScaleConst &sc = kScaleConsts[scale];
  switch (map) {
    case 0:
      // With bytes_to_bits, a counter gets IntegerScale{8, 1}, while a gauge or histogram gets
      // FloatScale{8.0}.
      if (scale == 0) {
        pc.transform = Direct{};
      } else if (kind == MetricKind::Counter) {
        pc.transform = IntegerScale{sc.numerator, sc.denominator};
      } else {
        pc.transform = FloatScale{sc.factor};
      }
      break;
    case 1: pc.transform = Monotonic{}; break;
    case 2: pc.transform = ElapsedTime{std::move(timer), std::move(frequency)}; break;
    case 3:
      // Factor and multiplier both carry 10^precision, so their quotient is the plain scale.
      // us_to_ms with precision 3 gives a factor of about 0.001 * 1000 = 1 and a multiplier of
      // 1000.
      pc.transform = Average{std::move(base), sc.factor * std::pow(10.0, static_cast<int>(precision)),
                             pow10_u64(precision)};
      break;
    default: pc.transform = Minimum{sc.factor}; break;
  }
  return pc;
}

wuk::Result<Metric, Fail> read_metric(std::string name, const toml::node &n) {
  std::array<const toml::node *, 7> f{};
  TRY_ASSIGN(f, read_struct(n, "Metric", kMetricFields));
  Metric m;
  m.name = std::move(name);
  // The only required field. Without this test a metric lacking it would pass as a Counter, the
  // member's default. It is also read ahead of the performance counters because read_counter needs
  // m.kind.
  if (!f[0]) return wuk::err(Fail{"missing field `kind`", n.source()});
  TRY_ASSIGN(m.kind, read_variant(*f[0], "MetricKind", kMetricKindTexts));
  if (f[1]) TRY_ASSIGN(m.unit, read_variant(*f[1], "Unit", kUnitTexts));
  if (f[2]) {
    auto a = f[2]->as_array();
    if (!a) return wuk::err(invalid_type(*f[2], "a sequence"));
    for (const auto &item : *a) {
      std::string label;
      TRY_ASSIGN(label, read_string(item));
      m.labels.push_back(std::move(label));
    }
  }
  if (f[3]) TRY_ASSIGN(m.description, read_string(*f[3]));
  if (f[4]) TRY_ASSIGN(m.observer, read_observer(*f[4]));
  if (f[5]) TRY_ASSIGN(m.json, read_json(*f[5]));
  if (f[6]) {
    auto t = f[6]->as_table();
    if (!t) return wuk::err(invalid_type(*f[6], "a map"));
    // The keys are free-form counter names, so this table does not go through read_struct, which
    // would refuse them as unknown fields.
    for (const auto &[k, v] : *t) {
      PerformanceCounter pc;
      TRY_ASSIGN(pc, read_counter(std::string(k.str()), v, m.kind));
      m.performance_counters.push_back(std::move(pc));
    }
  }
  return m;
}

}  // namespace

// Linear scan in stored order. The pointer refers into metrics, so it dies with the schema or with
// a change that moves the vector's elements.
const Metric *Schema::find(std::string_view name) const {
  for (const auto &m : metrics) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

wuk::Result<Schema, ParseError> parse_toml(std::string_view text) {
  toml::table parsed;
  try {
    // toml++ reports syntax errors by throwing; catching them here puts them on the same path as
    // field errors.
    parsed = toml::parse(text);
  } catch (const toml::parse_error &err) {
    return wuk::err(ParseError{located(Fail{std::string(err.description()), err.source()})});
  }
  Schema schema;
  // toml++ tables iterate in key order, so metrics come out sorted by name, not in document order,
  // and of several bad metrics the one sorting first is reported. Keys are unique, so no name
  // appears twice.
  for (const auto &[k, v] : parsed) {
    auto r = read_metric(std::string(k.str()), v);
    if (r.is_err()) return wuk::err(ParseError{located(r.error())});
    schema.metrics.push_back(std::move(r).value());
  }
  return schema;
}

std::unordered_map<std::string, Json> options_from_schema(const Schema &schema) {
  std::unordered_map<std::string, Json> out;
  for (const auto &m : schema.metrics) {
    // A metric without a json entry gets no key, so a lookup miss means that no options were
    // given.
    if (m.json) out[m.name] = *m.json;
  }
  return out;
}

void describe_metrics(Schema schema) {
  for (const auto &m : schema.metrics) {
    switch (m.kind) {
      case MetricKind::Counter: describe_counter(m.name, m.unit, m.description); break;
      case MetricKind::Gauge: describe_gauge(m.name, m.unit, m.description); break;
      case MetricKind::Histogram: describe_histogram(m.name, m.unit, m.description); break;
    }
  }
}

}  // namespace zul::metrics::schema
