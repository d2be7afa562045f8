// ZulSmartcard: the bound channel and its three handlers, attach and detach
// with the pending attach, the reader monitor feeding the card-type probes,
// and per remote application and connection two worker threads (commands;
// CANCEL alone) whose replies return through a bounded queue to a task on
// the main context.
#include <zul/features/smartcard.hpp>
#include <zul/features/smartcard_channel.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include <wuk/runtime/main_context.h>
#include <wuk/runtime/runtime.h>
#include <wuk/runtime/sync.h>
#include <wuk/runtime/task.h>
#include <zul/core/enum_text.hpp>
#include <zul/core/main-context.hpp>
#include <zul/log.hpp>
#include <zul/zul-channel-enum-types.h>

#include "component/smartcard_component_private.hpp"
#include "pcsc/scard_cache.hpp"
#include "pcsc/scard_commands.hpp"
#include "pcsc/scard_monitor.hpp"
#include "pcsc/scard_winpnp.hpp"

namespace sc = zul::features::smartcard;
namespace scch = zul::features::smartcard_channel;

namespace {

// Answers smart-card requests arriving over a channel by running them against the local PC/SC
// service. A request enters through a channel signal, is routed by application and connection id
// to a worker queue, is handled by sc::handle_command on the worker thread, and its reply crosses
// a queue back to the main context, which sends it. The maps of applications and connections have
// no lock, so they belong to one thread; workers reach shared state through the pointers in their
// CommandEnv. Attach takes effect once a channel is set and available, and both paths that drop
// the channel run cleanup first.
constexpr const char *kSmartcardComponentTarget = "ZUL:smartcard";
// Remote applications and connections per application beyond which
// requests are answered SCARD_E_NO_MEMORY (every connection costs two
// threads).
constexpr std::size_t kSmartcardMaxApps = 32;
// With 32 applications of 16 connections and two workers each, the limits allow at most 32 * 16 *
// 2 = 1024 worker threads.
constexpr std::size_t kSmartcardMaxConnections = 16;
// Bound of each connection's reply queue. Once 10 replies wait for the main context, a worker
// blocks in its next send and takes no further command until one is consumed.
constexpr std::size_t kSmartcardReplyQueue = 10;
// The command id that selects the cancel queue instead of the command queue.
constexpr std::uint32_t kSmartcardCancelId = 13;

// GObject reserves property id 0, so the first entry is a placeholder and the real ids start at 1.
enum { SMARTCARD_PROP_0, SMARTCARD_PROP_STATUS, SMARTCARD_PROP_CACHE_ENABLED, SMARTCARD_N_PROPS };
GParamSpec *smartcard_props[SMARTCARD_N_PROPS];

struct SmartcardCommand {
  std::uint64_t app_id = 0;
  std::uint32_t connection_id = 0;
  std::uint32_t command_id = 0;
  wuk::Bytes payload;  // a share of the request's storage, dropped with the command
};

struct SmartcardReply {
  std::uint64_t app_id = 0;
  std::uint32_t connection_id = 0;
  std::uint32_t command_id = 0;
  wuk::Result<wuk::Bytes, std::string> result = wuk::err(std::string());
};

using SmartcardQueueItem = std::optional<SmartcardCommand>;

// The reply queue's receiving end, shared by the reply task and the
// release, which closes it so that no worker stays blocked on a full queue.
struct SmartcardReplyRun {
  explicit SmartcardReplyRun(wuk::rt::Receiver<SmartcardReply> r) : rx(std::move(r)) {}
  wuk::rt::Receiver<SmartcardReply> rx;
};

// One connection's two queues, its two workers and the receiving end of their replies. Both
// workers send into the same reply queue.
struct SmartcardConnection {
  std::optional<wuk::rt::UnboundedSender<SmartcardQueueItem>> commands, cancels;
  std::shared_ptr<SmartcardReplyRun> replies;
  // The workers take no stop token, so the stop request of a jthread does not end them. Being
  // declared last they would be destroyed, and joined, while the senders above are still open;
  // only the end marker sent by ~SmartcardApp lets that join return.
  std::jthread command_worker, cancel_worker;
};

struct SmartcardApp {
  // Shared with the CommandEnv of each worker of this application; the mutex inside it must be
  // held for access to the map.
  std::shared_ptr<sc::AppContextMap> contexts;
  std::map<std::uint32_t, std::unique_ptr<SmartcardConnection>> connections;
  ~SmartcardApp();
};

// A weak reference to the component for tasks and callbacks that may
// outlive it.
struct SmartcardWeak {
  // GLib records the address of ref, so the object must stay where it was initialised. It is
  // therefore passed around by shared_ptr and not copied.
  explicit SmartcardWeak(gpointer object) { g_weak_ref_init(&ref, object); }
  ~SmartcardWeak() { g_weak_ref_clear(&ref); }
  GWeakRef ref;
};

}  // namespace

