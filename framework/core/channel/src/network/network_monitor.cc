// The network monitor: pings of the main channel and the system's
// connectivity reports, turned into online / warning / critical by a state
// machine that an event task on the main context drives.
#include <zul/channel/network_monitor.hpp>

// GCC 12 warns about the optional of a small enum inside the runtime's Poll
// (-Wmaybe-uninitialized, a known false positive for optionals of small types).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <deque>
#include <map>
#include <string>
#include <utility>

#include <fmt/format.h>

#include <wuk/runtime/main_context.h>
#include <wuk/runtime/sync.h>
#include <wuk/runtime/task.h>
#include <zul/core/enum_text.hpp>
#include <zul/log.hpp>

namespace nm = zul::channel::network_monitor;

namespace {

constexpr const char *kMonitorTarget = "ZUL:network-monitor";
// An event offered while ten are waiting is refused, not waited for.
constexpr std::size_t kQueueCapacity = 10;
constexpr std::uint32_t kDefaultTimeoutMs = 10000;

// The event queue: the runtime's bounded queue. Producers (ping feed, timer,
// connectivity handler) hold copies of the sending end; it closes when the
// last one is released or when the event task has ended.
using Sender = wuk::rt::Sender<nm::Event>;

// Never blocks, so timers and signal handlers can call it on the main context. An empty result
// means the event was queued; otherwise the refusal carries the event back, and an error other
// than a full queue counts as closed.
std::optional<nm::Refusal> offer(Sender &sender, nm::Event event) {
  auto result = sender.try_send(event);
  if (result.is_ok()) return std::nullopt;
  return nm::Refusal{event, result.error().is_full() ? nm::Refusal::Reason::Full : nm::Refusal::Reason::Closed};
}

constexpr auto kMonitorRefusalTexts = zul::enum_texts<nm::Refusal::Reason>({
    {nm::Refusal::Reason::Full, "FULL"},
    {nm::Refusal::Reason::Closed, "CLOSED"},
});
static_assert(kMonitorRefusalTexts.covers(nm::Refusal::Reason::Full, nm::Refusal::Reason::Closed));

void log_refusal(const nm::Refusal &refusal) {
  ZUL_LOG_WARN(kMonitorTarget, "Discard of message {}, channel is {}", nm::event_text(refusal.event),
               kMonitorRefusalTexts.text(refusal.reason, "CLOSED"));
}

// Rust-like duration text for the log line ("10s", "1.5s", "250ms").
std::string duration_text(std::uint32_t ms) {
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  // The padding keeps leading zeros: 1050 ms leaves 50, which becomes "050", is trimmed to "05"
  // and gives "1.05s". Without it the result would read "1.5s".
  std::string fraction = fmt::format("{:03}", ms % 1000);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return fmt::format("{}.{}s", ms / 1000, fraction);
}

// Runs the timers on the context that was the thread default at construction. It keeps a reference
// to each source until the timer is removed or the driver is destroyed.
class GLibTimers final : public nm::TimerDriver {
 public:
  GLibTimers() : context_(g_main_context_ref_thread_default()) {}
  ~GLibTimers() override {
    for (auto &[id, source] : sources_) {
      // Destroying detaches the source from its context so it cannot fire again; the unref then
      // drops the reference held by the map. Both are needed.
      g_source_destroy(source);
      g_source_unref(source);
    }
    g_main_context_unref(context_);
  }
  unsigned add_repeating(std::uint32_t interval_ms, std::function<void()> tick) override {
    GSource *source = g_timeout_source_new(interval_ms);
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    // The callback lives on the heap because it must outlast this call. GLib runs the destroy
    // notify when the source is destroyed, which also releases whatever the callback captured,
    // such as a sending end of the queue.
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()> *>(data))();
          return G_SOURCE_CONTINUE;
        },
        new std::function<void()>(std::move(tick)),
        [](gpointer data) { delete static_cast<std::function<void()> *>(data); });
    // GLib ids are greater than zero, which lets State use 0 for "no timer". They are unique only
    // within one context.
    unsigned id = g_source_attach(source, context_);
    sources_.emplace(id, source);
    return id;
  }
  void remove(unsigned id) override {
    // An unknown or already removed id is ignored.
    auto it = sources_.find(id);
    if (it == sources_.end()) return;
    g_source_destroy(it->second);
    g_source_unref(it->second);
    sources_.erase(it);
  }

 private:
  GMainContext *context_;
  std::map<unsigned, GSource *> sources_;
};

