/*
 * Turns log events into text lines and hands them to a sink, with spans supplying the context in
 * front of the message. An event goes from emit, past the process-wide threshold g_max, to the one
 * installed Subscriber, which renders it with the thread's current span and that span's ancestors
 * and calls its Sink. LogSink passes the line to the zul::log facade, GlibSink to g_log, and
 * BufferedSink to a worker thread that calls another sink. An installed event capture takes events
 * before all this. Without a capture, events emitted before a subscriber is installed are dropped.
 */
#include "wuk/runtime/log.h"

#include <zul/log.hpp>

#include <glib.h>
#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <shared_mutex>

#include "wuk/runtime/quote.h"
#include "wuk/runtime/runtime.h"

namespace wuk::log {

namespace detail {
// The mutex guards fields alone: the other members are set in the Span constructor and only read
// afterwards. The strong parent link keeps ancestors alive for rendering even when their own
// handles are gone.
struct SpanData {
  Level level;
  std::string target;
  std::string name;
  std::shared_ptr<SpanData> parent;
  mutable std::mutex m;
  std::vector<Field> fields;
};
struct ReloadableLevel {
  std::shared_mutex m;
  LevelFilter level;
};
}  // namespace detail

namespace {
// Spans entered on this thread, innermost last. Other threads do not see them, so a span has to be
// entered on each thread that should log under it.
thread_local std::vector<std::shared_ptr<detail::SpanData>> tl_stack;
// A copy of the installed subscriber's level, which lets enabled and emit turn events away without
// taking that level's lock.
std::atomic<int> g_max{static_cast<int>(LevelFilter::Off)};
std::atomic<Subscriber *> g_sub{nullptr};
std::atomic<int> g_process_max{static_cast<int>(LevelFilter::Trace)};
std::atomic<std::uint64_t> g_thread_counter{0};

bool passes(Level l, LevelFilter f) noexcept { return static_cast<int>(l) <= static_cast<int>(f); }


// Appends one line: spans from the outermost in, then the message, then the event's fields. Span
// conn with field id=7 around span stream gives "conn{id=7}:stream: opened n=2". Fields not yet
// recorded are left out, and a span without recorded fields gets no braces.
void render_into(std::string &buf, std::string_view message, std::initializer_list<Field> fields,
                 LevelFilter max) {
  // Follows the parent links of the innermost entered span, not the stack, so a span shows the
  // ancestors it was created under. Raw pointers suffice because the stack's top entry owns the
  // chain during this call.
  std::vector<detail::SpanData *> chain;
  if (!tl_stack.empty())
    for (auto *s = tl_stack.back().get(); s; s = s->parent.get()) chain.push_back(s);
  bool any = false;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto *s = *it;
    if (!passes(s->level, max)) continue;
    any = true;
    buf += s->name;
    // Another thread may hold the same span and call record on it while this one renders.
    std::lock_guard l(s->m);
    bool open = false;
    for (const auto &f : s->fields) {
      if (!f.recorded) continue;
      buf += open ? " " : "{";
      open = true;
      buf += f.name;
      buf += '=';
      buf += f.value;
    }
    if (open) buf += '}';
    buf += ':';
  }
  if (any) buf += ' ';
  buf += message;
  for (const auto &f : fields) {
    if (!f.recorded) continue;
    buf += ' ';
    buf += f.name;
    buf += '=';
    buf += f.value;
  }
}
}  // namespace

// The two differ in quoting: text passes the value through debug_quoted, while display stores it
// as it is.
Field text(std::string_view name, std::string_view v) { return Field{std::string(name), wuk::debug_quoted(v)}; }
Field display(std::string_view name, std::string_view v) { return Field{std::string(name), std::string(v)}; }

// ---- spans -----------------------------------------------------------------

Span::Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields)
    : d_(std::make_shared<detail::SpanData>()) {
  d_->level = level;
  d_->target = std::string(target);
  d_->name = std::string(name);
  d_->fields = std::move(fields);
  // The parent is fixed here, from the creating thread's current span; entering the span elsewhere
  // later does not change it.
  if (!tl_stack.empty()) d_->parent = tl_stack.back();
}

