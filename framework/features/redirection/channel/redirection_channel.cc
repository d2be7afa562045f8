// ZulRedirectionChannel: decodes what the server sends on the "redirection"
// channel, keeps the printer and battery services' statuses, announces print
// jobs, and queues the printer and battery messages the components send.
#include <zul/features/redirection_channel.hpp>

#include <string>

#include <zul/channel/channel_stream.hpp>
#include <zul/log.hpp>
#include <zul/zul-channel-enum-types.h>
#include <zul/zul-channel-utils.h>
#include <zul/zul-message-stream.h>

#include "channel/redirection_channel_private.h"
#include <zul/features/feature_status_texts.hpp>
#include "protocol/redirection_protocol.h"

namespace rdproto = zul::features::redirection::protocol;

namespace {

// Turns decoded messages of the redirection channel into GObject state and signals, and turns
// component calls into outgoing envelopes. When the channel connects, rd_channel_connected starts
// a message stream whose receiver passes decoded server messages to on_message, which updates a
// service status, emits the job signal, logs, or raises a protocol error. In the other direction
// the public operations build a ClientMessage and hand it to rd_enqueue, which needs the handles
// made at connection time. The statuses and those handles live in the private struct, which exists
// from instance init to finalize.
constexpr const char *kRdChannelTarget = "ZUL:redirection";

// GObject reserves property id 0, so the real ids start at 1 and double as indexes into
// rd_channel_props, whose slot 0 stays null. With two properties the count is 3. Add new ids
// before the count, which also sizes the array.
enum { RD_CHANNEL_PROP_0, RD_CHANNEL_PROP_PRINTER_STATUS, RD_CHANNEL_PROP_BATTERY_STATUS, RD_CHANNEL_N_PROPS };
GParamSpec *rd_channel_props[RD_CHANNEL_N_PROPS];

// Unlike the property ids, these are only indexes into rd_channel_signals, so they start at 0. The
// array holds the ids that g_signal_new returns in class init; emitting before that has no signal
// to name.
enum { RD_CHANNEL_SIGNAL_PRINTER_JOB_READY, RD_CHANNEL_N_SIGNALS };
guint rd_channel_signals[RD_CHANNEL_N_SIGNALS];

}  // namespace

// Kept apart from the instance struct because GObject hands out zeroed memory and runs no C++
// constructors or destructors on it. The null handles mean that the channel has not connected yet,
// while the statuses can be read from the start.
struct RedirectionChannelPrivate {
  std::unique_ptr<zul::channel::MessageStreamHandles> handles;
  ZulFeatureStatus printer_status = ZUL_FEATURE_STATUS_NOT_AVAILABLE;
  ZulFeatureStatus battery_status = ZUL_FEATURE_STATUS_NOT_AVAILABLE;
};

// The parent must stay the first member, since the GObject cast macros treat a pointer to this
// struct as a pointer to its parent.
struct _ZulRedirectionChannel {
  ZulDataChannel parent_instance;
  RedirectionChannelPrivate *priv;
};

G_DEFINE_FINAL_TYPE(ZulRedirectionChannel, zul_redirection_channel, ZUL_TYPE_DATA_CHANNEL)