// The state machine: the state's number is the status it stands for.
struct State {
  ZulNetworkStatus kind;
  Sender sender;
  std::uint32_t timeout_ms;
  // Zero means that no timer is running.
  unsigned timer_id = 0;
  std::shared_ptr<nm::TimerDriver> timers;

  State(ZulNetworkStatus k, Sender s, std::uint32_t t, std::shared_ptr<nm::TimerDriver> d)
      : kind(k), sender(std::move(s)), timeout_ms(t), timers(std::move(d)) {}
  // A copy would carry the same timer id, and the first of the two to be destroyed would stop the
  // other's timer.
  State(const State &) = delete;
  ~State() { stop_timer(); }

  // Can be called repeatedly: the id is reset to zero, so the destructor does nothing after an
  // explicit stop.
  void stop_timer() {
    if (timer_id == 0) return;
    timers->remove(timer_id);
    ZUL_LOG_DEBUG(kMonitorTarget, "Online timeout ({}) has been removed", timer_id);
    timer_id = 0;
  }
};

// Creates the online state and starts its warning count-down. With a timeout of 0 no timer exists,
// so no PingTimeout is queued and the warning state is not entered.
std::unique_ptr<State> make_online(const Sender &sender, std::uint32_t timeout_ms,
                                   std::shared_ptr<nm::TimerDriver> timers) {
  auto state = std::make_unique<State>(ZUL_NETWORK_STATUS_ONLINE, sender, timeout_ms, timers);
  if (timeout_ms == 0) {
    ZUL_LOG_DEBUG(kMonitorTarget, "Network warning timeout is disabled");
    return state;
  }
  // The timer callback owns its own sending end, so a running timer keeps the queue open until it
  // is removed.
  Sender timer_sender(sender);
  state->timer_id = timers->add_repeating(timeout_ms, [timer_sender]() mutable {
    if (auto refusal = offer(timer_sender, nm::Event::PingTimeout)) log_refusal(*refusal);
  });
  ZUL_LOG_DEBUG(kMonitorTarget, "Online timeout ({}) of {} has begun", state->timer_id, duration_text(timeout_ms));
  return state;
}

// Moves to a state without a timer. The sender, timeout and driver are carried over so that a
// later ping can build a full online state again; the old state is destroyed on return.
std::unique_ptr<State> make_state(ZulNetworkStatus kind, std::unique_ptr<State> from) {
  from->stop_timer();
  return std::make_unique<State>(kind, from->sender, from->timeout_ms, from->timers);
}

// Consumes the current state and returns either the same one or its successor, never null. A ping
// leads to online from any state, a timeout only turns online into warning, and a lost network
// leads to critical.
std::unique_ptr<State> transition(std::unique_ptr<State> state, nm::Event event) {
  if (event == nm::Event::PingReceived) {
    // A ping restarts the warning count-down: the old timer goes first.
    state->stop_timer();
    // Even an online state is rebuilt, since that is what restarts the timer. With the default
    // 10000 ms, a ping handled 6000 ms into the count-down puts the next timeout at 16000 ms.
    return make_online(state->sender, state->timeout_ms, state->timers);
  }
  if (event == nm::Event::PingTimeout) {
    // Timeouts in other states change nothing, so one still queued when the network was lost
    // cannot lower critical to warning.
    if (state->kind == ZUL_NETWORK_STATUS_ONLINE) return make_state(ZUL_NETWORK_STATUS_WARNING, std::move(state));
    return state;
  }
  // Only NetworkUnavailable gets this far. A repeated report keeps the existing critical state.
  if (state->kind == ZUL_NETWORK_STATUS_CRITICAL) return state;
  return make_state(ZUL_NETWORK_STATUS_CRITICAL, std::move(state));
}