// A field keeps its place when its value is replaced, so rendering order is the order of first
// appearance. A span without data ignores the call.
void Span::record(Field f) const {
  if (!d_) return;
  std::lock_guard l(d_->m);
  for (auto &x : d_->fields)
    if (x.name == f.name) {
      x = std::move(f);
      return;
    }
  d_->fields.push_back(std::move(f));
}

// A field that is declared but not yet recorded gives nullopt here, while has_field answers true
// for it.
std::optional<std::string> Span::field(std::string_view name) const {
  if (!d_) return std::nullopt;
  std::lock_guard l(d_->m);
  for (auto &x : d_->fields)
    if (x.name == name && x.recorded) return x.value;
  return std::nullopt;
}

bool Span::has_field(std::string_view name) const {
  if (!d_) return false;
  std::lock_guard l(d_->m);
  for (auto &x : d_->fields)
    if (x.name == name) return true;
  return false;
}

std::string Span::name() const { return d_ ? d_->name : std::string(); }

// Remembers whether it pushed, so that a span without data leaves the stack alone on both ends.
Span::Entered::Entered(const Span &s) : pushed_(static_cast<bool>(s.d_)) {
  if (pushed_) tl_stack.push_back(s.d_);
}
Span::Entered::~Entered() {
  // Removes whatever is on top, so guards must end on the thread that made them and in reverse
  // order of entry.
  if (pushed_) tl_stack.pop_back();
}

Span Span::current() {
  Span s;
  if (!tl_stack.empty()) s.d_ = tl_stack.back();
  return s;
}

// ---- events ----------------------------------------------------------------

namespace {
// Lets emit skip the mutex while no hook is set. It is a hint only: the hook itself is looked at
// under the lock.
std::atomic<bool> g_capture_installed{false};
std::mutex g_capture_mutex;
EventCapture g_capture;
}  // namespace

void set_event_capture(EventCapture capture) {
  std::lock_guard lock(g_capture_mutex);
  g_capture = std::move(capture);
  g_capture_installed.store(static_cast<bool>(g_capture), std::memory_order_release);
}

// A capture receives events of whatever level, so while one is installed all levels count as
// enabled, even with no subscriber.
bool enabled(Level level) noexcept {
  return static_cast<int>(level) <= g_max.load(std::memory_order_relaxed) ||
         g_capture_installed.load(std::memory_order_relaxed);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (g_capture_installed.load(std::memory_order_acquire)) {
    // Called under the lock: once the hook is removed, no call is under way.
    std::lock_guard lock(g_capture_mutex);
    // The hook may have been removed between the flag's test and the lock; the event then goes on
    // to the subscriber. A hook that is present replaces the subscriber for this event. It must
    // not emit events itself, as the mutex is not recursive.
    if (g_capture) {
      auto span = Span::current();
      g_capture(level, target, message, span.is_none() ? std::string() : span.name());
      return;
    }
  }
  if (static_cast<int>(level) > g_max.load(std::memory_order_relaxed)) return;
  Subscriber *s = g_sub.load(std::memory_order_acquire);
  if (!s) return;
  s->on_event(level, target, message, fields);
}

std::string render_event(std::string_view message, std::initializer_list<Field> fields) {
  std::string buf;
  // With Trace as the limit, no span is left out for its level.
  render_into(buf, message, fields, LevelFilter::Trace);
  return buf;
}

// ---- subscriber ------------------------------------------------------------

std::unique_ptr<Subscriber> Subscriber::with_max_level(std::shared_ptr<Sink> sink, LevelFilter level) {
  std::unique_ptr<Subscriber> s(new Subscriber());
  s->sink_ = std::move(sink);
  s->level_ = std::make_shared<detail::ReloadableLevel>();
  // Needs no lock, as no handle shares the level yet.
  s->level_->level = level;
  return s;
}

Subscriber::~Subscriber() = default;

MaxLevelHandle Subscriber::handle() const { return MaxLevelHandle(level_); }

LevelFilter Subscriber::max_level() const {
  std::shared_lock l(level_->m);
  return level_->level;
}

