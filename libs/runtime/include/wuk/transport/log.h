// The transport's logging spans: a stream's named context, whose fields get
// their values later, and the target its events are logged with through the
// one logging front-end (zul/log.hpp):
//
//   ZUL_LOG_WARN(wuk::transport::log_target(span), "Cannot enable feature: {}", name);
//
// Every event has the target "ZUL:zul-transport"; events about one stream are
// emitted inside that stream's span (nullptr: the current one), whose field
// "name" holds its log name.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wuk/runtime/log.h"
#include "wuk/runtime/poll.h"
#include "zul/log.hpp"

namespace wuk::transport {

inline constexpr std::string_view LOG_TARGET = log::kTransportTarget;

using LogLevel = log::Level;

// A stream's logging span: a named context whose declared fields get their
// values later. Shared by a stream's handle and its workers.
class Span {
 public:
  static std::shared_ptr<Span> create(std::string name, std::vector<std::string> fields);
  static std::shared_ptr<Span> disabled();
  // An existing span of the runtime's logging (one a task runs inside), so
  // that components taking a transport span log inside it.
  static std::shared_ptr<Span> wrap(log::Span inner);

  bool enabled() const { return !inner_.is_none(); }
  std::string name() const { return inner_.name(); }
  bool has_field(std::string_view field) const { return inner_.has_field(field); }
  // Records a value into a declared field; fields not declared are ignored.
  void record(std::string_view field, std::string value);
  std::optional<std::string> field_value(std::string_view field) const { return inner_.field(field); }
  // "name{field=value ...}" as shown beside each event.
  std::string context() const;
  const log::Span &inner() const { return inner_; }

 private:
  explicit Span(log::Span inner, std::vector<std::string> fields)
      : inner_(std::move(inner)), fields_(std::move(fields)) {}
  log::Span inner_;
  std::vector<std::string> fields_;
};

struct LogRecord {
  LogLevel level;
  std::string_view target;
  std::string message;
  std::string span;  // context of the span, empty outside one
};

// Enters a span for the events emitted (and spans created) in this scope.
class SpanGuard {
 public:
  explicit SpanGuard(const Span *span);
  ~SpanGuard();
  SpanGuard(const SpanGuard &) = delete;
  SpanGuard &operator=(const SpanGuard &) = delete;
  static const Span *current();

 private:
  const Span *previous_;
  std::optional<log::Span::Entered> entered_;
};

// A future run inside `span`: the span is current during each of its polls
// (and while it is dropped), never in between. A coroutine cannot hold a
// SpanGuard across a suspension: the span would stay current on the thread
// for whatever runs there next, and be undone on the thread that resumes it.
template <class F>
class InSpan {
 public:
  InSpan(F f, std::shared_ptr<const Span> span) : f_(std::move(f)), span_(std::move(span)) {}
  InSpan(InSpan &&) = default;
  ~InSpan() {
    if (f_) {
      SpanGuard guard(span_.get());
      f_.reset();
    }
  }
  auto poll(rt::Context &cx) {
    SpanGuard guard(span_.get());
    return f_->poll(cx);
  }

 private:
  std::optional<F> f_;
  std::shared_ptr<const Span> span_;
};

// The front-end's target for an event inside `span` (nullptr: the current
// one): ZUL_LOG_INFO(log_target(span), ...).
inline zul::log::SpanTarget log_target(const Span *span = nullptr) { return {LOG_TARGET, span}; }
// Test hook: every event, whatever its level, is handed to the callback
// instead of the runtime's subscriber. An empty function removes the hook.
void set_log_capture(std::function<void(const LogRecord &)> capture);

}  // namespace wuk::transport
