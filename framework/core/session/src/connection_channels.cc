// Opening the channels of a connection: the main channel with its retries
// (open_connection) and the data channels the server announces.
#include <zul/session/connection.hpp>

#include <limits>
#include <memory>
#include <utility>

#include <zul/core/enum_text.hpp>
#include <zul/core/fatal.hpp>
#include <zul/log.hpp>
#include <zul/session/client.hpp>
#include <zul/session/client_features.hpp>
#include <zul/session/connector.hpp>
#include <zul/session/main_channel.hpp>
#include <zul/session/status.hpp>
#include <zul/zul-channel-enums.h>

#include "connection_internal.hpp"
#include "connection_private.hpp"

namespace zul::session {

namespace detail {
namespace {

// Opens channels as small state machines on GLib's main context: an opening goes through
// attempt(), stream_opened() and initialised(), and starts over after a failure until end() hands
// a single result or error to finished(). The shared base class owns this cycle, its waits and its
// cancellation; the two subclasses build the objects and decide on retries. An opening must be
// held, then watched for cancellation, then started, and it keeps itself alive until finished()
// releases it. The main opening yields a new connection to a callback, while data channel openings
// refer weakly to an existing connection and add their channel to it.
MainChannelCalls &calls_storage() {
  static MainChannelCalls calls{
      /*auth_token_text=*/
      [](gconstpointer token) {
        const char *text = zul_auth_token_get_text(static_cast<const ZulAuthToken *>(token));
        return std::string(text != nullptr ? text : "");
      },
      /*version_at_least=*/
      [](ZulChannel *channel, std::uint32_t major, std::uint32_t minor) {
        return ZUL_IS_MAIN_CHANNEL(channel) &&
               main_channel::protocol_is_at_least(ZUL_MAIN_CHANNEL(channel), major, minor);
      },
      /*reset_idle_timeout=*/
      [](ZulChannel *channel) {
        if (ZUL_IS_MAIN_CHANNEL(channel)) main_channel::reset_idle_timeout(ZUL_MAIN_CHANNEL(channel));
      },
      /*send_flow_stats=*/
      [](ZulChannel *channel, const std::vector<WukDatagramFlowStats> &records) {
        if (ZUL_IS_MAIN_CHANNEL(channel)) main_channel::send_flow_stats(ZUL_MAIN_CHANNEL(channel), records);
      },
      /*resource_text=*/
      [](gconstpointer resource) { return main_channel::resource_text(static_cast<const ZulResource *>(resource)); },
      /*main_channel_type=*/[] { return zul_main_channel_get_type(); },
  };
  return calls;
}

}  // namespace

const MainChannelCalls &main_channel_calls() { return calls_storage(); }

// Returns the table that was in place, so a caller can put it back later. An entry may be left
// empty where the user of the table tests it first, as stream_opened() does with
// main_channel_type.
MainChannelCalls set_main_channel_calls(MainChannelCalls calls) { return std::exchange(calls_storage(), std::move(calls)); }

}  // namespace detail

namespace {

constexpr int kProtocolErrorRetryable = 1;
constexpr int kProtocolErrorGatewayBusy = 17;

GError *task_cancelled() { return g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "Task cancelled"); }

// One asynchronous opening with its attempts: stream openings, channel
// initialisations and back-off waits, all on the main context. When the
// cancellable fires, the opening ends at once with "Task cancelled",
// whatever it is waiting for; results that arrive later are dropped.
class AttemptLoop : public std::enable_shared_from_this<AttemptLoop> {
 public:
  // The handler is disconnected before the context is released because the Watch holds a bare
  // context pointer: g_cancellable_disconnect waits for a running handler, so none can use that
  // pointer afterwards.
  virtual ~AttemptLoop() {
    if (wait_source_ != nullptr) {
      g_source_destroy(wait_source_);
      g_source_unref(wait_source_);
    }
    if (cancellable_ != nullptr) {
      if (cancel_handler_ != 0) g_cancellable_disconnect(cancellable_, cancel_handler_);
      g_object_unref(cancellable_);
    }
    g_main_context_unref(context_);
  }

 protected:
  // The context is the thread-default one at construction, so an opening must be started on the
  // thread whose loop is to run its waits and its cancellation.
  explicit AttemptLoop(GCancellable *cancellable)
      : cancellable_(cancellable != nullptr ? G_CANCELLABLE(g_object_ref(cancellable)) : nullptr),
        context_(g_main_context_ref_thread_default()) {}