void Subscriber::on_event(Level level, std::string_view target, std::string_view message,
                          std::initializer_list<Field> fields) {
  // Read once, so that the event and its spans are judged by the same level even if a handle
  // changes it meanwhile.
  LevelFilter max = max_level();
  if (!passes(level, max)) return;
  // A per-thread buffer, reused from event to event; an event emitted while
  // it is in use (from inside a sink) gets a temporary one.
  thread_local std::string buf;
  thread_local bool busy = false;
  std::string tmp;
  std::string &out = busy ? tmp : buf;
  // The old value is put back at the end, not false: after a nested event the outer one is still
  // using the shared buffer. Since exceptions are swallowed below, the restore is reached after a
  // failure too.
  bool was_busy = busy;
  busy = true;
  out.clear();
  try {
    render_into(out, message, fields, max);
    sink_->on_event(Metadata{level, target}, out);
  } catch (...) {
    // Rendering or a direct sink failed: the event is dropped.
  }
  busy = was_busy;
}

Result<Ok, GlobalInstallError> Subscriber::try_global_install(std::unique_ptr<Subscriber> s) {
  Subscriber *expected = nullptr;
  Subscriber *raw = s.get();
  // Succeeds just for the first caller. On failure s still owns the subscriber and destroys it on
  // return.
  if (!g_sub.compare_exchange_strong(expected, raw, std::memory_order_acq_rel)) return err(GlobalInstallError{});
  s.release();  // lives for the rest of the process
  // Opened after the pointer is in place. Between the two steps events still meet the old
  // threshold and are dropped.
  g_max.store(static_cast<int>(raw->max_level()), std::memory_order_release);
  return ok;
}

Result<Ok, ReloadError> MaxLevelHandle::set_max_level(LevelFilter f) const {
  // The handle does not keep the level alive: once the subscriber is gone, the change is refused.
  auto lv = w_.lock();
  if (!lv) return err(ReloadError{});
  {
    std::unique_lock l(lv->m);
    lv->level = f;
  }
  Subscriber *s = g_sub.load(std::memory_order_acquire);
  // Only the installed subscriber's level may move the global threshold. Comparing the shared
  // level object tells it from a subscriber that was built but not installed.
  if (s && s->handle().w_.lock() == lv) g_max.store(static_cast<int>(f), std::memory_order_release);
  return ok;
}

std::optional<LevelFilter> MaxLevelHandle::max_level() const {
  auto lv = w_.lock();
  if (!lv) return std::nullopt;
  std::shared_lock l(lv->m);
  return lv->level;
}

Result<MaxLevelHandle, GlobalInstallError> try_global_install_with_sink(std::shared_ptr<Sink> sink,
                                                                        LevelFilter level) {
  auto s = Subscriber::with_max_level(std::move(sink), level);
  // Has to be taken before s is moved into the installation.
  auto h = s->handle();
  auto r = Subscriber::try_global_install(std::move(s));
  if (r.is_err()) return err(GlobalInstallError{});
  return h;
}

Result<MaxLevelHandle, GlobalInstallError> init_tracing_logging(bool buffered) {
  return buffered ? glib::try_global_install_buffered() : glib::try_global_install();
}

namespace {
Result<MaxLevelHandle, GlobalInstallError> install(std::shared_ptr<Sink> sink, bool buffered, LevelFilter level) {
  // Room for 4096 queued items; beyond that, senders wait as described at push.
  if (buffered) sink = BufferedSink::with_capacity(std::move(sink), 4096);
  return try_global_install_with_sink(std::move(sink), level);
}
}  // namespace

namespace logsink {
Result<MaxLevelHandle, GlobalInstallError> try_global_install() {
  return install(std::make_shared<LogSink>(), false, LevelFilter::Trace);
}
Result<MaxLevelHandle, GlobalInstallError> try_global_install_buffered() {
  return install(std::make_shared<LogSink>(), true, LevelFilter::Trace);
}
}  // namespace logsink

namespace glib {
Result<MaxLevelHandle, GlobalInstallError> try_global_install() {
  // GlibSink discards Trace, so a Debug threshold stops those events before they are rendered.
  return install(std::make_shared<GlibSink>(), false, LevelFilter::Debug);
}
Result<MaxLevelHandle, GlobalInstallError> try_global_install_buffered() {
  return install(std::make_shared<GlibSink>(), true, LevelFilter::Debug);
}
}  // namespace glib