// Passed from the C++ constructor to `constructed` (same thread, no reentry).
thread_local nm::Options *pending_options = nullptr;

}  // namespace

// GObject allocates the instance as zeroed memory without running C++ constructors, so the C++
// members live in a separate object that init creates and finalize deletes.
struct _ZulNetworkMonitor {
  GObject parent_instance;
  struct NetworkMonitorData *data;
};

struct NetworkMonitorData {
  std::unique_ptr<State> state;
  // The monitor's own sending end, used by ping_received. It also keeps the queue open in states
  // that have no timer.
  std::optional<Sender> sender;
  GNetworkMonitor *connectivity = nullptr;
  gulong handler_id = 0;
  // The status last announced, kept apart from the state so that update_status can detect a
  // change.
  ZulNetworkStatus status = ZUL_NETWORK_STATUS_ONLINE;
  std::uint32_t timeout_ms = kDefaultTimeoutMs;
  std::shared_ptr<nm::TimerDriver> timers;
};

enum { MONITOR_PROP_0, PROP_STATUS, PROP_NETWORK_WARNING_TIMEOUT_MS, MONITOR_N_PROPS };
static GParamSpec *monitor_properties[MONITOR_N_PROPS];

G_DEFINE_FINAL_TYPE(ZulNetworkMonitor, zul_network_monitor, G_TYPE_OBJECT)

namespace {

// Notifies only on a real change, so a ping that merely restarts the timer is silent. The new
// value is stored first, because handlers of the notification may read the property.
void update_status(ZulNetworkMonitor *self, ZulNetworkStatus status) {
  NetworkMonitorData &d = *self->data;
  if (status == d.status) return;
  d.status = status;
  ZUL_LOG_INFO(kMonitorTarget, "Network status is: {}", nm::status_text(status));
  g_object_notify_by_pspec(G_OBJECT(self), monitor_properties[PROP_STATUS]);
}

// Runs on the event task. The state is moved out during the transition and put back before the
// status is announced, so notification handlers find the monitor complete.
void handle_event(ZulNetworkMonitor *self, nm::Event event) {
  NetworkMonitorData &d = *self->data;
  if (!d.state) return;
  d.state = transition(std::move(d.state), event);
  update_status(self, d.state->kind);
}

// The event task, driven by the main context it was spawned on: handles the
// queued events in order, one at a time; it ends when the queue closes or the
// monitor is gone.
wuk::rt::Task<void> event_task(wuk::rt::Receiver<nm::Event> events, std::shared_ptr<GWeakRef> weak) {
  ZUL_LOG_DEBUG(kMonitorTarget, "Starting network monitor event handling");
  for (;;) {
    auto next = events.recv();
    // An empty result means the queue is closed and drained, so nothing more can arrive.
    std::optional<nm::Event> event = co_await std::move(next);
    if (!event) break;
    // The strong reference is held only while one event is handled. Holding it across the wait
    // would keep the monitor alive for as long as its own task runs, and finalize, which closes
    // the queue, would never happen.
    auto *monitor = static_cast<ZulNetworkMonitor *>(g_weak_ref_get(weak.get()));
    if (monitor == nullptr) break;  // the event is dropped unhandled
    handle_event(monitor, *event);
    g_object_unref(monitor);
  }
  ZUL_LOG_DEBUG(kMonitorTarget, "End of network monitor event handling");
}

// GObject records the address of a GWeakRef, so it must not be copied or moved bytewise. It is
// kept on the heap, and only the shared pointer to it travels into the task.
std::shared_ptr<GWeakRef> weak_ref_to(GObject *object) {
  auto *ref = new GWeakRef;
  g_weak_ref_init(ref, object);
  return std::shared_ptr<GWeakRef>(ref, [](GWeakRef *r) {
    g_weak_ref_clear(r);
    delete r;
  });
}

// Reports that the network is available are ignored: only a ping proves the channel works and
// brings the status back to online. The user data is the handler's own sending end, not the
// monitor.
void on_network_changed(GNetworkMonitor *, gboolean available, gpointer user_data) {
  if (available) return;
  if (auto refusal = offer(*static_cast<Sender *>(user_data), nm::Event::NetworkUnavailable))
    log_refusal(*refusal);
}

}  // namespace

