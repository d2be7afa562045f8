/*
 * Runs the work of each connection's handler on the main thread. A task dispatched there outside
 * another task runs at once; otherwise it joins a locked queue, and one GLib source on the default
 * context drains it. While a task runs, its connection's handler is moved out of the thread-local
 * table, and it goes back afterwards if the task left it in the slot. Timers go through a
 * replaceable scheduler, and warnings can be limited to one per site.
 */
#include <zul/seamless/handle.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <glib.h>

#include <zul/core/fatal.hpp>
#include <zul/log.hpp>
#include <zul/seamless/handler.hpp>

#include "log/sanitize.h"

namespace zul::seamless {

namespace {

// A default id means that no thread has been recorded yet.
std::atomic<std::thread::id> handle_main_thread{};

struct HandleQueue {
  std::mutex mutex;
  std::deque<std::pair<std::uint64_t, HandlerTask>> tasks;
};

HandleQueue &handle_queue() {
  static auto *q = new HandleQueue();
  return *q;
}

// True from the first queued task until the drain begins, so a burst of tasks shares one source.
std::atomic<bool> handle_drain_scheduled{false};
// True while run_handler_tasks is on this thread's stack; dispatch_to_handler then queues instead
// of nesting.
thread_local bool handle_in_handler = false;

struct HandleTable {
  std::map<std::uint64_t, HandlerSlot> handlers;
  bool borrowed = false;
};

// Each thread has its own table, so it needs no lock, but a lookup from another thread finds
// nothing of the main thread's handlers.
HandleTable &handle_table() {
  static thread_local HandleTable table;
  return table;
}

class HandleGlibScheduler : public MainScheduler {
 public:
  std::uint64_t now_ms() override {
    const gint64 us = g_get_real_time();
    return us <= 0 ? 0 : static_cast<std::uint64_t>(us) / 1000;
  }
  // The wait is rounded up to whole milliseconds, so it is not cut short: 1 ns waits 1 ms, and 0
  // becomes an idle source. after_on_main caps the delay at the signed 64-bit maximum, so the
  // rounding cannot wrap.
  void after(std::uint64_t delay_ns, std::function<void()> action) override {
    auto *fn = new std::function<void()>(std::move(action));
    // GLib counts milliseconds in a guint: longer waits wait the longest it can.
    const std::uint64_t ms = (delay_ns + 999999) / 1000000;
    GSource *source = ms == 0 ? g_idle_source_new() : g_timeout_source_new(ms > G_MAXUINT ? G_MAXUINT : ms);
    // Now means soon, at the default priority as a timer's: an idle
    // source waited behind every frame of a main loop that never pauses.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        +[](gpointer data) -> gboolean {
          auto *f = static_cast<std::function<void()> *>(data);
          // Moved to the stack, the action and its captures die when this callback returns; the
          // destroy notify then deletes an empty function.
          auto once = std::move(*f);
          *f = nullptr;
          if (once) once();
          return G_SOURCE_REMOVE;
        },
        fn, +[](gpointer data) { delete static_cast<std::function<void()> *>(data); });
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
  }
};

struct HandleSchedulerSlot {
  std::mutex mutex;
  std::shared_ptr<MainScheduler> scheduler = std::make_shared<HandleGlibScheduler>();
};

HandleSchedulerSlot &handle_scheduler_slot() {
  static auto *s = new HandleSchedulerSlot();
  return *s;
}

// The returned reference keeps the scheduler alive through the call even if another thread
// replaces it, and the lock is not held meanwhile.
std::shared_ptr<MainScheduler> handle_scheduler() {
  auto &s = handle_scheduler_slot();
  std::lock_guard l(s.mutex);
  return s.scheduler;
}