  // Called once, after construction, before the first attempt.
  void watch_cancellable() {
    if (cancellable_ == nullptr) return;
    struct Watch {
      std::weak_ptr<AttemptLoop> loop;
      GMainContext *context;
    };
    // Holds the loop weakly, so a long-lived cancellable does not keep a finished opening in
    // memory.
    auto *holder = new Watch{weak_from_this(), context_};
    // On a cancellable that has already fired, GLib runs the handler at once and returns 0. The id
    // then stays 0 and the destructor has nothing to disconnect; the idle source queued by that
    // call still finds the loop through its weak pointer.
    cancel_handler_ = g_cancellable_connect(
        cancellable_, G_CALLBACK(+[](GCancellable *, gpointer data) {
          // Finish from the main loop, never inside the cancel call itself
          // (which may come from another thread).
          auto *watch = static_cast<Watch *>(data);
          // A second weak pointer of its own, since the Watch may be freed before the idle source
          // runs.
          auto *again = new std::weak_ptr<AttemptLoop>(watch->loop);
          // At the default priority: a cancel a person asked for does not
          // wait for a main loop that draws without a pause to go idle.
          GSource *source = g_idle_source_new();
          g_source_set_priority(source, G_PRIORITY_DEFAULT);
          g_source_set_callback(
              source,
              +[](gpointer d) -> gboolean {
                if (auto self = static_cast<std::weak_ptr<AttemptLoop> *>(d)->lock()) self->check_cancelled();
                return G_SOURCE_REMOVE;
              },
              again, [](gpointer d) { delete static_cast<std::weak_ptr<AttemptLoop> *>(d); });
          g_source_attach(source, watch->context);
          g_source_unref(source);
        }),
        holder, [](gpointer d) { delete static_cast<Watch *>(d); });
  }

  // True (and the opening ended) when the cancellable has fired.
  bool check_cancelled() {
    // Also true when the opening ended for another reason, so a stage that reports late drops its
    // result instead of acting on a finished loop.
    if (finished_) return true;
    if (cancellable_ == nullptr || !g_cancellable_is_cancelled(cancellable_)) return false;
    end(nullptr, task_cancelled());
    return true;
  }

  // Takes ownership of both arguments. The first call wins; a later one just frees what it was
  // given, which lets a late stage or a second cancel check call it without harm to the result
  // already delivered.
  void end(GObject *result, GError *error) {
    if (finished_) {
      if (result != nullptr) g_object_unref(result);
      if (error != nullptr) g_error_free(error);
      return;
    }
    // Set before finished() runs, because the callback there may cancel or otherwise come back
    // into this loop.
    finished_ = true;
    // finished() releases self_, which may be the last reference, for example when a cancel
    // arrives during a wait; this one keeps the object valid until the call returns.
    auto keep = shared_from_this();
    if (wait_source_ != nullptr) {
      g_source_destroy(wait_source_);
      g_source_unref(wait_source_);
      // Cleared so that the destructor does not release the same source a second time.
      wait_source_ = nullptr;
    }
    // The self reference of a pending stage, if any, is released when that
    // stage reports back.
    finished(result, error);
  }

  // The callback holds a strong reference, so the loop outlives a connect that reports after the
  // opening has ended. The stream or error it receives is owned here: it is freed after a
  // cancellation and otherwise passed on to stream_opened().
  void open_stream(const std::shared_ptr<StreamOpener> &connector, const std::string &name) {
    std::shared_ptr<AttemptLoop> self = shared_from_this();
    connector->connect(name, cancellable_, [self](WukNetworkStream *stream, GError *error) {
      if (self->check_cancelled()) {
        if (stream != nullptr) g_object_unref(stream);
        if (error != nullptr) g_error_free(error);
        return;
      }
      self->stream_opened(stream, error);
    });
  }

  // `object` is a new GAsyncInitable; its ownership passes to the loop.
  void initialise(GObject *object) {
    // A strong reference on the heap carries the loop through the C callback, which takes a single
    // pointer. The unique_ptr there frees it on each path.
    auto *holder = new std::shared_ptr<AttemptLoop>(shared_from_this());
    // No cancellable is passed to the set-up: a cancel ends the opening through check_cancelled()
    // while the set-up runs on, and its late result is dealt with in the callback.
    g_async_initable_init_async(
        G_ASYNC_INITABLE(object), G_PRIORITY_DEFAULT, nullptr,
        +[](GObject *source, GAsyncResult *result, gpointer data) {
          std::unique_ptr<std::shared_ptr<AttemptLoop>> holder(static_cast<std::shared_ptr<AttemptLoop> *>(data));
          std::shared_ptr<AttemptLoop> self = *holder;
          GError *error = nullptr;
          const bool ok = g_async_initable_init_finish(G_ASYNC_INITABLE(source), result, &error);
          if (self->check_cancelled()) {
            g_clear_error(&error);
            // A channel that finished its set-up after the cancellation is
            // live on the server: close it rather than only dropping it.
            if (ok && ZUL_IS_CHANNEL(source)) zul_channel_close(ZUL_CHANNEL(source), ZUL_DISCONNECTION_REASON_NORMAL);
            g_object_unref(source);
            return;
          }
          if (ok) {
            // The reference made by g_object_new moves to initialised() here; the other branches
            // drop it themselves.
            self->initialised(source, nullptr);
          } else {
            // Makes sure initialised() gets either an object or an error, since the subclasses
            // tell success from failure by the error pointer alone.
            if (error == nullptr) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "Initialisation failed");
            g_object_unref(source);
            self->initialised(nullptr, error);
          }
        },
        holder);
  }