// Init runs before the construct properties are set, so set_property already finds the data object
// here.
static void zul_network_monitor_init(ZulNetworkMonitor *self) { self->data = new NetworkMonitorData(); }

// Runs once the construct properties are set, so the timeout is final before the first timer
// starts. The queue comes first because the state, the event task and the connectivity handler
// each need one of its ends.
static void zul_network_monitor_constructed(GObject *object) {
  G_OBJECT_CLASS(zul_network_monitor_parent_class)->constructed(object);
  auto *self = ZUL_NETWORK_MONITOR(object);
  NetworkMonitorData &d = *self->data;
  nm::Options options = pending_options != nullptr ? *pending_options : nm::Options{};
  // Cleared after being copied, so the next monitor built on this thread cannot read options that
  // are gone.
  pending_options = nullptr;
  d.timers = options.timers ? options.timers : std::make_shared<GLibTimers>();

  ZUL_LOG_INFO(kMonitorTarget, "Starting network monitoring");
  auto [sender, events] = wuk::rt::channel<nm::Event>(kQueueCapacity);
  d.state = make_online(sender, d.timeout_ms, d.timers);
  d.sender.emplace(sender);
  GMainContext *context = g_main_context_ref_thread_default();
  // The task gets only a weak reference, so it does not delay the monitor's destruction. It runs
  // on the thread-default context, the same one GLibTimers picks up when created here.
  wuk::rt::spawn_local(context, event_task(std::move(events), weak_ref_to(object)));
  g_main_context_unref(context);

  // Both branches take a reference, so dispose can release the object without knowing where it
  // came from.
  d.connectivity = options.connectivity != nullptr ? G_NETWORK_MONITOR(g_object_ref(options.connectivity))
                                                   : G_NETWORK_MONITOR(g_object_ref(g_network_monitor_get_default()));
  // The handler has its own copy of the sending end, which the closure notify deletes when the
  // signal is disconnected.
  d.handler_id = g_signal_connect_data(d.connectivity, "network-changed", G_CALLBACK(on_network_changed),
                                       new Sender(sender),
                                       [](gpointer data, GClosure *) { delete static_cast<Sender *>(data); },
                                       static_cast<GConnectFlags>(0));
}

// Dispose can run more than once, so the null check makes later runs skip this part. The data
// object stays until finalize, which keeps the property getters usable in between.
static void zul_network_monitor_dispose(GObject *object) {
  NetworkMonitorData &d = *ZUL_NETWORK_MONITOR(object)->data;
  if (d.connectivity != nullptr) {
    ZUL_LOG_INFO(kMonitorTarget, "Disposing network monitor");
    // The connectivity object may be the process-wide default and outlive this monitor, so the
    // handler must be disconnected explicitly. That also releases its sending end.
    if (d.handler_id != 0) g_signal_handler_disconnect(d.connectivity, d.handler_id);
    d.handler_id = 0;
    g_clear_object(&d.connectivity);
  }
  G_OBJECT_CLASS(zul_network_monitor_parent_class)->dispose(object);
}

static void zul_network_monitor_finalize(GObject *object) {
  auto *self = ZUL_NETWORK_MONITOR(object);
  // Releasing the last sending ends closes the queue; the task then ends.
  self->data->state.reset();
  self->data->sender.reset();
  delete self->data;
  G_OBJECT_CLASS(zul_network_monitor_parent_class)->finalize(object);
}

static void zul_network_monitor_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec) {
  NetworkMonitorData &d = *ZUL_NETWORK_MONITOR(object)->data;
  switch (prop_id) {
    case PROP_STATUS: g_value_set_enum(value, d.status); break;
    case PROP_NETWORK_WARNING_TIMEOUT_MS: g_value_set_uint(value, d.timeout_ms); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec); break;
  }
}