namespace {

RedirectionChannelPrivate &rd_priv(ZulRedirectionChannel *self) { return *self->priv; }

// Returns its own copy of the description, so the result stays usable whatever later happens to
// the stream's string.
std::string rd_remote(ZulRedirectionChannel *self) {
  const char *d = zul_message_stream_get_remote_description(ZUL_MESSAGE_STREAM(self));
  return d != nullptr ? d : "Unknown";
}

const char *rd_status_name(ZulFeatureStatus s) { return zul::features::kFeatureStatusTexts.c_str(s, "NotAvailable"); }

// Takes the raw wire number rather than the enumeration, because a peer may send a value the
// schema does not list. Such a value is logged and counts as not available, so callers get one of
// four known statuses and need no error path.
ZulFeatureStatus rd_map_status(std::int32_t status) {
  switch (status) {
    case ZUL__REDIRECTION__REDIRECTION_SERVICE_STATUS__NotAvailable: return ZUL_FEATURE_STATUS_NOT_AVAILABLE;
    case ZUL__REDIRECTION__REDIRECTION_SERVICE_STATUS__Available: return ZUL_FEATURE_STATUS_AVAILABLE;
    case ZUL__REDIRECTION__REDIRECTION_SERVICE_STATUS__Active: return ZUL_FEATURE_STATUS_ACTIVE;
    case ZUL__REDIRECTION__REDIRECTION_SERVICE_STATUS__Busy: return ZUL_FEATURE_STATUS_BUSY;
    default:
      ZUL_LOG_WARN(kRdChannelTarget, "Invalid redirection service status: {}", status);
      return ZUL_FEATURE_STATUS_NOT_AVAILABLE;
  }
}

// A repeat of the stored status ends early, so two Available updates in a row give one
// notification. Any prop other than the printer's selects the battery slot; callers must pass one
// of the two ids.
void rd_set_status(ZulRedirectionChannel *self, guint prop, ZulFeatureStatus status) {
  RedirectionChannelPrivate &p = rd_priv(self);
  ZulFeatureStatus &slot = prop == RD_CHANNEL_PROP_PRINTER_STATUS ? p.printer_status : p.battery_status;
  if (slot == status) return;
  // The new value is stored before the notification, so a handler that reads the property back
  // sees it.
  slot = status;
  g_object_notify_by_pspec(G_OBJECT(self), rd_channel_props[prop]);
}

// The service is checked before the status is mapped, so a file system update or an unknown
// service leaves both stored statuses alone and never triggers the invalid status warning.
void rd_status_update(ZulRedirectionChannel *self, const Zul__Redirection__StatusUpdate &u) {
  const auto service = static_cast<std::int32_t>(u.redirection_service);
  switch (service) {
    case ZUL__REDIRECTION__REDIRECTION_SERVICE__FileSystem:
      ZUL_LOG_INFO(kRdChannelTarget, "Status update for file system service received. Not supported, ignoring");
      return;
    case ZUL__REDIRECTION__REDIRECTION_SERVICE__Printer: {
      const ZulFeatureStatus s = rd_map_status(static_cast<std::int32_t>(u.redirection_service_status));
      ZUL_LOG_INFO(kRdChannelTarget, "Status update for printer service received: {}", rd_status_name(s));
      rd_set_status(self, RD_CHANNEL_PROP_PRINTER_STATUS, s);
      return;
    }
    case ZUL__REDIRECTION__REDIRECTION_SERVICE__Battery: {
      const ZulFeatureStatus s = rd_map_status(static_cast<std::int32_t>(u.redirection_service_status));
      ZUL_LOG_INFO(kRdChannelTarget, "Status update for battery service received: {}", rd_status_name(s));
      rd_set_status(self, RD_CHANNEL_PROP_BATTERY_STATUS, s);
      return;
    }
    default: ZUL_LOG_WARN(kRdChannelTarget, "Invalid redirection service: {}", service);
  }
}

const char *rd_text(const char *s) { return s != nullptr ? s : ""; }

void rd_job_ready(ZulRedirectionChannel *self, const Zul__Redirection__Pr__JobReady &j) {
  // The record's wording is kept as the logs have always shown it.
  ZUL_LOG_DEBUG(kRdChannelTarget, "Received printer job ready (job id: {}, title: {}, printer: {}, resource id: {}",
                j.job_id, rd_text(j.document_title), rd_text(j.printer_name), rd_text(j.resource_id));
  // The arguments must match the order and types declared in class init: title, job id, printer,
  // resource id. The cast matters because GObject reads variadic arguments by the declared type,
  // here 64 bits wide. Null strings reach handlers as empty ones.
  g_signal_emit(self, rd_channel_signals[RD_CHANNEL_SIGNAL_PRINTER_JOB_READY], 0, rd_text(j.document_title),
                static_cast<guint64>(j.job_id), rd_text(j.printer_name), rd_text(j.resource_id));
}

// Without handles the message is dropped with a warning and not kept for a later connection, so a
// component has to send its state again once the channel is connected.
void rd_enqueue(ZulRedirectionChannel *self, const rdproto::ClientMessage &message) {
  RedirectionChannelPrivate &p = rd_priv(self);
  if (!p.handles) {
    ZUL_LOG_WARN(kRdChannelTarget, "Dropping {}: channel not connected", rdproto::case_name(message.kind));
    return;
  }
  GError *error = nullptr;
  // The envelope and all it points to exist only while this callback runs, so the message must be
  // enqueued inside it. Only the error is carried out, through the captured reference.
  rdproto::with_envelope(message, [&](const Zul__Redirection__ClientMessage &envelope) {
    error = p.handles->enqueue_inner(ZUL_RELIABILITY_FLAGS_RELIABLE, &envelope.base);
  });
  if (error != nullptr) {
    const std::string text = "Can't send message to " + rd_remote(self);
    // The text goes in as an argument to "%s", because a percent sign in the remote description
    // would otherwise be read as a format conversion. The error is freed only after this report
    // has used it.
    zul_channel_handle_stream_error(ZUL_CHANNEL(self), error, "%s", text.c_str());
    g_error_free(error);
  }
}

}  // namespace