// ---- sinks -----------------------------------------------------------------

void set_process_log_max_level(LevelFilter f) noexcept { g_process_max.store(static_cast<int>(f)); }

// The emitting call site is not carried: the sink's own location is given.
void LogSink::on_event(const Metadata &meta, std::string_view text) {
  if (!passes(meta.level, static_cast<LevelFilter>(g_process_max.load(std::memory_order_relaxed)))) return;
  // Asked here because the facade's write does not consult the logger's filter; it also saves
  // copying text nobody will write.
  if (!zul::log::enabled(meta.level, meta.target)) return;
  zul::log::write(meta.level, meta.target, "plov_zul_transport_runtime::sinks", __FILE__, __LINE__, std::string(text));
}

void GlibSink::on_event(const Metadata &meta, std::string_view text) {
  GLogLevelFlags level;
  switch (meta.level) {
    case Level::Trace: return;
    case Level::Debug: level = G_LOG_LEVEL_DEBUG; break;
    case Level::Info: level = G_LOG_LEVEL_INFO; break;
    case Level::Warn: level = G_LOG_LEVEL_WARNING; break;
    default:
      // GLib's own error level ends the process; critical does not.
      level = G_LOG_LEVEL_CRITICAL;
      break;
  }
  // Through g_log, so that a handler set for the domain (g_log_set_handler)
  // and the default handler see the line as they see any library's; without
  // either, GLib hands it on to the structured writer as usual. The text is
  // an argument, never a format.
  const std::string domain(meta.target);
  // g_log needs NUL-terminated strings, which a view does not promise. A NUL inside the text would
  // end the line there.
  const std::string message(text);
  g_log(domain.c_str(), level, "%s", message.c_str());
}

// Shared by the sink and its worker thread. One queue carries log lines and control items alike,
// so a flush or stop takes effect after everything queued before it.
struct BufferedSink::State {
  enum class Kind { Log, Flush, Stop };
  struct Ack {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  struct Item {
    Kind kind;
    OwnedMetadata meta{Level::Trace, {}};
    std::string text;
    std::shared_ptr<Ack> ack;
  };
  std::mutex m;
  std::condition_variable not_empty, not_full;
  std::deque<Item> q;
  // 0: a hand-over queue; each sender waits until the worker has taken its item.
  std::size_t cap = 1;
  // Ticket counters for the hand-over queue. Items leave in the order they came, so the item
  // numbered 3 has been taken once taken reaches 3.
  std::uint64_t pushed = 0, taken = 0;
  std::shared_ptr<Sink> inner;
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> failed{0};
  // This flag and the next belong to the worker thread alone and need no lock.
  bool drop_reported = false;
  bool failure_reported = false;

  // Runtime threads wait at most this long for room; other threads wait.
  static constexpr auto kRuntimeWait = std::chrono::milliseconds(200);

  // Returns false only when a bounded wait finds no room; the item is then lost and the caller
  // counts it. After a timed-out hand-over wait the result is still true, since the item is in the
  // queue.
  bool push(Item it, bool bounded_wait) {
    std::unique_lock l(m);
    const std::size_t room = cap == 0 ? 1 : cap;
    if (bounded_wait) {
      if (!not_full.wait_for(l, kRuntimeWait, [&] { return q.size() < room; })) return false;
    } else {
      not_full.wait(l, [&] { return q.size() < room; });
    }
    q.push_back(std::move(it));
    const std::uint64_t mine = ++pushed;
    not_empty.notify_one();
    if (cap == 0) {
      // The item is queued and will be delivered; a runtime thread waits for
      // the hand-over no longer than it would for room.
      if (bounded_wait)
        not_full.wait_for(l, kRuntimeWait, [&] { return taken >= mine; });
      else
        not_full.wait(l, [&] { return taken >= mine; });
    }
    return true;
  }