  // Waits `delay_ms` with a timeout on the main context, then starts the
  // next attempt.
  void wait(std::uint64_t delay_ms) {
    // Clamped because a plain cast would wrap: with a 32-bit guint, 4294967296 ms would become 0
    // and retry at once, whereas the clamp gives 4294967295 ms, about 49 days.
    const guint interval = delay_ms > std::numeric_limits<guint>::max() ? std::numeric_limits<guint>::max()
                                                                         : static_cast<guint>(delay_ms);
    wait_source_ = g_timeout_source_new(interval);
    g_source_set_callback(
        wait_source_,
        +[](gpointer data) -> gboolean {
          if (auto self = static_cast<std::weak_ptr<AttemptLoop> *>(data)->lock()) {
            // Released and cleared before attempt(), which may fail straight away and call wait()
            // again; clearing it afterwards would lose the new source. The main context keeps its
            // own reference while the callback runs.
            g_source_unref(self->wait_source_);
            self->wait_source_ = nullptr;
            if (!self->check_cancelled()) self->attempt();
          }
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<AttemptLoop>(weak_from_this()),
        [](gpointer d) { delete static_cast<std::weak_ptr<AttemptLoop> *>(d); });
    g_source_attach(wait_source_, context_);
  }

  // Holds the loop alive until it ends (the caller's only reference may be
  // the one it drops after starting).
  void hold() { self_ = shared_from_this(); }
  void release() { self_.reset(); }

  virtual void attempt() = 0;
  // A non-null error means the stream failed. The override owns whichever argument it gets.
  virtual void stream_opened(WukNetworkStream *stream, GError *error) = 0;
  virtual void initialised(GObject *object, GError *error) = 0;
  // Called once at most, from end(). The override owns both arguments and must call release().
  virtual void finished(GObject *result, GError *error) = 0;

  GCancellable *cancellable_;
  GMainContext *context_;

 private:
  // Stays 0 without a cancellable, or when it had already fired at the time of connecting.
  gulong cancel_handler_ = 0;
  // Holds a reference of its own besides the context's; null whenever no wait is pending.
  GSource *wait_source_ = nullptr;
  bool finished_ = false;
  std::shared_ptr<AttemptLoop> self_;
};

// An error outside the protocol domain, such as one from G_IO_ERROR, counts as passing. Within
// that domain just code 1 does, so the gateway-busy code 17 gives false here and needs its own
// branch in the data channel's initialised().
bool is_retryable(const GError *error) {
  return error->domain != zul_protocol_error_quark() || error->code == kProtocolErrorRetryable;
}

bool is_gateway_busy(const GError *error) {
  return error->domain == zul_protocol_error_quark() && error->code == kProtocolErrorGatewayBusy;
}

// --- The main channel ---

class MainOpening final : public AttemptLoop {
 public:
  // The callback may run before this returns: a missing connector or a cancellable that has
  // already fired ends the opening inside begin().
  static void start(OpenSettings settings, OpenDone done) {
    auto loop = std::shared_ptr<MainOpening>(new MainOpening(std::move(settings), std::move(done)));
    loop->hold();
    loop->watch_cancellable();
    loop->begin();
  }

 private:
  // The base class copies the cancellable before settings is moved from, and policy_ reads
  // settings_, not the moved-from parameter. This relies on settings_ being declared before
  // policy_.
  MainOpening(OpenSettings settings, OpenDone done)
      : AttemptLoop(settings.cancellable),
        settings_(std::move(settings)),
        done_(std::move(done)),
        policy_(settings_.connection_failure_retry_attempts, settings_.connection_block_retry_attempts,
                settings_.clock) {
    // The base class holds its own reference, so the borrowed pointer is dropped rather than kept
    // beyond the caller's.
    settings_.cancellable = nullptr;
    // Borrowed inputs are held for the life of the opening.
    zul_session_target_ref(settings_.session_target);
    // These are GObjects and can share one list, where null entries are skipped. The session
    // target and client info have ref functions of their own and are held separately; the
    // destructor mirrors this split.
    refs_ = {G_OBJECT(settings_.stats), settings_.collaboration, settings_.timezone, settings_.notification_store};
    for (GObject *&object : refs_)
      if (object != nullptr) g_object_ref(object);
    if (settings_.client_info != nullptr) zul_software_info_ref(settings_.client_info);
  }