struct SmartcardPrivate {
  ZulSmartcardChannel *channel = nullptr;  // a reference
  gulong status_handler = 0, request_handler = 0, disconnected_handler = 0;
  std::shared_ptr<sc::PcscApi> api;
  std::unique_ptr<sc::SCardMonitor> monitor;
  std::shared_ptr<sc::SCardCacheInner> cache = std::make_shared<sc::SCardCacheInner>();
  // Filled by update_atr_cache as reader states arrive and emptied by cleanup, so a later attach
  // starts without remembered cards.
  sc::AtrCache atr_cache;
  // Erasing an entry runs ~SmartcardApp, which blocks the calling thread until the application's
  // workers have ended.
  std::map<std::uint64_t, std::unique_ptr<SmartcardApp>> apps;
  // An attach that came too early. It is carried out at the next status change to Available, or
  // dropped by detach; cleanup leaves it set, so it survives a change of channel.
  bool pending_attach = false;
  // Shared with the workers, which is why it is atomic and reference counted: attach sets it,
  // cleanup clears it, and a worker's environment sees the change without being rebuilt.
  std::shared_ptr<std::atomic<bool>> calls_allowed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SmartcardWeak> weak;
};

// GObject allocates the instance as plain memory and runs no C++ constructors on it, so the C++
// state sits behind priv, created in init and deleted in finalize.
struct _ZulSmartcard {
  GObject parent_instance;
  SmartcardPrivate *priv;
};

G_DEFINE_FINAL_TYPE(ZulSmartcard, zul_smartcard, G_TYPE_OBJECT)

GType zul_smartcard_windows_pnp_card_type_get_type(void) {
  // g_once_init_enter lets one thread register the type while others wait, then all read the same
  // id. The value table is static because GLib keeps the pointer, and it ends at the entry with
  // null names.
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    static const GEnumValue values[] = {
        {ZUL_SMARTCARD_WINDOWS_PNP_CARD_TYPE_UNKNOWN, "Unknown", "unknown"},
        {ZUL_SMARTCARD_WINDOWS_PNP_CARD_TYPE_PIV, "Piv", "piv"},
        {ZUL_SMARTCARD_WINDOWS_PNP_CARD_TYPE_MS_GIDS, "MsGids", "ms-gids"},
        {0, nullptr, nullptr},
    };
    g_once_init_leave(&type, g_enum_register_static("ZulSmartcardWindowsPnpCardType", values));
  }
  return type;
}

