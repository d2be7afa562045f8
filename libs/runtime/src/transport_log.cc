#include "wuk/transport/log.h"

#include <atomic>
#include <mutex>

namespace wuk::transport {

namespace {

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
  if (!has_field(field)) return;
  inner_.record(log::display(field, value));
}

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

SpanGuard::SpanGuard(const Span *span) : previous_(current_span) {
  current_span = span;
  if (span && span->enabled()) entered_.emplace(span->inner());
}

SpanGuard::~SpanGuard() { current_span = previous_; }

const Span *SpanGuard::current() { return current_span; }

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

}  // namespace wuk::transport

namespace zul::log {

bool enabled(Level level, const SpanTarget &) noexcept {
  return wuk::transport::capture_installed.load(std::memory_order_relaxed) ||
         wuk::log::enabled(level);
}

void write(Level level, const SpanTarget &target, std::string_view, const char *, std::uint32_t,
           const std::string &message) noexcept {
  using namespace wuk::transport;
  const Span *span = target.span;
  try {
    if (capture_installed.load(std::memory_order_acquire)) {
      std::lock_guard lock(capture_mutex);
      if (capture_fn) {
        // The span the line is emitted in: the target's, else the one current.
        const Span *shown = span ? span : current_span;
        capture_fn(LogRecord{level, target.name, message, shown ? shown->context() : std::string()});
        return;
      }
    }
    if (span && span != current_span && span->enabled()) {
      wuk::log::Span::Entered entered(span->inner());
      wuk::log::emit(level, target.name, message);
      return;
    }
    wuk::log::emit(level, target.name, message);
  } catch (...) {
    // Logging never throws into the code that logs.
  }
}

}  // namespace zul::log