  // Nothing may escape from here: an exception leaving the thread function would end the process.
  void deliver(Level level, std::string_view target, std::string_view text) {
    try {
      inner->on_event(Metadata{level, target}, text);
    } catch (const std::exception &e) {
      report_failure(e.what());
    } catch (...) {
      report_failure("<N/A>");
    }
  }
  void report_failure(const char *what) {
    failed.fetch_add(1, std::memory_order_relaxed);
    if (!failure_reported) {
      failure_reported = true;
      // Goes to stderr rather than through the sink that has just failed.
      std::fprintf(stderr, "wuk: BufferedSink inner sink failed, event dropped (further failures are counted): %s\n",
                   what);
    }
  }

  void run() {
    for (;;) {
      Item it;
      {
        // The lock covers only the removal, so senders can go on queueing while the inner sink is
        // slow.
        std::unique_lock l(m);
        not_empty.wait(l, [&] { return !q.empty(); });
        it = std::move(q.front());
        q.pop_front();
        ++taken;
        // A hand-over queue has senders waiting for their own item's turn.
        if (cap == 0)
          not_full.notify_all();
        else
          not_full.notify_one();
      }
      switch (it.kind) {
        case Kind::Log:
          deliver(it.meta.level, it.meta.target, it.text);
          break;
        case Kind::Flush: {
          // Earlier items have been through the inner sink by now, as this one thread handles them
          // in turn. The inner sink itself is not flushed.
          std::lock_guard l(it.ack->m);
          it.ack->done = true;
          it.ack->cv.notify_all();
          break;
        }
        case Kind::Stop:
          return;
      }
      // Sent once, after a log or flush item has been handled. A drop is therefore noticed no
      // sooner than the next item, and not at all if that item is Stop.
      if (!drop_reported) {
        auto n = dropped.load(std::memory_order_relaxed);
        if (n > 0) {
          drop_reported = true;
          deliver(Level::Warn, kTransportTarget,
                  "Buffered log sink full: " + std::to_string(n) +
                      " events dropped so far; further drops are counted without notice");
        }
      }
    }
  }
};

std::shared_ptr<BufferedSink> BufferedSink::with_capacity(std::shared_ptr<Sink> inner, std::size_t capacity) {
  std::shared_ptr<BufferedSink> s(new BufferedSink());
  s->st_ = std::make_shared<State>();
  s->st_->inner = std::move(inner);
  s->st_->cap = capacity;
  auto n = g_thread_counter.fetch_add(1);
  // Linux thread names hold 15 characters. The prefix takes 13, so sink 123 is named
  // "wuk/buf-sink-12".
  std::string name = "wuk/buf-sink-" + std::to_string(n);
  try {
    s->worker_ = std::thread([st = s->st_] { st->run(); });
    // Named from here so that the name is in place when this call returns.
    pthread_setname_np(s->worker_.native_handle(), name.substr(0, 15).c_str());
  } catch (const std::exception &e) {
    panic(std::string("cannot start buffered-sink thread: ") + e.what());
  }
  return s;
}

BufferedSink::~BufferedSink() {
  // Waits for room without limit, because a lost Stop would leave the join below waiting forever.
  // Items already queued are delivered first.
  st_->push(State::Item{State::Kind::Stop, {Level::Trace, {}}, {}, nullptr}, false);
  if (worker_.joinable()) worker_.join();
}

void BufferedSink::on_event(const Metadata &meta, std::string_view text) {
  // Target and text are copied, since the caller's views may be gone when the worker gets to them.
  State::Item it{State::Kind::Log, meta.to_owned(), std::string(text), nullptr};
  if (!st_->push(std::move(it), rt::is_within_runtime())) st_->dropped.fetch_add(1, std::memory_order_relaxed);
}

// Blocks without limit, on runtime threads too. Calling it from the inner sink would hang, as that
// runs on the very thread that has to answer.
void BufferedSink::flush() {
  // Shared, so that the mutex still exists while the worker unlocks it, even if this call has
  // already returned.
  auto ack = std::make_shared<State::Ack>();
  st_->push(State::Item{State::Kind::Flush, {Level::Trace, {}}, {}, ack}, false);
  std::unique_lock l(ack->m);
  ack->cv.wait(l, [&] { return ack->done; });
}

std::uint64_t BufferedSink::dropped() const noexcept { return st_->dropped.load(); }
std::uint64_t BufferedSink::failed() const noexcept { return st_->failed.load(); }

}  // namespace wuk::log
