// Structured logging of the transport: levels, targets, spans with fields,
// and the subscriber that renders each enabled event into one line of text
// for a sink (GLib structured logging, the process's log facade, or a
// background thread that forwards to either).
#pragma once

#include <wuk/runtime/export.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "wuk/runtime/result.h"
#include "zul/log.hpp"

namespace wuk::transport {
class Span;
}

// The runtime's own kind of target of the logging front-end: a record given
// one is emitted inside a span of the structured logging below (the target's
// span, nullptr: the current one), passes that logging's maximum level, and
// is rendered with the span's fields on its way to the process logger
// (transport_log.cc).
namespace zul::log {

struct SpanTarget {
  std::string_view name;
  const wuk::transport::Span *span = nullptr;
};

WUK_RT_API bool enabled(Level level, const SpanTarget &target) noexcept;
WUK_RT_API void write(Level level, const SpanTarget &target, std::string_view module_path, const char *file,
           std::uint32_t line, const std::string &message) noexcept;

}  // namespace zul::log

namespace wuk::log {

// The front-end's level (zul/log.hpp): one level type for every record.
using Level = zul::log::Level;
// A maximum level: it passes its own level and every more severe one. Each
// value is the number of the most verbose level it passes (the front-end's
// own threshold encoding); Off passes nothing.
enum class LevelFilter : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view kTransportTarget = "ZUL:zul-transport";

// One named field, already rendered as it appears in a line.
struct Field {
  std::string name;
  std::string value;
  bool recorded = true;  // false: declared on a span, no value yet
};
// A span field declared without a value (recorded later).
inline Field empty(std::string_view name) { return Field{std::string(name), {}, false}; }
// A text value, shown in quotes with escapes.
Field text(std::string_view name, std::string_view v);
// A value shown as is (numbers, display texts).
Field display(std::string_view name, std::string_view v);
template <class N>
  requires std::is_arithmetic_v<N>
Field num(std::string_view name, N v) {
  return Field{std::string(name), std::to_string(v)};
}

namespace detail {
struct SpanData;
}

// A span: a named scope with fields. Events emitted while a span is entered
// (and spans created inside it) are its children.
class Span {
 public:
  Span() = default;  // no span
  Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields = {});
  bool is_none() const noexcept { return !d_; }
  // Sets (or replaces) a field's value.
  void record(Field f) const;
  // The rendered value of a field, if it has one.
  std::optional<std::string> field(std::string_view name) const;
  bool has_field(std::string_view name) const;
  std::string name() const;

  class Entered {
   public:
    explicit Entered(const Span &s);
    ~Entered();
    Entered(const Entered &) = delete;

   private:
    bool pushed_;
  };
  Entered enter() const { return Entered(*this); }

  static Span current();
  const std::shared_ptr<detail::SpanData> &data() const noexcept { return d_; }

 private:
  std::shared_ptr<detail::SpanData> d_;
};

// The fast check that comes before any rendering.
bool enabled(Level level) noexcept;

// Emits one event inside the current span.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// ---- sinks -----------------------------------------------------------------

struct OwnedMetadata;

// An event's level and target, the target borrowed from the event.
struct Metadata {
  Level level;
  std::string_view target;
  // A copy that owns its target, to outlive the event (the buffered sink's queue).
  OwnedMetadata to_owned() const;
};

struct OwnedMetadata {
  Level level;
  std::string target;
  Metadata borrow() const noexcept { return Metadata{level, target}; }
};
inline OwnedMetadata Metadata::to_owned() const { return OwnedMetadata{level, std::string(target)}; }

class Sink {
 public:
  virtual ~Sink() = default;
  // Called concurrently from any emitting thread.
  virtual void on_event(const Metadata &meta, std::string_view text) = 0;
};

// Forwards to the logging front-end's process logger (zul/log.hpp: the
// logger that the logging set-up plugs in; events are dropped until then).
class LogSink final : public Sink {
 public:
  void on_event(const Metadata &meta, std::string_view text) override;
};