void handle_schedule_drain() {
  GSource *source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      +[](gpointer) -> gboolean {
        if (handle_main_thread.load() == std::thread::id()) record_main_thread();
        // Cleared before draining. Cleared afterwards, a task queued between the last empty check
        // and the clear would find the flag set and wait with no drain coming.
        handle_drain_scheduled.store(false, std::memory_order_release);
        run_handler_tasks(0, nullptr);
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
  if (g_source_attach(source, g_main_context_default()) == 0) zul::fatal("could not schedule the seamless drain");
  g_source_unref(source);
}

// The slot is the task's to fill, keep or empty. While the task runs the table has no entry for
// this id, so handler_of returns null for it.
void handle_run_task(std::uint64_t id, HandlerTask &task) {
  HandleTable &table = handle_table();
  if (table.borrowed) zul::fatal("the seamless handler table is borrowed twice");
  HandlerSlot slot;
  table.borrowed = true;
  if (auto it = table.handlers.find(id); it != table.handlers.end()) {
    slot = std::move(it->second);
    table.handlers.erase(it);
  }
  table.borrowed = false;
  bool failed = false;
  try {
    task(slot);
  } catch (const std::exception &e) {
    failed = true;
    ZUL_LOG_ERROR(kSeamlessTarget, "SEAMLESS: handler task for conn {} panicked; dropped the task ({})", id,
                  zul::sanitize::sanitize_log(e.what()));
  } catch (...) {
    failed = true;
    ZUL_LOG_ERROR(kSeamlessTarget, "SEAMLESS: handler task for conn {} panicked; dropped the task", id);
  }
  // An empty slot stores nothing, which is how shutdown_handler removes a handler.
  if (!slot) return;
  if (failed) ZUL_LOG_WARN(kSeamlessTarget, "SEAMLESS: handler task panicked; keeping the handler for conn {}", id);
  auto &entry = table.handlers[id];
  // Filled only if a handler was stored for this id while the task ran. The one the task held
  // wins, and the other is destroyed after the entry is settled.
  if (entry) {
    ZUL_LOG_WARN(kSeamlessTarget, "SEAMLESS: replaced a handler created during a task for conn {}", id);
    HandlerSlot other = std::move(entry);
    entry = std::move(slot);
    other.reset();
  } else {
    entry = std::move(slot);
  }
}

struct HandleWarnedSites {
  std::mutex mutex;
  std::set<std::string, std::less<>> sites;
};

HandleWarnedSites &handle_warned_sites() {
  static auto *w = new HandleWarnedSites();
  return *w;
}

}  // namespace

// The first caller wins; later calls change nothing.
void record_main_thread() {
  std::thread::id none{};
  handle_main_thread.compare_exchange_strong(none, std::this_thread::get_id());
}

bool is_main_thread() { return handle_main_thread.load() == std::this_thread::get_id(); }

void set_main_scheduler(std::shared_ptr<MainScheduler> scheduler) {
  auto &s = handle_scheduler_slot();
  std::lock_guard l(s.mutex);
  s.scheduler = scheduler ? std::move(scheduler) : std::make_shared<HandleGlibScheduler>();
}

std::uint64_t now_ms() { return handle_scheduler()->now_ms(); }

void dispatch_to_handler(std::uint64_t conn_id, HandlerTask task) {
  if (is_main_thread() && !handle_in_handler) {
    run_handler_tasks(conn_id, std::move(task));
    return;
  }
  {
    auto &q = handle_queue();
    std::lock_guard l(q.mutex);
    q.tasks.emplace_back(conn_id, std::move(task));
  }
  // The task is already in the queue here, so a drain that is still pending will find it. Only the
  // caller that turns the flag on attaches a source.
  if (handle_drain_scheduled.exchange(true)) return;
  handle_schedule_drain();
}