 public:
  ~MainOpening() override {
    zul_session_target_unref(settings_.session_target);
    for (GObject *object : refs_)
      if (object != nullptr) g_object_unref(object);
    if (settings_.client_info != nullptr) zul_software_info_unref(settings_.client_info);
  }

 private:
  void begin() {
    ZUL_LOG_INFO(kConnectionTarget, "Opening connection to session '{}' (max attempts: {},{})",
                 zul_session_target_get_session_id(settings_.session_target),
                 settings_.connection_failure_retry_attempts, settings_.connection_block_retry_attempts);
    // The id and the metadata text are set once here, so repeated attempts present the same
    // values.
    id_ = take_channel_id();
    if (settings_.metadata) metadata_ = settings_.metadata->to_json(5000);
    // Checked before the first attempt because open_stream() calls through the connector without a
    // test.
    if (!settings_.connector) {
      end(nullptr, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "No connector"));
      return;
    }
    if (!check_cancelled()) attempt();
  }

  void attempt() override {
    policy_.start_attempt();
    open_stream(settings_.connector, "main");
  }

  void stream_opened(WukNetworkStream *stream, GError *error) override {
    if (error != nullptr) {
      // The policy reads the error before it is freed. On a final failure the same error goes to
      // end(), which takes ownership, so it must not be freed on that path.
      RetryDecision decision = policy_.stream_failed(error);
      if (!decision.retry) {
        end(nullptr, error);
        return;
      }
      g_error_free(error);
      wait(decision.delay_ms);
      return;
    }
    ZUL_LOG_DEBUG(kConnectionTarget, "Connector completed for main channel");
    // A class given in the settings wins; the replaceable call table is asked only when none is
    // set.
    GType type = settings_.main_channel_type;
    if (type == G_TYPE_INVALID && detail::main_channel_calls().main_channel_type)
      type = detail::main_channel_calls().main_channel_type();
    if (type == G_TYPE_INVALID) {
      g_object_unref(stream);
      end(nullptr, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "No main channel class"));
      return;
    }
    // The values pass through C varargs, where GLib reads each one by its property's type; hence
    // the explicit guint casts and the null that ends the list.
    GObject *main_channel = G_OBJECT(g_object_new(
        type, "id", guint(id_), "session-id", zul_session_target_get_session_id(settings_.session_target),
        "authentication-token", zul_session_target_get_authentication_token(settings_.session_target),
        "extension-data", settings_.extension_data ? settings_.extension_data->c_str() : nullptr, "metadata",
        metadata_ ? metadata_->c_str() : nullptr, "stats", settings_.stats, "stream", stream, "client-info",
        settings_.client_info, nullptr));
    g_object_unref(stream);
    initialise(main_channel);
  }

  void initialised(GObject *object, GError *error) override {
    if (error != nullptr) {
      // Unlike a stream failure, which is retried after a wait, a channel failure may be retried
      // at once if the policy says so. Either way attempt() opens a new stream, since the failed
      // channel has been released.
      RetryDecision decision = policy_.channel_failed(error);
      if (!decision.retry) {
        end(nullptr, error);
        return;
      }
      g_error_free(error);
      if (decision.wait)
        wait(decision.delay_ms);
      else
        attempt();
      return;
    }
    ZUL_LOG_DEBUG(kConnectionTarget, "Main channel object created");
    auto *main_channel = ZUL_CHANNEL(object);
    ComponentHooks hooks = component_hooks();
    // The components get the main channel before the connection object is built. Either one may be
    // absent.
    if (hooks.set_main_channel) {
      if (settings_.collaboration != nullptr) hooks.set_main_channel(settings_.collaboration, main_channel);
      if (settings_.timezone != nullptr) hooks.set_main_channel(settings_.timezone, main_channel);
    }
    // The connector and resource handler are passed as addresses of members of settings_, so those
    // pointers are good only while this loop lives.
    GObject *connection = G_OBJECT(g_object_new(
        ZUL_TYPE_CONNECTION, "session-target", settings_.session_target, "connector", &settings_.connector,
        "notification-store", settings_.notification_store, "collaboration", settings_.collaboration, "timezone",
        settings_.timezone, "stats", settings_.stats, "resource-handler",
        settings_.resource_handler ? &settings_.resource_handler : nullptr, "extension-data",
        settings_.extension_data ? settings_.extension_data->c_str() : nullptr, "main-channel", main_channel,
        "connection-failure-retry-attempts", guint(settings_.connection_failure_retry_attempts),
        "connection-block-retry-attempts", guint(settings_.connection_block_retry_attempts),
        "network-warning-timeout-ms", guint(settings_.network_warning_timeout_ms), nullptr));
    g_object_unref(main_channel);
    end(connection, nullptr);
  }

  void finished(GObject *result, GError *error) override {
    // Moved out so that the callback and what it captured are gone when this returns, even if
    // something else still holds the loop.
    OpenDone done = std::move(done_);
    auto keep = shared_from_this();
    release();
    // The callback borrows the connection and the error: both are released right after it, so a
    // caller that wants to keep the connection must take a reference.
    if (done) done(result != nullptr ? ZUL_CONNECTION(result) : nullptr, error);
    if (result != nullptr) g_object_unref(result);
    if (error != nullptr) g_error_free(error);
  }

  OpenSettings settings_;
  OpenDone done_;
  OpenRetryPolicy policy_;
  std::vector<GObject *> refs_;
  std::uint32_t id_ = 0;
  std::optional<std::string> metadata_;
};

