// Log events of the stream layer. Every event has the target
// "ZUL:zul-transport"; events about one stream carry that stream's span, whose
// field "name" holds the stream's log name.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wuk::transport {

inline constexpr std::string_view LOG_TARGET = "ZUL:zul-transport";

enum class LogLevel { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// A logging span: a named context with a fixed set of fields whose values can
// be recorded later. Shared by a stream's handle and its workers.
class Span {
 public:
  static std::shared_ptr<Span> create(std::string name, std::vector<std::string> fields);
  static std::shared_ptr<Span> disabled();

  bool enabled() const { return enabled_; }
  const std::string &name() const { return name_; }
  bool has_field(std::string_view field) const;
  const std::vector<std::string> &field_names() const { return fields_; }
  // Records a value into a declared field; fields not declared are ignored.
  void record(std::string_view field, std::string value);
  std::optional<std::string> field_value(std::string_view field) const;
  // "name{field=value ...}" as shown beside each event.
  std::string context() const;

 private:
  Span(std::string name, std::vector<std::string> fields, bool enabled);
  std::string name_;
  std::vector<std::string> fields_;
  bool enabled_;
  mutable std::mutex mutex_;
  std::vector<std::optional<std::string>> values_;
};

struct LogRecord {
  LogLevel level;
  std::string_view target;
  std::string message;
  std::string span;  // context of the span, empty outside one
};

// The span that events without an explicit span are emitted in.
class SpanGuard {
 public:
  explicit SpanGuard(const Span *span);
  ~SpanGuard();
  SpanGuard(const SpanGuard &) = delete;
  SpanGuard &operator=(const SpanGuard &) = delete;
  static const Span *current();

 private:
  const Span *previous_;
};

bool log_enabled(LogLevel level);
void log_event(LogLevel level, std::string message, const Span *span = SpanGuard::current());
// Events up to this level go to GLib structured logging (default: Info).
void set_max_log_level(LogLevel level);
// Test hook: every event, whatever its level, is handed to the callback
// (and not to GLib). An empty function removes the hook.
void set_log_capture(std::function<void(const LogRecord &)> capture);

}  // namespace wuk::transport

#define WUK_LOG(level, span, ...)                                                  \
  do {                                                                             \
    if (::wuk::transport::log_enabled(level)) ::wuk::transport::log_event(level, __VA_ARGS__, span); \
  } while (0)
