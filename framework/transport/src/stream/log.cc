#include "wuk/transport/log.h"

#include <glib.h>

namespace wuk::transport {

namespace {

std::atomic<int> max_level{static_cast<int>(LogLevel::Info)};
std::atomic<bool> capture_installed{false};
std::mutex capture_mutex;
std::function<void(const LogRecord &)> capture_fn;
thread_local const Span *current_span = nullptr;

GLogLevelFlags glib_level(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return G_LOG_LEVEL_CRITICAL;
    case LogLevel::Warn: return G_LOG_LEVEL_WARNING;
    case LogLevel::Info: return G_LOG_LEVEL_INFO;
    default: return G_LOG_LEVEL_DEBUG;
  }
}

}  // namespace

Span::Span(std::string name, std::vector<std::string> fields, bool enabled)
    : name_(std::move(name)), fields_(std::move(fields)), enabled_(enabled), values_(fields_.size()) {}

std::shared_ptr<Span> Span::create(std::string name, std::vector<std::string> fields) {
  return std::shared_ptr<Span>(new Span(std::move(name), std::move(fields), true));
}

std::shared_ptr<Span> Span::disabled() { return std::shared_ptr<Span>(new Span({}, {}, false)); }

bool Span::has_field(std::string_view field) const {
  for (const auto &f : fields_) {
    if (f == field) return true;
  }
  return false;
}

void Span::record(std::string_view field, std::string value) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i] == field) values_[i] = std::move(value);
  }
}

std::optional<std::string> Span::field_value(std::string_view field) const {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i] == field) return values_[i];
  }
  return std::nullopt;
}

std::string Span::context() const {
  if (!enabled_) return {};
  std::lock_guard lock(mutex_);
  std::string out = name_;
  std::string inner;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (!values_[i]) continue;
    if (!inner.empty()) inner += ' ';
    inner += fields_[i] + "=" + *values_[i];
  }
  if (!inner.empty()) out += "{" + inner + "}";
  return out;
}

SpanGuard::SpanGuard(const Span *span) : previous_(current_span) { current_span = span; }
SpanGuard::~SpanGuard() { current_span = previous_; }
const Span *SpanGuard::current() { return current_span; }

bool log_enabled(LogLevel level) {
  return capture_installed.load(std::memory_order_relaxed) ||
         static_cast<int>(level) <= max_level.load(std::memory_order_relaxed);
}

void set_max_log_level(LogLevel level) { max_level.store(static_cast<int>(level)); }

void set_log_capture(std::function<void(const LogRecord &)> capture) {
  std::lock_guard lock(capture_mutex);
  capture_fn = std::move(capture);
  capture_installed.store(static_cast<bool>(capture_fn));
}

void log_event(LogLevel level, std::string message, const Span *span) {
  LogRecord record{level, LOG_TARGET, std::move(message), span ? span->context() : std::string()};
  if (capture_installed.load(std::memory_order_acquire)) {
    std::lock_guard lock(capture_mutex);
    if (capture_fn) {
      capture_fn(record);
      return;
    }
  }
  if (static_cast<int>(level) > max_level.load(std::memory_order_relaxed)) return;
  const std::string domain(LOG_TARGET);
  if (record.span.empty()) {
    g_log_structured(domain.c_str(), glib_level(level), "MESSAGE", "%s", record.message.c_str());
  } else {
    g_log_structured(domain.c_str(), glib_level(level), "ZUL_SPAN", "%s", record.span.c_str(),
                     "MESSAGE", "%s", record.message.c_str());
  }
}

}  // namespace wuk::transport