namespace {

SmartcardPrivate &smartcard_priv(ZulSmartcard *self) { return *self->priv; }

// Creates the pcsclite service on first use unless set_pcsc_api has supplied another one. The
// reference points into the private data, so callers that keep the service copy the shared_ptr.
const std::shared_ptr<sc::PcscApi> &smartcard_api(ZulSmartcard *self) {
  SmartcardPrivate &p = smartcard_priv(self);
  if (!p.api) p.api = sc::pcsclite_api();
  return p.api;
}

// The monitor is built with the service current at this moment and keeps it, so a change of
// service has to discard the monitor.
sc::SCardMonitor &smartcard_monitor(ZulSmartcard *self) {
  SmartcardPrivate &p = smartcard_priv(self);
  if (!p.monitor) p.monitor = std::make_unique<sc::SCardMonitor>(smartcard_api(self), zul::main_context());
  return *p.monitor;
}

void smartcard_notify_status(ZulSmartcard *self) {
  g_object_notify_by_pspec(G_OBJECT(self), smartcard_props[SMARTCARD_PROP_STATUS]);
}

const char *smartcard_status_name(ZulFeatureStatus status) { return zul::enum_nick(ZUL_TYPE_FEATURE_STATUS, status); }

void smartcard_worker(wuk::rt::Receiver<SmartcardQueueItem> rx, sc::CommandEnv env,
                      wuk::rt::Sender<SmartcardReply> tx) {
  for (;;) {
    // Two things end the loop: an empty outer optional means that the queue has no more items to
    // give, an empty inner one is the end marker sent by ~SmartcardApp.
    std::optional<SmartcardQueueItem> next = wuk::rt::wait_here(rx.recv());
    if (!next || !*next) return;
    SmartcardCommand c = std::move(**next);
    SmartcardReply reply{c.app_id, c.connection_id, c.command_id,
                         sc::handle_command(env, c.app_id, c.connection_id, c.command_id, c.payload.span())};
    // Gives up the share of the request's storage before the send, which may block on a full queue
    // and would otherwise hold that memory meanwhile.
    c.payload = {};
    // A closed queue (the application is being released) discards it.
    (void)wuk::rt::wait_here(tx.send(std::move(reply)));
  }
}

// A failed command is only logged and the channel gets no response for it. A reply that arrives
// after the channel was taken away is dropped.
void smartcard_send_reply(ZulSmartcard *self, const SmartcardReply &reply) {
  if (reply.result.is_err()) {
    ZUL_LOG_WARN(kSmartcardComponentTarget, "Could not process smartcard command for the application {}: {}",
                 reply.app_id, reply.result.error());
    return;
  }
  ZulSmartcardChannel *channel = smartcard_priv(self).channel;
  if (channel == nullptr) return;
  // The reply's bytes travel by reference.
  scch::send_pcsc_response(channel, reply.app_id, reply.connection_id, reply.command_id, reply.result.value());
}

wuk::rt::Task<void> smartcard_reply_task(std::shared_ptr<SmartcardWeak> weak, std::shared_ptr<SmartcardReplyRun> run) {
  for (;;) {
    std::optional<SmartcardReply> reply = co_await run->rx.recv();
    if (!reply) co_return;
    auto *self = static_cast<ZulSmartcard *>(g_weak_ref_get(&weak->ref));
    // With the component gone the task still keeps receiving, so the queue drains and no worker
    // stays blocked on it; the loop ends when recv reports the end of the queue.
    if (self == nullptr) continue;
    smartcard_send_reply(self, *reply);
    g_object_unref(self);
  }
}

// App release: free the PC/SC resources first (cards disconnected, waits
// cancelled), so no worker stays in the service; then the reply queue is
// closed so none stays on a full queue; then each queue's end and the join.
SmartcardApp::~SmartcardApp() {
  {
    // The lock is confined to this block: holding it during the joins below would deadlock with a
    // worker waiting for the same mutex.
    std::lock_guard lock(contexts->mutex);
    contexts->map.free_all_resources();
  }
  for (auto &[id, c] : connections) {
    ZUL_LOG_DEBUG(kSmartcardComponentTarget, "Closing smartcard connection");
    c->replies->rx.close();
    // The marker queues behind whatever is already waiting, so the worker still goes through those
    // commands before it returns.
    if (c->cancels) (void)c->cancels->send(std::nullopt);
    if (c->commands) (void)c->commands->send(std::nullopt);
    if (c->command_worker.joinable()) c->command_worker.join();
    if (c->cancel_worker.joinable()) c->cancel_worker.join();
  }
}

// A request beyond the limits: its reply record with SCARD_E_NO_MEMORY, or
// the decoding failure; the service is not called.
void smartcard_refuse(ZulSmartcard *self, const sc::CommandEnv &base, std::uint64_t app_id,
                      std::uint32_t connection_id, std::uint32_t command_id, const wuk::Bytes &payload) {
  sc::CommandEnv env = base;
  // A flag of its own, set to false, turns away this one request. Clearing the shared flag instead
  // would stop the workers of all other connections.
  env.calls_allowed = std::make_shared<std::atomic<bool>>(false);
  env.refusal = sc::rv::kNoMemory;
  // At the application limit no SmartcardApp exists yet and base has no contexts, so an empty map
  // serves for this single call.
  if (!env.contexts) env.contexts = std::make_shared<sc::AppContextMap>(env.api);
  smartcard_send_reply(self, SmartcardReply{app_id, connection_id, command_id,
                                            sc::handle_command(env, app_id, connection_id, command_id, payload.span())});
}

// Finds or creates the application and connection of a request and queues it without waiting for
// the result. The limits apply only to new ids: with 32 applications present, a request from one
// of them still passes while a 33rd id is refused. Without a channel or a negotiated version the
// request is dropped unanswered.
void smartcard_process_command(ZulSmartcard *self, std::uint64_t app_id, std::uint32_t connection_id,
                               std::uint32_t command_id, const wuk::Bytes &payload) {
  SmartcardPrivate &p = smartcard_priv(self);
  if (p.channel == nullptr) return;
  const ZulProtocolVersion *v = zul_data_channel_get_negotiated_protocol_version(ZUL_DATA_CHANNEL(p.channel));
  if (v == nullptr) return;
  // The workers receive a copy of this environment when their connection is created. For later
  // requests on that connection the one built here is not used, so version and service stay as
  // they were at its first request.
  sc::CommandEnv env;
  env.api = smartcard_api(self);
  env.version = sc::WireVersion{zul_protocol_version_get_major(v), zul_protocol_version_get_minor(v)};
  env.cache = p.cache;
  env.calls_allowed = p.calls_allowed;

  auto app_it = p.apps.find(app_id);
  if (app_it == p.apps.end()) {
    if (p.apps.size() >= kSmartcardMaxApps) return smartcard_refuse(self, env, app_id, connection_id, command_id, payload);
    ZUL_LOG_INFO(kSmartcardComponentTarget, "Remote application '{}' connected", app_id);
    auto app = std::make_unique<SmartcardApp>();
    app->contexts = std::make_shared<sc::AppContextMap>(env.api);
    app_it = p.apps.emplace(app_id, std::move(app)).first;
  }
  SmartcardApp &app = *app_it->second;
  env.contexts = app.contexts;
  auto conn_it = app.connections.find(connection_id);
  if (conn_it == app.connections.end()) {
    if (app.connections.size() >= kSmartcardMaxConnections)
      return smartcard_refuse(self, env, app_id, connection_id, command_id, payload);
    ZUL_LOG_INFO(kSmartcardComponentTarget, "New smartcard connection '{}' for application '{}'", connection_id,
                 app_id);
    auto c = std::make_unique<SmartcardConnection>();
    auto [cmd_tx, cmd_rx] = wuk::rt::unbounded_channel<SmartcardQueueItem>();
    auto [cancel_tx, cancel_rx] = wuk::rt::unbounded_channel<SmartcardQueueItem>();
    auto [reply_tx, reply_rx] = wuk::rt::channel<SmartcardReply>(kSmartcardReplyQueue);
    c->commands.emplace(std::move(cmd_tx));
    c->cancels.emplace(std::move(cancel_tx));
    c->replies = std::make_shared<SmartcardReplyRun>(std::move(reply_rx));
    // The task holds its own share of the receiver and only a weak reference to the component, so
    // it can finish after the connection has been erased.
    wuk::rt::spawn_local(zul::main_context(), smartcard_reply_task(p.weak, c->replies));
    try {
      c->command_worker = std::jthread(smartcard_worker, std::move(cmd_rx), env, reply_tx);
      // The last sender is moved, not copied, leaving the two workers as the sole holders. When
      // both have returned, the reply queue ends and so does the reply task.
      c->cancel_worker = std::jthread(smartcard_worker, std::move(cancel_rx), env, std::move(reply_tx));
    } catch (const std::exception &e) {
      ZUL_LOG_WARN(kSmartcardComponentTarget, "Failed to start smartcard worker threads: {}", e.what());
    }
    conn_it = app.connections.emplace(connection_id, std::move(c)).first;
  }
  SmartcardConnection &c = *conn_it->second;
  SmartcardCommand command{app_id, connection_id, command_id, payload};
  // A command may block its worker for long, for example while waiting for a card. A CANCEL queued
  // behind it could not reach it in time, hence the separate queue and thread.
  auto &queue = command_id == kSmartcardCancelId ? c.cancels : c.commands;
  if (queue) (void)queue->send(SmartcardQueueItem(std::move(command)));
}

void smartcard_reader_states(ZulSmartcard *self, std::vector<sc::ReaderState> &states) {
  SmartcardPrivate &p = smartcard_priv(self);
  std::shared_ptr<SmartcardWeak> weak = p.weak;
  // The callback takes a weak reference and looks the channel up when it runs, since component or
  // channel may be gone by the time a probe identifies a card.
  sc::update_atr_cache(p.atr_cache, smartcard_api(self), states,
                       [weak](sc::SCardWindowsPnpCardType type, const sc::Atr &atr) {
                         auto *me = static_cast<ZulSmartcard *>(g_weak_ref_get(&weak->ref));
                         if (me == nullptr) return;
                         if (ZulSmartcardChannel *channel = smartcard_priv(me).channel)
                           scch::card_identified(channel, static_cast<int>(type), atr);
                         g_object_unref(me);
                       });
}

// Disconnects the handlers before giving up the reference, so the old channel can no longer call
// into this component even if others keep it alive. The ids are zeroed because they mean nothing
// on another channel.
void smartcard_disconnect_channel(ZulSmartcard *self) {
  SmartcardPrivate &p = smartcard_priv(self);
  if (p.channel == nullptr) return;
  for (gulong *id : {&p.status_handler, &p.request_handler, &p.disconnected_handler}) {
    if (*id != 0) g_signal_handler_disconnect(p.channel, *id);
    *id = 0;
  }
  g_clear_object(&p.channel);
}

void smartcard_on_channel_status(ZulSmartcard *self) {
  SmartcardPrivate &p = smartcard_priv(self);
  const ZulFeatureStatus s = zul::features::smartcard_component::status(self);
  ZUL_LOG_INFO(kSmartcardComponentTarget, "Notifying smartcard status ({})", smartcard_status_name(s));
  if (s == ZUL_FEATURE_STATUS_AVAILABLE && p.pending_attach) {
    ZUL_LOG_INFO(kSmartcardComponentTarget,
                 "Smartcard status changed to Available with a pending attach request, attaching");
    // Cleared before the call, because attaching can itself change the status and re-enter this
    // handler, which would then attach a second time.
    p.pending_attach = false;
    zul::features::smartcard_component::attach(self);
  }
  // Sent after the pending attach, so listeners that read the property see the status that
  // resulted from it.
  smartcard_notify_status(self);
}

void smartcard_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  ZulSmartcard *self = ZUL_SMARTCARD(object);
  switch (id) {
    case SMARTCARD_PROP_STATUS: g_value_set_enum(value, zul::features::smartcard_component::status(self)); return;
    case SMARTCARD_PROP_CACHE_ENABLED: {
      ZulSmartcardChannel *channel = smartcard_priv(self).channel;
      if (channel != nullptr && scch::cache_enabled(channel))
        ZUL_LOG_INFO(kSmartcardComponentTarget, "Status caching is enabled, but ignoring it since it is not supported yet");
      // Reads as FALSE whatever the channel reports; an enabled channel setting only causes the
      // log line.
      g_value_set_boolean(value, FALSE);
      return;
    }
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// GObject may run dispose more than once; a second pass finds no applications, channel or monitor
// and changes nothing. Cleanup comes first because it stops the monitor and joins the workers
// while the private data still exists.
void smartcard_dispose(GObject *object) {
  ZulSmartcard *self = ZUL_SMARTCARD(object);
  zul::features::smartcard_component::cleanup(self);
  smartcard_disconnect_channel(self);
  smartcard_priv(self).monitor.reset();
  ZUL_LOG_DEBUG(kSmartcardComponentTarget, "Smartcard component disposed");
  G_OBJECT_CLASS(zul_smartcard_parent_class)->dispose(object);
}

void smartcard_finalize(GObject *object) {
  delete ZUL_SMARTCARD(object)->priv;
  G_OBJECT_CLASS(zul_smartcard_parent_class)->finalize(object);
}

}  // namespace

static void zul_smartcard_class_init(ZulSmartcardClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->get_property = smartcard_get_property;
  object_class->dispose = smartcard_dispose;
  object_class->finalize = smartcard_finalize;
  // The strings are literals that outlive the class, so GObject may keep the pointers instead of
  // copying them.
  const auto ro = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
  smartcard_props[SMARTCARD_PROP_STATUS] = g_param_spec_enum("status", nullptr, nullptr, ZUL_TYPE_FEATURE_STATUS,
                                                             ZUL_FEATURE_STATUS_NOT_AVAILABLE, ro);
  smartcard_props[SMARTCARD_PROP_CACHE_ENABLED] = g_param_spec_boolean("cache-enabled", nullptr, nullptr, FALSE, ro);
  g_object_class_install_properties(object_class, SMARTCARD_N_PROPS, smartcard_props);
  (void)zul_smartcard_windows_pnp_card_type_get_type();
}

static void zul_smartcard_init(ZulSmartcard *self) {
  self->priv = new SmartcardPrivate();
  self->priv->weak = std::make_shared<SmartcardWeak>(self);
}

namespace zul::features::smartcard_component {

// Drops the monitor because it holds the former service; the next attach builds a new one. Passing
// null makes smartcard_api fall back to pcsclite.
void set_pcsc_api(ZulSmartcard *self, std::shared_ptr<sc::PcscApi> api) {
  SmartcardPrivate &p = smartcard_priv(self);
  p.monitor.reset();
  p.api = std::move(api);
}

// Replaces the channel, or removes it when null. Work of the old channel ends before its handlers
// go, and listeners are notified in either case. A pending attach is not started here but by the
// status handler connected below.
void set_smartcard_channel(ZulSmartcard *self, ZulSmartcardChannel *channel) {
  cleanup(self);
  smartcard_disconnect_channel(self);
  SmartcardPrivate &p = smartcard_priv(self);
  if (channel != nullptr) {
    p.channel = ZUL_SMARTCARD_CHANNEL(g_object_ref(channel));
    std::shared_ptr<SmartcardWeak> weak = p.weak;
    // Each handler takes a strong reference for the length of the call, so the component cannot be
    // finalized halfway, and does nothing once it is gone.
    auto with_self = [weak](auto &&f) {
      auto *me = static_cast<ZulSmartcard *>(g_weak_ref_get(&weak->ref));
      if (me == nullptr) return;
      f(me);
      g_object_unref(me);
    };
    p.status_handler = scch::connect_status_notify(channel, [with_self] {
      with_self([](ZulSmartcard *me) { smartcard_on_channel_status(me); });
    });
    p.request_handler = scch::connect_pcsc_request(
        channel, [with_self](std::uint64_t app, std::uint32_t conn, std::uint32_t cmd, const wuk::Bytes &payload) {
          with_self([&](ZulSmartcard *me) { smartcard_process_command(me, app, conn, cmd, payload); });
        });
    p.disconnected_handler = scch::connect_app_disconnected(channel, [with_self](std::uint64_t app) {
      with_self([&](ZulSmartcard *me) { smartcard_priv(me).apps.erase(app); });
    });
  }
  smartcard_notify_status(self);
}

// Starts the session on the channel, permits service calls and starts the reader monitor, in that
// order. If the channel refuses to attach, calls stay forbidden and no monitor runs.
void attach(ZulSmartcard *self) {
  SmartcardPrivate &p = smartcard_priv(self);
  if (p.channel == nullptr || status(self) == ZUL_FEATURE_STATUS_NOT_AVAILABLE) {
    ZUL_LOG_INFO(kSmartcardComponentTarget, "Smartcard status not available yet, setting a pending attach request");
    p.pending_attach = true;
    return;
  }
  ZUL_LOG_INFO(kSmartcardComponentTarget, "Received smartcard attach request");
  if (!scch::attach(p.channel)) return;
  p.calls_allowed->store(true);
  ZUL_LOG_DEBUG(kSmartcardComponentTarget, "Starting smartcard monitor");
  std::shared_ptr<SmartcardWeak> weak = p.weak;
  // The monitor is owned by the component, so a strong reference in its callback would form a
  // cycle and keep both alive.
  smartcard_monitor(self).start([weak](std::vector<sc::ReaderState> &states) {
    auto *me = static_cast<ZulSmartcard *>(g_weak_ref_get(&weak->ref));
    if (me == nullptr) return;
    smartcard_reader_states(me, states);
    g_object_unref(me);
  });
}

void detach(ZulSmartcard *self) {
  SmartcardPrivate &p = smartcard_priv(self);
  // The attach was not carried out yet, so forgetting it is enough and the channel is not told.
  if (p.pending_attach) {
    p.pending_attach = false;
    ZUL_LOG_INFO(kSmartcardComponentTarget, "Smartcard detached with a pending attach request");
    return;
  }
  if (status(self) == ZUL_FEATURE_STATUS_NOT_AVAILABLE) return;
  ZUL_LOG_INFO(kSmartcardComponentTarget, "Received smartcard detach request");
  // Only an active channel is detached and cleaned up; one that is merely available is left as it
  // is.
  if (p.channel != nullptr && scch::status(p.channel) == ZUL_FEATURE_STATUS_ACTIVE) {
    (void)scch::detach(p.channel);
    cleanup(self);
  }
}

// Ends all local work but keeps the channel and its handlers. New service calls are forbidden
// first, so workers do not start more while cards are being disconnected. The call returns after
// every worker has been joined.
void cleanup(ZulSmartcard *self) {
  SmartcardPrivate &p = smartcard_priv(self);
  p.calls_allowed->store(false);
  if (p.monitor) p.monitor->stop();
  p.cache->clear();
  p.atr_cache.clear();
  for (auto &[id, app] : p.apps) {
    // Taken per application and released before apps.clear(), whose destructors lock the same
    // mutex again.
    std::lock_guard lock(app->contexts->mutex);
    app->contexts->map.disconnect_all_cards();
  }
  p.apps.clear();
}

ZulFeatureStatus status(ZulSmartcard *self) {
  ZulSmartcardChannel *channel = smartcard_priv(self).channel;
  return channel != nullptr ? scch::status(channel) : ZUL_FEATURE_STATUS_NOT_AVAILABLE;
}

// Refused applications and connections are not stored, so neither count includes them.
std::size_t application_count(ZulSmartcard *self) { return smartcard_priv(self).apps.size(); }
std::size_t connection_count(ZulSmartcard *self) {
  std::size_t n = 0;
  for (const auto &[id, app] : smartcard_priv(self).apps) n += app->connections.size();
  return n;
}

}  // namespace zul::features::smartcard_component