namespace zul::features::redirection_channel {

// Each branch dereferences only the member that msg_case names, since the members share a union. A
// handshake start is just logged: the statuses and the queued messages stay as they were.
void on_message(ZulRedirectionChannel *self, const Zul__Redirection__ServerMessage &m) {
  switch (m.msg_case) {
    case ZUL__REDIRECTION__SERVER_MESSAGE__MSG_HANDSHAKE_START:
      ZUL_LOG_INFO(kRdChannelTarget, "Received Handshake Start {}, begin new protocol iteration",
                   m.handshake_start->negotiation_id);
      return;
    case ZUL__REDIRECTION__SERVER_MESSAGE__MSG_STATUS_UPDATE: rd_status_update(self, *m.status_update); return;
    case ZUL__REDIRECTION__SERVER_MESSAGE__MSG_PR_JOB_READY: rd_job_ready(self, *m.pr_job_ready); return;
    case ZUL__REDIRECTION__SERVER_MESSAGE__MSG_DEVICE_ID_RESPONSE:
    case ZUL__REDIRECTION__SERVER_MESSAGE__MSG_ADD_DEVICE_RESPONSE:
    case ZUL__REDIRECTION__SERVER_MESSAGE__MSG_REMOVE_DEVICE_RESPONSE:
    case ZUL__REDIRECTION__SERVER_MESSAGE__MSG_DEVICE_REMOVED:
    case ZUL__REDIRECTION__SERVER_MESSAGE__MSG_FS_COMMAND_REQUEST:
    case ZUL__REDIRECTION__SERVER_MESSAGE__MSG_PR_OPEN_PREFERENCES:
    case ZUL__REDIRECTION__SERVER_MESSAGE__MSG_PR_SERVER_CAPABILITIES:
    case ZUL__REDIRECTION__SERVER_MESSAGE__MSG_PR_PAPER_MARGINS_REQUEST:
      // Never answered: the server gets no response to these.
      ZUL_LOG_WARN(kRdChannelTarget, "Redirection msg {} not supported", rdproto::member_debug_text(m));
      return;
    // Also taken when no member is set at all. Unlike the unsupported messages above, which cost
    // only a warning, this is reported as a protocol error on the channel.
    default: {
      const std::string text = "Unexpected data on redirection channel with server " + rd_remote(self);
      zul_channel_handle_protocol_error(ZUL_CHANNEL(self), "%s", text.c_str());
    }
  }
}

ZulFeatureStatus printer_redirection_status(ZulRedirectionChannel *self) { return rd_priv(self).printer_status; }
ZulFeatureStatus battery_redirection_status(ZulRedirectionChannel *self) { return rd_priv(self).battery_status; }

void init_printer_request(ZulRedirectionChannel *self) { rd_enqueue(self, rdproto::make_pr_init_request()); }
void uninit_printer_request(ZulRedirectionChannel *self) { rd_enqueue(self, rdproto::make_pr_uninit_request()); }

// An absent name is sent as an empty string, so the message built for "no default printer" equals
// the one for an empty printer name.
void update_printer_configuration(ZulRedirectionChannel *self, const std::optional<std::string> &machine_name,
                                  const std::optional<std::string> &default_printer,
                                  const std::vector<std::string> &printer_names) {
  rd_enqueue(self, rdproto::make(rdproto::ConfigurationUpdate{default_printer.value_or(std::string()),
                                                              machine_name.value_or(std::string()), printer_names}));
}

void retrieve_job_resource(ZulRedirectionChannel *self, const std::string &resource_id) {
  rd_enqueue(self, rdproto::make(rdproto::RetrieveJobResource{resource_id}));
}

// The state travels as a plain number. One without a name in the state table is logged as its
// digits and still sent unchanged.
void send_battery_status_update(ZulRedirectionChannel *self, const BatteryReading &r) {
  ZUL_LOG_INFO(kRdChannelTarget, "Sending battery status: {}%, state={}, energy_saver={}", r.battery_percent,
               rdproto::enum_text(rdproto::battery_state_name(r.state), r.state), r.energy_saver_on);
  rd_enqueue(self, rdproto::make(rdproto::BatteryStatus{r.battery_percent, r.time_remaining_seconds,
                                                        r.time_until_full_seconds, r.state, r.energy_saver_on}));
}

// Reads 0 before the first connection as well as for an empty queue, so 0 alone does not show that
// the channel is connected.
std::size_t queue_length(ZulRedirectionChannel *self) {
  return rd_priv(self).handles ? rd_priv(self).handles->queue_length() : 0;
}

}  // namespace zul::features::redirection_channel