// --- Data channels ---

enum class ChannelKind { Builtin, Custom, ExtensionCustom };

constexpr auto kChannelKindTexts = zul::enum_texts<ChannelKind>({
    {ChannelKind::Builtin, "builtin"},
    {ChannelKind::Custom, "custom"},
    {ChannelKind::ExtensionCustom, "extension custom"},
});
static_assert(kChannelKindTexts.covers(ChannelKind::Builtin, ChannelKind::ExtensionCustom));

const char *kind_text(ChannelKind kind) { return kChannelKindTexts.c_str(kind, "builtin"); }

class DataChannelOpening final : public AttemptLoop {
 public:
  // Settings are read from the connection once, here; later changes to them are not seen, except
  // for the busy retry count, which initialised() reads again.
  static void start(ZulConnection *connection, ChannelNotification notification, std::uint32_t id, GType type,
                    ChannelKind kind) {
    ConnectionInternals internals = connection_internals(connection);
    auto loop = std::shared_ptr<DataChannelOpening>(
        new DataChannelOpening(connection, std::move(notification), id, type, kind, internals));
    ZUL_LOG_INFO(kConnectionTarget, "Opening {} data channel '{}' (id: {})", kind_text(kind), loop->name_text_, id);
    loop->hold();
    loop->watch_cancellable();
    if (!loop->check_cancelled()) loop->attempt();
  }

  ~DataChannelOpening() override {
    g_weak_ref_clear(&connection_);
    if (stats_ != nullptr) g_object_unref(stats_);
  }

 private:
  // name_text_ is made from notification_, not from the moved-from parameter, so notification_
  // must stay declared first. The base watches the connection's own cancellable, so cancelling
  // that ends the opening.
  DataChannelOpening(ZulConnection *connection, ChannelNotification notification, std::uint32_t id, GType type,
                     ChannelKind kind, const ConnectionInternals &internals)
      : AttemptLoop(internals.cancellable),
        notification_(std::move(notification)),
        name_text_(zul_channel_name_get_representation(notification_.name())),
        id_(id),
        type_(type),
        kind_(kind),
        connector_(internals.connector),
        stats_(internals.stats != nullptr ? ZUL_STATS(g_object_ref(internals.stats)) : nullptr),
        extension_data_(internals.extension_data),
        maximum_(internals.failure_retry_attempts),
        block_retry_attempts_(internals.block_retry_attempts) {
    g_weak_ref_init(&connection_, connection);
  }

  // Returns the current delay, capped, and doubles the stored one. The doubling stops at the
  // largest value instead of wrapping: 2^63 doubled would be 0, and the retries would then run
  // without a pause.
  std::uint64_t take_backoff_delay() {
    const std::uint64_t delay = std::min(next_delay_ms_, OpenRetryPolicy::kDelayCapMs);
    next_delay_ms_ = next_delay_ms_ > std::numeric_limits<std::uint64_t>::max() / 2
                         ? std::numeric_limits<std::uint64_t>::max()
                         : next_delay_ms_ * 2;
    return delay;
  }