// The timeout is construct-only and is read when the first state is built, so changing the field
// later would not affect a running timer.
static void zul_network_monitor_set_property(GObject *object, guint prop_id, const GValue *value,
                                             GParamSpec *pspec) {
  NetworkMonitorData &d = *ZUL_NETWORK_MONITOR(object)->data;
  switch (prop_id) {
    case PROP_NETWORK_WARNING_TIMEOUT_MS: d.timeout_ms = g_value_get_uint(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec); break;
  }
}

static void zul_network_monitor_class_init(ZulNetworkMonitorClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->constructed = zul_network_monitor_constructed;
  object_class->dispose = zul_network_monitor_dispose;
  object_class->finalize = zul_network_monitor_finalize;
  object_class->get_property = zul_network_monitor_get_property;
  object_class->set_property = zul_network_monitor_set_property;
  // Read-only from outside; changes are announced by update_status.
  monitor_properties[PROP_STATUS] =
      g_param_spec_enum("status", nullptr, nullptr, ZUL_TYPE_NETWORK_STATUS, ZUL_NETWORK_STATUS_ONLINE,
                        static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
  // Zero is allowed and disables the warning.
  monitor_properties[PROP_NETWORK_WARNING_TIMEOUT_MS] = g_param_spec_uint(
      "network-warning-timeout-ms", nullptr, nullptr, 0, G_MAXUINT32, kDefaultTimeoutMs,
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties(object_class, MONITOR_N_PROPS, monitor_properties);
}

namespace zul::channel::network_monitor {

namespace {

constexpr auto kMonitorEventTexts = zul::enum_texts<Event>({
    {Event::PingReceived, "PingReceived"},
    {Event::PingTimeout, "PingTimeout"},
    {Event::NetworkUnavailable, "NetworkUnavailable"},
});
static_assert(kMonitorEventTexts.covers(Event::PingReceived, Event::NetworkUnavailable));

constexpr auto kMonitorStatusTexts = zul::enum_texts<ZulNetworkStatus>({
    {ZUL_NETWORK_STATUS_ONLINE, "Online"},
    {ZUL_NETWORK_STATUS_WARNING, "Warning"},
    {ZUL_NETWORK_STATUS_CRITICAL, "Critical"},
});
static_assert(kMonitorStatusTexts.covers(ZUL_NETWORK_STATUS_ONLINE, ZUL_NETWORK_STATUS_CRITICAL));

}  // namespace

std::string_view event_text(Event event) noexcept { return kMonitorEventTexts.text(event, "?"); }

std::string_view status_text(ZulNetworkStatus status) noexcept { return kMonitorStatusTexts.text(status, "?"); }

// The options parameter lives on this stack frame. That is enough because g_object_new runs
// constructed before it returns, and constructed copies what the pointer refers to.
ZulNetworkMonitor *with_timeout(std::uint32_t timeout_ms, Options options) {
  pending_options = &options;
  auto *monitor = ZUL_NETWORK_MONITOR(
      g_object_new(ZUL_TYPE_NETWORK_MONITOR, "network-warning-timeout-ms", static_cast<guint>(timeout_ms), nullptr));
  pending_options = nullptr;
  return monitor;
}

// Passes no options, so constructed uses a default Options value, and the timeout takes the
// property's default of 10000 ms.
ZulNetworkMonitor *create_default() { return ZUL_NETWORK_MONITOR(g_object_new(ZUL_TYPE_NETWORK_MONITOR, nullptr)); }

// Only queues the ping; the status changes later, when the event task handles it. A refusal is
// returned to the caller and not logged here. An empty result also covers a monitor without a
// sending end.
std::optional<Refusal> ping_received(ZulNetworkMonitor *monitor) {
  NetworkMonitorData &d = *monitor->data;
  if (!d.sender) return std::nullopt;
  return offer(*d.sender, Event::PingReceived);
}

// Gives the status after the last handled event, so a ping that is still queued does not show yet.
ZulNetworkStatus status(ZulNetworkMonitor *monitor) { return monitor->data->status; }
std::uint32_t network_warning_timeout_ms(ZulNetworkMonitor *monitor) { return monitor->data->timeout_ms; }

}  // namespace zul::channel::network_monitor