// Forwards to GLib structured logging, the target as log domain. Trace events
// are not passed on; Error events go at GLib's non-fatal critical level.
class GlibSink final : public Sink {
 public:
  void on_event(const Metadata &meta, std::string_view text) override;
};

// Queues lines to a thread ("wuk/buf-sink-N") that hands them to the inner
// sink in order. A full queue never blocks a runtime thread for longer than a
// short bound: such events are dropped and counted, and the drop is reported
// once in the log. A failing inner sink is counted and skipped, never ends
// the process.
class BufferedSink final : public Sink {
 public:
  // Capacity 0 hands each event over: its sender waits until the worker has
  // taken it.
  static std::shared_ptr<BufferedSink> with_capacity(std::shared_ptr<Sink> inner, std::size_t capacity);
  ~BufferedSink() override;
  void on_event(const Metadata &meta, std::string_view text) override;
  // Returns after every event queued before the call reached the inner sink.
  void flush();
  std::uint64_t dropped() const noexcept;
  std::uint64_t failed() const noexcept;
  struct State;

 private:
  BufferedSink() = default;
  std::shared_ptr<State> st_;
  std::thread worker_;
};

// The maximum level of the events LogSink passes on (LogSink drops what it excludes).
void set_process_log_max_level(LevelFilter f) noexcept;

// ---- subscriber ------------------------------------------------------------

struct GlobalInstallError {
  std::string display() const { return "cannot install subscriber in global context another one already set"; }
};
struct ReloadError {
  std::string display() const { return "cannot reload max level"; }
};

namespace detail {
struct ReloadableLevel;
}

// Changes the maximum level of the installed subscriber; does not keep it alive.
class MaxLevelHandle {
 public:
  MaxLevelHandle() = default;
  explicit MaxLevelHandle(std::weak_ptr<detail::ReloadableLevel> w) : w_(std::move(w)) {}
  Result<Ok, ReloadError> set_max_level(LevelFilter f) const;
  std::optional<LevelFilter> max_level() const;

 private:
  std::weak_ptr<detail::ReloadableLevel> w_;
};

class Subscriber {
 public:
  static std::unique_ptr<Subscriber> with_max_level(std::shared_ptr<Sink> sink, LevelFilter level);
  MaxLevelHandle handle() const;
  // Makes this the process-wide subscriber (once per process).
  static Result<Ok, GlobalInstallError> try_global_install(std::unique_ptr<Subscriber> s);
  void on_event(Level level, std::string_view target, std::string_view message,
                std::initializer_list<Field> fields);
  LevelFilter max_level() const;
  ~Subscriber();

 private:
  Subscriber() = default;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<detail::ReloadableLevel> level_;
};

Result<MaxLevelHandle, GlobalInstallError> try_global_install_with_sink(std::shared_ptr<Sink> sink,
                                                                        LevelFilter level);
namespace logsink {
Result<MaxLevelHandle, GlobalInstallError> try_global_install();
Result<MaxLevelHandle, GlobalInstallError> try_global_install_buffered();
}  // namespace logsink
namespace glib {
Result<MaxLevelHandle, GlobalInstallError> try_global_install();
Result<MaxLevelHandle, GlobalInstallError> try_global_install_buffered();
}  // namespace glib

// The transport's logging initialisation: the GLib sink, through the buffered
// sink thread when asked. The framework's logging set-up calls it once per
// process; the GLib bridges then carry the events into its log.
Result<MaxLevelHandle, GlobalInstallError> init_tracing_logging(bool buffered);

// Test hook: every event, whatever its level, goes to the callback (with the
// current span's name, empty outside one) instead of the subscriber. An empty
// function removes the hook; once that returns no call is under way. The
// callback runs under the hook's lock, so it must not log itself.
using EventCapture = std::function<void(Level, std::string_view target, std::string_view message,
                                        const std::string &span)>;
void set_event_capture(EventCapture capture);

// Renders one event as the subscriber does (exposed for tests).
std::string render_event(std::string_view message, std::initializer_list<Field> fields);

}  // namespace wuk::log