// Queued tasks run before first, so older work keeps its place. Tasks queued by first itself wait
// for the scheduled drain.
void run_handler_tasks(std::uint64_t conn_id, HandlerTask first) {
  const bool previous = handle_in_handler;
  handle_in_handler = true;
  struct Restore {
    bool previous;
    ~Restore() { handle_in_handler = previous; }
  } restore{previous};
  for (;;) {
    std::pair<std::uint64_t, HandlerTask> entry;
    {
      auto &q = handle_queue();
      // Released before the task runs, since the task may dispatch and take this mutex again.
      std::lock_guard l(q.mutex);
      if (q.tasks.empty()) break;
      entry = std::move(q.tasks.front());
      q.tasks.pop_front();
    }
    handle_run_task(entry.first, entry.second);
  }
  if (first) handle_run_task(conn_id, first);
}

// Creates the handler on first use. The task may run later, so activity is tested again before
// creating one; if creation fails, the action is dropped.
void with_handler(const SharedConnState &state, std::function<void(MacosPlatformHandler &)> action) {
  if (!state || !state->is_active()) return;
  dispatch_to_handler(state->id(), [state, action = std::move(action)](HandlerSlot &slot) {
    if (!slot) {
      if (!state->is_active()) return;
      ZUL_LOG_INFO(kSeamlessTarget, "SEAMLESS: creating platform handler on the main thread");
      slot = MacosPlatformHandler::create(state);
      if (!slot) return;
    }
    action(*slot);
  });
}

void shutdown_handler(const SharedConnState &state) {
  if (!state) return;
  // Set before dispatching, so a with_handler task that runs later does not create the handler
  // again.
  state->set_active(false);
  const std::uint64_t id = state->id();
  dispatch_to_handler(id, [id](HandlerSlot &slot) {
    // Moving it out empties the slot, so it is not put back. The handler's destructor calls
    // unregister; without a handler that is done here.
    HandlerSlot handler = std::move(slot);
    if (!handler) {
      unregister(id);
      return;
    }
    handler->cleanup_all();
    handler.reset();
  });
}

MacosPlatformHandler *handler_of(std::uint64_t conn_id) {
  auto &t = handle_table();
  auto it = t.handlers.find(conn_id);
  return it == t.handlers.end() ? nullptr : it->second.get();
}

void reset_handlers_for_tests() {
  std::map<std::uint64_t, HandlerSlot> dropped;
  // The handlers end up in a local declared before the lock, so they are destroyed after the queue
  // mutex is released.
  dropped.swap(handle_table().handlers);
  auto &q = handle_queue();
  std::lock_guard l(q.mutex);
  q.tasks.clear();
}

void after_on_main(std::uint64_t seconds, std::uint32_t nanoseconds, std::function<void()> action) {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t ns = kMax;
  // Waits too long for signed 64-bit nanoseconds become the maximum: seconds above 9223372036 skip
  // the multiplication, which could wrap. 2 s and 500 ns give 2000000500.
  if (seconds <= kMax / 1000000000u) {
    const std::uint64_t base = seconds * 1000000000u;
    if (base <= kMax - nanoseconds) ns = base + nanoseconds;
  }
  handle_scheduler()->after(ns, std::move(action));
}

// The site is marked even if warnings are off, and detail is called only when the line will be
// logged.
void warn_once_text(std::string_view site, const std::function<std::string()> &detail) {
  {
    auto &w = handle_warned_sites();
    std::lock_guard l(w.mutex);
    if (!w.sites.emplace(site).second) return;
  }
  if (!zul::log::enabled(zul::log::Level::Warn, kSeamlessTarget)) return;
  ZUL_LOG_WARN(kSeamlessTarget, "SEAMLESS: {} — {}", site, detail());
}

void reset_warned_sites_for_tests() {
  auto &w = handle_warned_sites();
  std::lock_guard l(w.mutex);
  w.sites.clear();
}

bool main_thread_marker(std::string_view site) {
  if (is_main_thread()) return true;
  ZUL_LOG_WARN(kSeamlessTarget, "SEAMLESS: {} skipped — not on the main thread (glib loop thread in sdk builds)",
               site);
  return false;
}

}  // namespace zul::seamless