namespace {

void rd_channel_connected(ZulChannel *channel) {
  ZulRedirectionChannel *self = ZUL_REDIRECTION_CHANNEL(channel);
  RedirectionChannelPrivate &p = rd_priv(self);
  // Old handles go before a new stream is started, so a repeated connection never has two sets at
  // once.
  p.handles.reset();
  WukStream *stream = zul_message_stream_get_stream(ZUL_MESSAGE_STREAM(channel));
  zul::channel::StreamConfig config;
  config.channel = G_OBJECT(channel);
  // Asked for on demand rather than stored as text, so the description is the one current at the
  // time of use. These lambdas hold a plain pointer to the channel and take no reference.
  config.remote_description = [self] { return rd_remote(self); };
  ZulChannelName *name = zul_channel_get_name(channel);
  config.metric_channel = name != nullptr ? zul_channel_name_get_representation(name) : "";
  config.decode = zul::channel::schema_decoder(rdproto::kSchema);
  zul::channel::MessageStreamCallbacks callbacks;
  callbacks.on_message = zul::channel::schema_receiver(
      rdproto::kSchema, [self](const Zul__Redirection__ServerMessage &message, const wuk::Bytes &, ZulReliabilityFlags) {
        zul::features::redirection_channel::on_message(self, message);
      });
  auto stream_error = [channel](const GError *error, const std::string &text) {
    zul_channel_handle_stream_error(channel, error, "%s", text.c_str());
  };
  callbacks.on_error = stream_error;
  // A message that does not decode ends the channel as a stream error.
  callbacks.on_protocol_error = stream_error;
  callbacks.on_bytes_read = zul::channel::bytes_read_forwarder(channel);
  // From this assignment on, rd_enqueue accepts messages instead of dropping them.
  p.handles = zul::channel::start_stream(zul::channel::wuk_stream_port(stream), std::move(config),
                                         std::move(callbacks));
}

void rd_channel_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  RedirectionChannelPrivate &p = rd_priv(ZUL_REDIRECTION_CHANNEL(object));
  switch (id) {
    case RD_CHANNEL_PROP_PRINTER_STATUS: g_value_set_enum(value, p.printer_status); return;
    case RD_CHANNEL_PROP_BATTERY_STATUS: g_value_set_enum(value, p.battery_status); return;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void rd_channel_dispose(GObject *object) {
  ZUL_LOG_DEBUG(kRdChannelTarget, "RedirectionChannel disposed");
  G_OBJECT_CLASS(zul_redirection_channel_parent_class)->dispose(object);
}

// Frees what instance init allocated, and with it the stream handles. This waits for finalize
// because dispose may run more than once and the object can still be used after it.
void rd_channel_finalize(GObject *object) {
  delete ZUL_REDIRECTION_CHANNEL(object)->priv;
  G_OBJECT_CLASS(zul_redirection_channel_parent_class)->finalize(object);
}

}  // namespace

static void zul_redirection_channel_class_init(ZulRedirectionChannelClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->get_property = rd_channel_get_property;
  object_class->dispose = rd_channel_dispose;
  object_class->finalize = rd_channel_finalize;
  ZulChannelClass *channel_class = ZUL_CHANNEL_CLASS(klass);
  channel_class->channel_name = zul_channel_name_new("zul", "redirection");
  channel_class->protocol_version = zul_protocol_version_new(1, 2);
  channel_class->connected = rd_channel_connected;
  // The properties are read-only from outside and change only through rd_set_status. The static
  // flag lets GObject keep the literal names without copying them.
  const auto ro = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
  rd_channel_props[RD_CHANNEL_PROP_PRINTER_STATUS] =
      g_param_spec_enum("printer-redirection-status", nullptr, nullptr, ZUL_TYPE_FEATURE_STATUS,
                        ZUL_FEATURE_STATUS_NOT_AVAILABLE, ro);
  rd_channel_props[RD_CHANNEL_PROP_BATTERY_STATUS] =
      g_param_spec_enum("battery-redirection-status", nullptr, nullptr, ZUL_TYPE_FEATURE_STATUS,
                        ZUL_FEATURE_STATUS_NOT_AVAILABLE, ro);
  g_object_class_install_properties(object_class, RD_CHANNEL_N_PROPS, rd_channel_props);
  rd_channel_signals[RD_CHANNEL_SIGNAL_PRINTER_JOB_READY] =
      g_signal_new("printer-job-ready", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                   G_TYPE_NONE, 4, G_TYPE_STRING, G_TYPE_UINT64, G_TYPE_STRING, G_TYPE_STRING);
}

// Runs before any method can reach the instance; rd_priv dereferences this pointer without a
// check.
static void zul_redirection_channel_init(ZulRedirectionChannel *self) { self->priv = new RedirectionChannelPrivate(); }
