/*
 * Routes transport log events either to an installed capture callback or to the runtime's logger,
 * together with the span they belong to. Installing a callback also hooks the runtime's own
 * events, so both sources reach it under one mutex. Spans carry declared fields that are filled in
 * later, and a guard tracks the current span of each thread.
 */
#include "wuk/transport/log.h"

#include <atomic>
#include <mutex>

namespace wuk::transport {

namespace {

// A quick hint read without the lock; capture_fn, checked under capture_mutex, decides.
std::atomic<bool> capture_installed{false};
std::mutex capture_mutex;
std::function<void(const LogRecord &)> capture_fn;
thread_local const Span *current_span = nullptr;

}  // namespace

std::shared_ptr<Span> Span::create(std::string name, std::vector<std::string> fields) {
  std::vector<log::Field> declared;
  for (const auto &f : fields) declared.push_back(log::empty(f));
  return std::shared_ptr<Span>(
      new Span(log::Span(log::Level::Info, LOG_TARGET, name, std::move(declared)), std::move(fields)));
}

std::shared_ptr<Span> Span::disabled() { return std::shared_ptr<Span>(new Span(log::Span(), {})); }

std::shared_ptr<Span> Span::wrap(log::Span inner) { return std::shared_ptr<Span>(new Span(std::move(inner), {})); }

void Span::record(std::string_view field, std::string value) {
  // Values for names not declared at creation are dropped.
  if (!has_field(field)) return;
  inner_.record(log::display(field, value));
}

// Joins the fields that have a value, in declaration order: name "stream" with id 7 and an unset
// peer gives stream{id=7}. With no values only the name is returned, and a disabled span gives an
// empty string.
std::string Span::context() const {
  if (!enabled()) return {};
  std::string out = inner_.name();
  std::string inner;
  for (const auto &f : fields_) {
    auto v = inner_.field(f);
    if (!v) continue;
    if (!inner.empty()) inner += ' ';
    inner += f + "=" + *v;
  }
  if (!inner.empty()) out += "{" + inner + "}";
  return out;
}

// Keeps a raw pointer, so the span must outlive the guard. Null is allowed and clears the current
// span.
SpanGuard::SpanGuard(const Span *span) : previous_(current_span) {
  current_span = span;
  if (span && span->enabled()) entered_.emplace(span->inner());
}

SpanGuard::~SpanGuard() { current_span = previous_; }

const Span *SpanGuard::current() { return current_span; }

bool log_enabled(LogLevel level) {
  return capture_installed.load(std::memory_order_relaxed) || log::enabled(level);
}

void set_log_capture(std::function<void(const LogRecord &)> capture) {
  const bool installed = static_cast<bool>(capture);
  {
    std::lock_guard lock(capture_mutex);
    capture_fn = std::move(capture);
    capture_installed.store(installed);
  }
  // Events that the runtime's workers log for a stream (its subscriber's
  // "Stream closing" and "Stream closed") reach the same callback.
  if (!installed) {
    log::set_event_capture({});
    return;
  }
  log::set_event_capture([](log::Level level, std::string_view target, std::string_view message,
                            const std::string &span) {
    // Under the lock, as in log_event: once the capture is removed (and its
    // owner gone), no call into it is still under way.
    std::lock_guard lock(capture_mutex);
    if (capture_fn) capture_fn(LogRecord{level, target, std::string(message), span});
  });
}

void log_event(LogLevel level, std::string message, const Span *span) {
  if (capture_installed.load(std::memory_order_acquire)) {
    std::lock_guard lock(capture_mutex);
    if (capture_fn) {
      // Called with capture_mutex held, so the callback must not log through here or replace the
      // capture: the mutex is not recursive.
      capture_fn(LogRecord{level, LOG_TARGET, std::move(message), span ? span->context() : std::string()});
      return;
    }
  }
  // Enters the span just for this event, unless it is already the thread's current one, which
  // would nest it twice.
  if (span && span != current_span && span->enabled()) {
    log::Span::Entered entered(span->inner());
    log::emit(level, LOG_TARGET, message);
    return;
  }
  log::emit(level, LOG_TARGET, message);
}

}  // namespace wuk::transport