  void attempt() override {
    // Checked during recovery only, where waits are long enough for another announcement to have
    // opened the same name. The cancelled error code keeps this from being taken as a real
    // failure.
    if (recovering_ && superseded()) {
      // A later announcement opened the channel meanwhile.
      end(nullptr, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "Opened by a later announcement"));
      return;
    }
    open_stream(connector_, name_text_);
  }

  // Whether the connection holds an open channel of this name (opened by
  // another announcement of it).
  bool superseded() {
    // The weak reference yields a strong one that must be released on each path. With the
    // connection gone the answer is false.
    auto *connection = static_cast<ZulConnection *>(g_weak_ref_get(&connection_));
    if (connection == nullptr) return false;
    ZulChannel *held = connection_channel(connection, notification_.name());
    g_object_unref(connection);
    if (held == nullptr) return false;
    g_object_unref(held);
    return true;
  }

  // A built-in channel but the display (whose loss ends the session) is
  // one the session needs and goes on without: keyboard and mouse,
  // clipboard, sound, files. One whose attempts ran out on a failure that
  // may pass (no file descriptor left, the network, a server that lost the
  // stream) is tried again, slower, while the session lasts; the person is
  // told once and again when it opens.
  bool recover(GError *error) {
    if (kind_ != ChannelKind::Builtin || type_ == wired_channel_type(WiredChannel::Display) ||
        name_text_ == "zul::display")
      return false;
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return false;
    auto *connection = static_cast<ZulConnection *>(g_weak_ref_get(&connection_));
    if (connection == nullptr) return false;
    if (g_cancellable_is_cancelled(connection_internals(connection).cancellable)) {
      g_object_unref(connection);
      return false;
    }
    // Set on the first round, so the trouble is reported once however many rounds follow. It also
    // turns on the check in attempt().
    if (!recovering_) {
      recovering_ = true;
      emit_channel_trouble(connection, name_text_, ChannelTrouble::Unavailable, error->message);
    }
    g_object_unref(connection);
    const std::uint64_t delay = recovery_delay_ms_;
    // Starting from 1000, the waits are 1000, 2000, 4000, 8000 and 16000 ms; the next would be
    // 32000 and is held at 30000 from then on.
    recovery_delay_ms_ = std::min(recovery_delay_ms_ * 2, kRecoveryDelayCapMs);
    ZUL_LOG_INFO(kConnectionTarget, "Channel {} still not open ({}), trying again in {} ms", name_text_,
                 error->message, delay);
    g_error_free(error);
    wait(delay);
    return true;
  }

  void stream_opened(WukNetworkStream *stream, GError *error) override {
    if (error != nullptr) {
      attempts_ += 1;
      // maximum_ counts retries, not attempts: with 3, the first three failures are retried and
      // the fourth gives up. In recovery attempts_ is already past the limit, so a further stream
      // failure comes straight back to recover() unless a busy answer has raised maximum_.
      if (attempts_ > maximum_) {
        if (!recover(error)) end(nullptr, error);
        return;
      }
      const std::uint64_t delay = take_backoff_delay();
      ZUL_LOG_INFO(kConnectionTarget, "Failed to establish channel {} ({}) in attempt {}, retrying to connect in {} ms",
                   name_text_, error->message, attempts_, delay);
      g_error_free(error);
      wait(delay);
      return;
    }
    ZUL_LOG_DEBUG(kConnectionTarget, "Connector completed for custom channel {}", name_text_);
    const char *extension_data = extension_data_ ? extension_data_->c_str() : nullptr;
    GObject *channel;
    // Two calls because g_object_new rejects a property the class does not have: "channel-name"
    // and "is-extension" are given to the custom classes alone.
    if (kind_ == ChannelKind::Builtin) {
      channel = G_OBJECT(g_object_new(type_, "id", guint(id_), "connection-id", guint(notification_.connection_id()),
                                      "session-id", notification_.session_id().c_str(), "authentication-token",
                                      notification_.authentication_token().c_str(), "extension-data", extension_data,
                                      "stats", stats_, "stream", stream, nullptr));
    } else {
      channel = G_OBJECT(g_object_new(type_, "id", guint(id_), "connection-id", guint(notification_.connection_id()),
                                      "session-id", notification_.session_id().c_str(), "authentication-token",
                                      notification_.authentication_token().c_str(), "extension-data", extension_data,
                                      "stats", stats_, "stream", stream, "channel-name", notification_.name(),
                                      "is-extension", gboolean(kind_ == ChannelKind::ExtensionCustom), nullptr));
    }
    g_object_unref(stream);
    initialise(channel);
  }

  void initialised(GObject *object, GError *error) override {
    if (error == nullptr) {
      ZUL_LOG_DEBUG(kConnectionTarget, "Channel {} object created", name_text_);
      end(object, nullptr);
      return;
    }
    // The same counter as for stream failures, so both kinds use up one allowance.
    attempts_ += 1;
    bool retryable = is_retryable(error);
    if (is_gateway_busy(error)) {
      // The connection's value at this moment, when it still exists.
      std::uint32_t block = block_retry_attempts_;
      // Falls back to the value stored at the start when the connection is gone.
      if (auto *connection = static_cast<ZulConnection *>(g_weak_ref_get(&connection_)); connection != nullptr) {
        block = connection_internals(connection).block_retry_attempts;
        g_object_unref(connection);
      }
      // A busy gateway swaps the limit but keeps the count: after two earlier failures and a block
      // value of 5, this third one is tested as 3 > 5 and retried at once. With a block value of 0
      // the error stays non-retryable and ends the opening.
      if (block != 0) {
        maximum_ = block;
        // Not set back later, so channel failures from here on are retried without a wait; stream
        // failures still wait.
        backoff_ = false;
        retryable = true;
      }
    }
    if (!retryable || attempts_ > maximum_) {
      ZUL_LOG_DEBUG(kConnectionTarget, "Channel {} object creation failed: {}", name_text_, error->message);
      // The order matters: a non-retryable error must not reach recover(), which would keep trying
      // it.
      if (!retryable || !recover(error)) end(nullptr, error);
      return;
    }
    // The delay grows also while the server asks to retry at once.
    const std::uint64_t delay = take_backoff_delay();
    ZUL_LOG_INFO(kConnectionTarget, "Failed to establish channel {} ({}) in attempt {}, retrying to connect in {} ms",
                 name_text_, error->message, attempts_, backoff_ ? delay : 0);
    g_error_free(error);
    if (backoff_)
      wait(delay);
    else
      attempt();
  }

  void finished(GObject *result, GError *error) override {
    auto keep = shared_from_this();
    release();
    if (error != nullptr) {
      ZUL_LOG_INFO(kConnectionTarget, "Could not create channel: {}", error->message);
      end_session_without(error);
      g_error_free(error);
      return;
    }
    auto *channel = ZUL_CHANNEL(result);
    auto *connection = static_cast<ZulConnection *>(g_weak_ref_get(&connection_));
    // The connection went away during the opening, so there is nothing to add the channel to and
    // it is dropped.
    if (connection == nullptr) {
      g_object_unref(result);
      return;
    }
    ZUL_LOG_DEBUG(kConnectionTarget, "Channel {} created", name_text_);
    // The channel is added before it is announced, so a listener can already find it by name, and
    // it is run last, once listeners have had the chance to attach to it.
    add_data_channel(connection, notification_.name(), channel);
    emit_data_channel_connected(connection, channel);
    zul_channel_run(channel);
    g_object_unref(result);
    g_object_unref(connection);
  }

  // The session cannot go on without its display: once the display
  // channel is given up (not merely cancelled with the connection), the
  // session ends with the reason, instead of waiting for a desktop that
  // never comes.
  void end_session_without(const GError *error) {
    // The G_TYPE_INVALID test keeps an unset class from matching an unset display class. The
    // display gets here on its first final failure because recover() refuses it.
    if (kind_ != ChannelKind::Builtin || type_ == G_TYPE_INVALID || type_ != wired_channel_type(WiredChannel::Display))
      return;
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    auto *connection = static_cast<ZulConnection *>(g_weak_ref_get(&connection_));
    if (connection == nullptr) return;
    // A connection that is already being cancelled keeps its own reason for ending.
    const bool cancelled = g_cancellable_is_cancelled(connection_internals(connection).cancellable);
    if (!cancelled) {
      const ZulDisconnectionReason reason =
          is_transport_error(error) ? ZUL_DISCONNECTION_REASON_TRANSPORT_ERROR : ZUL_DISCONNECTION_REASON_GENERIC_ERROR;
      ZUL_LOG_ERROR(kConnectionTarget, "Ending the session: its display channel {} could not be opened ({})",
                    name_text_, error->message);
      connection_close_with_reason(connection, reason);
    }
    g_object_unref(connection);
  }

  // Weak, so a long recovery does not keep the connection alive. A GWeakRef must not be moved in
  // memory, which holds because the loop lives on the heap and is never copied.
  GWeakRef connection_;
  ChannelNotification notification_;
  std::string name_text_;
  std::uint32_t id_;
  GType type_;
  ChannelKind kind_;
  std::shared_ptr<StreamOpener> connector_;
  ZulStats *stats_;
  std::optional<std::string> extension_data_;
  std::uint32_t attempts_ = 0;
  // Starts as the connection's failure retry count and is replaced by the busy count when the
  // gateway reports busy.
  std::uint32_t maximum_;
  std::uint32_t block_retry_attempts_;
  bool backoff_ = true;
  // Grows without the cap, which take_backoff_delay() applies to the value it returns; separate
  // from the recovery delay below.
  std::uint64_t next_delay_ms_ = OpenRetryPolicy::kFirstDelayMs;
  // Past the attempts: tried again every 1 s, 2 s, ... at most 30 s apart.
  static constexpr std::uint64_t kRecoveryFirstDelayMs = 1000;
  static constexpr std::uint64_t kRecoveryDelayCapMs = 30000;
  bool recovering_ = false;
  std::uint64_t recovery_delay_ms_ = kRecoveryFirstDelayMs;
};

void open_channel(ZulConnection *connection, ChannelNotification notification) {
  ConnectionInternals internals = connection_internals(connection);
  const char *name = zul_channel_name_get_representation(notification.name());
  if (!internals.connector || internals.stats == nullptr) {
    ZUL_LOG_INFO(kConnectionTarget, "No connector or stats, ignoring open for channel {}", name);
    return;
  }
  const std::uint32_t id = take_channel_id();
  // A registered class comes first, so a custom definition of the same name is not consulted.
  if (GType type = registered_data_channel_class(notification.name()); type != G_TYPE_INVALID) {
    DataChannelOpening::start(connection, std::move(notification), id, type, ChannelKind::Builtin);
    return;
  }
  if (auto definition = connection_custom_definition(connection, notification.name())) {
    GType type = wired_channel_type(WiredChannel::Custom);
    if (type == G_TYPE_INVALID) {
      ZUL_LOG_INFO(kConnectionTarget, "Could not create channel: no custom channel class for {}", name);
      return;
    }
    DataChannelOpening::start(
        connection, std::move(notification), id, type,
        *definition == CustomChannelDefinition::Extension ? ChannelKind::ExtensionCustom : ChannelKind::Custom);
    return;
  }
  // Not an error: the definition may arrive after the announcement, so the notification is kept by
  // the connection. The name is logged before the notification is moved away.
  ZUL_LOG_INFO(kConnectionTarget, "Unknown custom channel '{}', deferring open pending notification", name);
  connection_defer_notification(connection, std::move(notification));
}

}  // namespace

// Queues the opening on the connection's context instead of running it inside the caller. If the
// connection is gone by then, nothing is opened.
void spawn_open_channel(ZulConnection *connection, ChannelNotification notification) {
  struct Task {
    GWeakRef connection;
    ChannelNotification notification;
  };
  // On the heap because the source needs it after this function returns, and because an
  // initialised GWeakRef must stay at its address.
  auto *task = new Task{{}, std::move(notification)};
  g_weak_ref_init(&task->connection, connection);
  GSource *source = g_idle_source_new();
  // Idle sources default to a lower priority and could be held back by a busy loop; this puts the
  // opening level with ordinary events.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      +[](gpointer data) -> gboolean {
        auto *t = static_cast<Task *>(data);
        if (auto *c = static_cast<ZulConnection *>(g_weak_ref_get(&t->connection)); c != nullptr) {
          open_channel(c, t->notification);
          g_object_unref(c);
        }
        return G_SOURCE_REMOVE;
      },
      task,
      [](gpointer data) {
        // Runs when the source is destroyed, dispatched or not, so the task is freed even if the
        // context goes away first.
        auto *t = static_cast<Task *>(data);
        g_weak_ref_clear(&t->connection);
        delete t;
      });
  g_source_attach(source, connection_context(connection));
  g_source_unref(source);
}

namespace {

// The session's connector as the connection opens its streams with it.
class ConnectorOpener final : public StreamOpener {
 public:
  explicit ConnectorOpener(Connector connector) : connector_(std::move(connector)) {}
  void connect(const std::string &stream_name, GCancellable *cancellable, Done done) override {
    connector_.connect(stream_name, cancellable, std::move(done));
  }

 private:
  Connector connector_;
};

}  // namespace

// The opener holds its own copy of the connector, so it does not depend on the lifetime of the
// caller's object.
std::shared_ptr<StreamOpener> connector_stream_opener(const Connector &connector) {
  return std::make_shared<ConnectorOpener>(connector);
}

void open_connection(OpenSettings settings, OpenDone done) {
  // Tested here because the opening takes a reference on the session target in its constructor,
  // before any failure could be reported through the callback.
  ZUL_REQUIRE_NON_NULL(settings.session_target);
  MainOpening::start(std::move(settings), std::move(done));
}

}  // namespace zul::session
