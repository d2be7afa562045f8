// ZulMainChannel: the object, its properties and signals, the setup
// handshake that is its connection step, and the start of its message
// processing. The session protocol's dispatch is in main_channel_dispatch.cc.
#include "channel/main_channel_private.hpp"

#include <fmt/format.h>

#include <wuk/wire/protobuf_check.h>
#include <wuk/wire/protobuf_decode.h>
#include <wuk/wuk-features.h>
#include <wuk/wuk-message.h>
#include <zul/channel/channel_stream.hpp>
#include <zul/channel/signal.hpp>
#include <zul/core/gobject.hpp>
#include <zul/core/timezone.hpp>
#include <zul/core/utf8.hpp>
#include <zul/setup.pb-c.h>
#include <zul/zul-channel-utils.h>
#include <zul/zul-core-enum-types.h>

// Opens the connection with one protobuf request and one reply on the channel's stream, then
// leaves the stream to a message reader. Control passes from connect_async through
// on_request_written and on_reply to accept_confirm, and a single GTask travels along that chain
// and is completed once, with success or an error. accept_confirm stores the server's answer with
// set_properties before start_message_processing creates the stream handles, because enqueue works
// only while those handles exist. The state sits in the private struct reached through priv, and
// dispose drops the handles before the rest is torn down. Signals and property notifications go
// out through the tables that the class setup fills.
struct _ZulMainChannel {
  ZulChannel parent_instance;
};

using ZulMainChannelPrivate = zul::session::main_channel::MainChannelPrivate;

// Besides the type function, this defines zul_main_channel_parent_class, used below for chaining
// up, and the accessor for the private struct.
G_DEFINE_TYPE_WITH_PRIVATE(ZulMainChannel, zul_main_channel, ZUL_TYPE_CHANNEL)

namespace zul::session::main_channel {

namespace {

// GObject reserves property id 0, so the real ids run from 1 to 8 and MAIN_N_PROPS is 9. A new id
// must go before MAIN_N_PROPS and needs an entry in the property table, or its slot is installed
// as NULL.
enum {
  MAIN_PROP_0,
  MAIN_PROP_CONNECTION_ID,
  MAIN_PROP_CLIENT_INFO,
  MAIN_PROP_SERVER_INFO,
  MAIN_PROP_TIMEZONE_REDIRECTION_SETTING,
  MAIN_PROP_EXTENSIONS_ENABLED,
  MAIN_PROP_SERVER_EXTENSION_DATA,
  MAIN_PROP_METADATA,
  MAIN_PROP_MAX_FLOW_STATS,
  MAIN_N_PROPS
};
// Slot 0 stays NULL, as g_object_class_install_properties expects. The specs are kept so that
// notify can announce a change without looking the property up by name.
GParamSpec *main_properties[MAIN_N_PROPS];

// Filled once during class setup and indexed by the same SIGNAL_ constants that callers pass to
// emit.
guint main_signals[N_SIGNALS];

// Timers as GLib timeout sources on the thread-default main context.
class GlibTimer final : public PendingTimer {
 public:
  // The source gets a plain pointer to this timer as its callback data, with no reference behind
  // it. The timer must therefore stay at one address, and the destructor must remove the source
  // before the memory goes.
  GlibTimer(std::uint32_t delay_ms, std::function<void()> fire) : fire_(std::move(fire)) {
    source_ = g_timeout_source_new(delay_ms);
    g_source_set_callback(
        source_,
        [](gpointer data) -> gboolean {
          auto *self = static_cast<GlibTimer *>(data);
          // The callback may destroy this timer: take what it needs first.
          std::function<void()> fire = std::move(self->fire_);
          // From here on self may be gone, so only the local function is used. A timer that was
          // reset from inside its own callback is the usual case.
          if (fire) fire();
          // The timer fires once. If the callback has already destroyed the source, this return
          // value changes nothing.
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(source_, g_main_context_get_thread_default());
  }
  // Destroying the source guarantees that a pending timer no longer fires; after it has fired, the
  // second destroy has no effect. The unref drops the reference from g_timeout_source_new, which
  // has kept source_ valid even after the context let go of the source.
  ~GlibTimer() override {
    g_source_destroy(source_);
    g_source_unref(source_);
  }

 private:
  GSource *source_;
  std::function<void()> fire_;
};

// Makes timers for the context that is the thread default at the moment start is called. Dropping
// the returned pointer cancels the timer.
class GlibTimers final : public TimerSource {
 public:
  std::unique_ptr<PendingTimer> start(std::uint32_t delay_ms, std::function<void()> fire) override {
    return std::make_unique<GlibTimer>(delay_ms, std::move(fire));
  }
};

// The result borrows the argument's memory, so it may be used only as long as that text lives.
const char *text_or_empty(const char *text) { return text != nullptr ? text : ""; }

// A text of the peer as UTF-8 (invalid sequences become U+FFFD).
std::string peer_text(const char *text) { return text != nullptr ? zul::utf8_lossy(text) : std::string(); }

// The caller owns the result; in this code it is mostly handed straight to g_task_return_error,
// which takes it over. The literal form keeps a percent sign in the message from being read as a
// format.
GError *protocol_error(int code, const std::string &message) {
  return g_error_new_literal(ZUL_PROTOCOL_ERROR, code, message.c_str());
}

// Consumes a text allocated by GLib. NULL gives an empty string, and g_free accepts NULL as well.
std::string take_text(char *text) {
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// The protobuf reader's account of why `bytes` do not decode as `descriptor`.
std::string decode_failure(const ProtobufCMessageDescriptor *descriptor, const guint8 *data, gsize size) {
  // Every one-of of the setup and session schemas is named "msg".
  auto label = [](const ProtobufCMessageDescriptor *, const ProtobufCFieldDescriptor *field) -> const char * {
    return (field->flags & PROTOBUF_C_FIELD_FLAG_ONEOF) != 0 ? "msg" : field->name;
  };
  // Called only after unpacking has failed, to turn that bare failure into a readable reason. When
  // the check finds nothing wrong with the bytes, the fallback still names the message type.
  std::optional<std::string> problem = wuk::wire::protobuf::check(descriptor, {data, size}, label);
  return problem ? *problem : fmt::format("failed to decode Protobuf message: {}", descriptor->name);
}

// ---- The setup handshake ----

struct Handshake {
  // The task owns this struct through its task data, so the reference to the features is released
  // when the task is finalized, whichever way the handshake ended.
  WukFeatures *features = nullptr;
  ~Handshake() { g_clear_object(&features); }
};

void accept_confirm(ZulMainChannel *self, const Zul__Setup__ConnectionConfirm *confirm, GTask *task);

// Receives the task reference that connect_async created and ends it. Each path returns exactly
// one result on the task and then unrefs it; a second return would be a GTask error, and a missing
// one would leave the caller waiting.
void on_reply(GObject *source, GAsyncResult *result, gpointer data) {
  GTask *task = G_TASK(data);
  auto *self = ZUL_MAIN_CHANNEL(g_task_get_source_object(task));
  GError *error = nullptr;
  WukMessage *reply = wuk_stream_read_finish(WUK_STREAM(source), result, &error);
  if (reply == nullptr) {
    // The task takes ownership of the error, so it is not freed here.
    g_task_return_error(task, error);
    g_object_unref(task);
    return;
  }
  GBytes *body = wuk_message_body(reply);
  gsize size = 0;
  // The pointer belongs to body. Both the unpacking and the failure report read it, so body is
  // released only at the end.
  const auto *bytes = static_cast<const guint8 *>(g_bytes_get_data(body, &size));
  ProtobufCMessage *unpacked = protobuf_c_message_unpack(&zul__setup__server_message__descriptor,
                                                         zul_protobuf_c_allocator_get_default(), size, bytes);
  if (unpacked == nullptr) {
    const std::string why = decode_failure(&zul__setup__server_message__descriptor, bytes, size);
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                            "Cannot decode connection request reply message: %s", why.c_str());
  } else {
    const auto *message = reinterpret_cast<const Zul__Setup__ServerMessage *>(unpacked);
    // Only a connection confirm can lead to success. A channel confirm is a valid setup message
    // but belongs to other channels, so it gets its own protocol error, code 2.
    switch (message->msg_case) {
      case ZUL__SETUP__SERVER_MESSAGE__MSG_CONNECTION_CONFIRM:
        accept_confirm(self, message->connection_confirm, task);
        break;
      case ZUL__SETUP__SERVER_MESSAGE__MSG_CHANNEL_CONNECTION_CONFIRM:
        g_task_return_error(task, protocol_error(2, "Invalid channel connection confirm message in main channel"));
        break;
      case ZUL__SETUP__SERVER_MESSAGE__MSG_CONNECTION_ABORT:
        g_task_return_error(task, connection_abort_error(wuk::wire::protobuf::enum_field_value(message->connection_abort->reason)));
        break;
      // This also catches a reply that decodes but has no one-of member set, which protobuf
      // accepts as a valid message. It ends with code 4.
      default:
        g_task_return_error(task, protocol_error(4, fmt::format("Unexpected data on main channel with server {}",
                                                                remote_description(self))));
        break;
    }
    // The switch reads fields inside the unpacked message, so it is freed only afterwards, and
    // with the same allocator that unpacked it.
    protobuf_c_message_free_unpacked(unpacked, zul_protobuf_c_allocator_get_default());
  }
  g_bytes_unref(body);
  g_object_unref(reply);
  g_object_unref(task);
}

// Second step of the handshake. A failed write ends the task here with the stream's error;
// otherwise the same task goes on to wait for the reply.
void on_request_written(GObject *source, GAsyncResult *result, gpointer data) {
  GTask *task = G_TASK(data);
  GError *error = nullptr;
  if (!wuk_stream_write_finish(WUK_STREAM(source), result, &error)) {
    g_task_return_error(task, error);
    g_object_unref(task);
    return;
  }
  // The task reference moves on to on_reply, which is why this path does not unref it. Exactly one
  // message is read here; the later ones belong to the reader that start_message_processing sets
  // up.
  wuk_stream_read_async(WUK_STREAM(source), nullptr, on_reply, task);
}

// Copies the n codes into a vector and frees the GLib array. A NULL array is fine as long as n is
// 0, and gives an empty vector.
std::vector<std::uint32_t> take_codes(guint32 *codes, gsize n) {
  std::vector<std::uint32_t> out(codes, codes + n);
  g_free(codes);
  return out;
}

// First step of the handshake: builds the connection request from the channel's properties and the
// stream's features, packs it into bytes and starts the write. Nothing is waited for here, and the
// outcome reaches the callback through the task.
void connect_async(ZulChannel *channel, GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  auto *self = ZUL_MAIN_CHANNEL(channel);
  MainChannelPrivate *p = priv(self);
  WukStream *stream = zul_message_stream_get_stream(ZUL_MESSAGE_STREAM(channel));
  // The handshake runs to its end once started: the reply decides.
  (void)cancellable;
  // The task holds a reference on the channel as its source object, so the channel survives until
  // the reply is handled. The cancellable is left out because a GTask that has one reports
  // cancellation in place of its real result.
  GTask *task = g_task_new(self, nullptr, callback, user_data);
  auto *handshake = new Handshake;
  g_task_set_task_data(task, handshake, [](gpointer d) { delete static_cast<Handshake *>(d); });

  // Client software info: always present on the wire, empty when unset.
  Zul__Setup__SoftwareInfo client_info = ZUL__SETUP__SOFTWARE_INFO__INIT;
  Zul__Setup__SoftwareInfo__VersionNumber client_version = ZUL__SETUP__SOFTWARE_INFO__VERSION_NUMBER__INIT;
  // These strings are declared outside the branch because the request's fields only point at their
  // characters. They must live until the message has been packed further down.
  std::string name, os, arch, hostname;
  if (p->client_info != nullptr) {
    name = take_text(zul_software_info_get_name(p->client_info));
    os = take_text(zul_software_info_get_os(p->client_info));
    arch = take_text(zul_software_info_get_arch(p->client_info));
    hostname = take_text(zul_software_info_get_hostname(p->client_info));
    client_version.major = zul_software_info_get_major(p->client_info);
    client_version.minor = zul_software_info_get_minor(p->client_info);
    client_version.revision = zul_software_info_get_revision(p->client_info);
    ZUL_LOG_INFO(kMainChannelTarget, "Client software info: {} ({}.{}.{}, OS: {}, arch: {})", name, client_version.major,
           client_version.minor, client_version.revision, os, arch);
    client_info.name = const_cast<char *>(name.c_str());
    // The version is attached only when client info is set. Without it the pointer stays NULL from
    // the initializer, and the client info goes out with no version inside it.
    client_info.version = &client_version;
    client_info.os = const_cast<char *>(os.c_str());
    client_info.arch = const_cast<char *>(arch.c_str());
    client_info.hostname = const_cast<char *>(hostname.c_str());
  } else {
    ZUL_LOG_WARN(kMainChannelTarget, "Client software info not set");
  }
  ZUL_LOG_INFO(kMainChannelTarget, "Sending connection request");
  // An unset metadata property is sent as an empty text, so the server cannot tell the two apart.
  const std::string metadata = p->metadata.value_or("");
  ZUL_LOG_INFO(kMainChannelTarget, "Connection metadata: {}", metadata);

  handshake->features = wuk_stream_supported_features(stream);
  std::vector<std::uint32_t> endpoint_codes, intermediate_codes;
  if (handshake->features != nullptr) {
    gsize n = 0;
    endpoint_codes = take_codes(wuk_features_encode_endpoint_features(handshake->features, &n), n);
    n = 0;
    intermediate_codes = take_codes(wuk_features_encode_intermediate_features(handshake->features, &n), n);
  }
  for (std::uint32_t code : endpoint_codes) ZUL_LOG_INFO(kMainChannelTarget, "Client requesting transport feature code: {}", code);
  for (std::uint32_t code : intermediate_codes) ZUL_LOG_INFO(kMainChannelTarget, "Client requesting transport feature code: {}", code);

  // States the highest protocol version this client supports. The version that then applies comes
  // from the server's confirm, so this is an upper bound and not the result.
  Zul__Setup__ProtocolVersionNumber max_version = ZUL__SETUP__PROTOCOL_VERSION_NUMBER__INIT;
  max_version.major = kSupportedMajor;
  max_version.minor = kSupportedMinor;
  Zul__Setup__ConnectionRequest request = ZUL__SETUP__CONNECTION_REQUEST__INIT;
  // protobuf-c declares its string fields as non-const char pointers, hence the casts; packing
  // only reads them. NULL texts are replaced by empty ones first.
  request.session_id = const_cast<char *>(text_or_empty(zul_channel_get_session_id(channel)));
  request.authentication_token = const_cast<char *>(text_or_empty(zul_channel_get_authentication_token(channel)));
  request.client_info = &client_info;
  request.max_protocol_version = &max_version;
  request.extension_data = const_cast<char *>(text_or_empty(zul_channel_get_extension_data(channel)));
  request.n_endpoint_features = endpoint_codes.size();
  request.endpoint_features = endpoint_codes.data();
  request.n_intermediate_features = intermediate_codes.size();
  request.intermediate_features = intermediate_codes.data();
  request.intermediate_counter = 0;
  request.connection_metadata = const_cast<char *>(metadata.c_str());
  Zul__Setup__ClientMessage envelope = ZUL__SETUP__CLIENT_MESSAGE__INIT;
  // msg_case and the pointer set next to it must name the same member. protobuf-c packs the one-of
  // member that msg_case selects, so without it the request would not be written at all.
  envelope.msg_case = ZUL__SETUP__CLIENT_MESSAGE__MSG_CONNECTION_REQUEST;
  envelope.connection_request = &request;

  // Packing copies every field into the buffer, and the buffer is then turned into the message
  // body and freed. From that point the request no longer depends on the local strings and
  // vectors, which vanish when this function returns while the write may still be running.
  ZulProtobufCBuffer *buffer = zul_protobuf_c_buffer_new();
  protobuf_c_message_pack_to_buffer(&envelope.base, &buffer->base);
  WukMessage *message = wuk_message_new(zul_protobuf_c_buffer_free_to_bytes(buffer), nullptr,
                                        WUK_DELIVERY_STRATEGY_RELIABLE);
  wuk_stream_write_async(stream, message, nullptr, on_request_written, task);
}

// Checks the confirm, stores its contents and starts the session protocol. The three presence
// checks come before any change, so a confirm that lacks a part leaves the channel's properties as
// they were and ends the task with code 3. protobuf-c marks an absent submessage with a NULL
// pointer.
void accept_confirm(ZulMainChannel *self, const Zul__Setup__ConnectionConfirm *confirm, GTask *task) {
  MainChannelPrivate *p = priv(self);
  if (confirm->server_info == nullptr) {
    g_task_return_error(task, protocol_error(3, "Invalid server info"));
    return;
  }
  if (confirm->server_info->version == nullptr) {
    g_task_return_error(task, protocol_error(3, "Invalid server info version"));
    return;
  }
  if (confirm->protocol_version == nullptr) {
    g_task_return_error(task, protocol_error(3, "Invalid protocol version"));
    return;
  }
  const Zul__Setup__SoftwareInfo *info = confirm->server_info;
  ZulSoftwareInfo *server_info =
      zul_software_info_new(peer_text(info->name).c_str(), info->version->major, info->version->minor,
                            info->version->revision, peer_text(info->os).c_str(), peer_text(info->arch).c_str(),
                            peer_text(info->hostname).c_str());
  const std::uint32_t major = confirm->protocol_version->major;
  const std::uint32_t minor = confirm->protocol_version->minor;
  ZUL_LOG_INFO(kMainChannelTarget, "Connection {} with server {} established: '{}', protocol version {}.{}", confirm->connection_id,
         remote_description(self), zul_software_info_to_string(server_info), major, minor);
  // No negotiation rule of our own: the server's answer is the version.
  ZulProtocolVersion *version = zul_protocol_version_new(major, minor);
  const std::string extension_data = peer_text(confirm->extension_data);
  // Stored before message processing starts, so that message handlers and the version test below
  // see the server's answer. set_properties takes its own reference and its own copy, which is why
  // the local ones are released right after.
  set_properties(self, confirm->connection_id, server_info, *version, extension_data);
  zul_protocol_version_free(version);
  zul_software_info_unref(server_info);

  for (std::size_t i = 0; i < confirm->n_endpoint_features; ++i)
    ZUL_LOG_INFO(kMainChannelTarget, "Server negotiated transport feature code: {}", confirm->endpoint_features[i]);
  for (std::size_t i = 0; i < confirm->n_intermediate_features; ++i)
    ZUL_LOG_INFO(kMainChannelTarget, "Intermediates negotiated transport feature code: {}", confirm->intermediate_features[i]);
  ZUL_LOG_INFO(kMainChannelTarget, "Server extension data is {}", extension_data.empty() ? "empty" : "not empty");
  WukStream *stream = zul_message_stream_get_stream(ZUL_MESSAGE_STREAM(self));
  // The confirmed features are enabled before the reader is started on the same stream. Both code
  // lists come from the confirm, not from what the client asked for.
  wuk_stream_enable_features(stream, wuk_features_decode(confirm->endpoint_features, confirm->n_endpoint_features,
                                                         confirm->intermediate_features,
                                                         confirm->n_intermediate_features));
  // Zero is a valid answer and means that the default number applies, as the log lines below tell.
  p->max_flow_stats = confirm->max_flow_stats;
  if (p->max_flow_stats > 0)
    ZUL_LOG_INFO(kMainChannelTarget, "Will use max {} flow stats for datagrams reports", p->max_flow_stats);
  else
    ZUL_LOG_INFO(kMainChannelTarget, "Will use default flow stats for datagrams reports");

  // Has to come before the time zone is sent: enqueue reports a stream error as long as the
  // handles made here do not exist.
  start_message_processing(self);

  // Servers before 1.7 do not drive time-zone redirection themselves: the
  // client reports its zone once.
  if (!protocol_is_at_least(self, 1, 7)) {
    // The environment's function replaces the system lookup when one is given. If no zone can be
    // found, nothing is sent and the setting is not touched.
    std::optional<std::string> zone =
        p->env.local_timezone ? p->env.local_timezone() : zul::local_timezone_in_iana();
    if (zone) {
      // The setting is raised only around the send and goes back to always off directly after it.
      // With a 1.6 server the zone is thus reported once, and the property then reads as off; with
      // 1.7 this block is skipped. Neither assignment here emits a property notification.
      p->timezone_setting = ZUL_FEATURE_SETTING_CLIENT_DECIDES;
      send_timezone(self, *zone);
      p->timezone_setting = ZUL_FEATURE_SETTING_ALWAYS_OFF;
    }
  }
  // Completed last, so that whoever waits on the connection finds the properties set and the
  // message reader running.
  g_task_return_boolean(task, TRUE);
}

void connected(ZulChannel *channel) { start_message_processing(ZUL_MAIN_CHANNEL(channel)); }

// Adds nothing of its own and chains up to the parent class, whose hook may be unset.
void run(ZulChannel *channel) {
  auto *parent = ZUL_CHANNEL_CLASS(zul_main_channel_parent_class);
  if (parent->run != nullptr) parent->run(channel);
}

ZulChannelName *get_channel_name(ZulChannel *) { return channel_name(); }

// ---- Typed signal connections ----

template <typename F>
gulong connect_typed(ZulMainChannel *channel, const char *signal, GCallback trampoline, F f) {
  // Zero is never a valid GLib handler id, so callers can take it as a failure. F is deduced from
  // the function passed in, and each trampoline casts its data back to its own F, so the two must
  // be exactly the same std::function type.
  g_return_val_if_fail(ZUL_IS_MAIN_CHANNEL(channel), 0);
  return zul::channel::connect_signal(channel, signal, trampoline, std::move(f));
}

}  // namespace

// The struct is usable from instance init until finalize destroys it. The pointer stays the same
// for the whole life of the channel.
MainChannelPrivate *priv(ZulMainChannel *self) {
  return static_cast<MainChannelPrivate *>(zul_main_channel_get_instance_private(self));
}

std::string remote_description(ZulMainChannel *self) {
  return zul_message_stream_get_remote_description(ZUL_MESSAGE_STREAM(self));
}

// Microseconds from the monotonic clock unless the environment supplies its own. The values have
// no calendar meaning and serve only for differences and comparisons with each other.
std::int64_t now_us(ZulMainChannel *self) {
  MainChannelPrivate *p = priv(self);
  return p->env.now_us ? p->env.now_us() : g_get_monotonic_time();
}

// The GLib timers are created at the first request and kept in the environment. The returned
// reference is good only until set_environment replaces that environment.
TimerSource &timers(ZulMainChannel *self) {
  MainChannelPrivate *p = priv(self);
  if (!p->env.timers) p->env.timers = std::make_shared<GlibTimers>();
  return *p->env.timers;
}

// GLib reads the variable arguments by the types the signal was registered with, and the compiler
// cannot check them. For "rtt-sample" both must really be 64-bit values; a plain int would be read
// wrongly.
void emit(ZulMainChannel *self, int signal, ...) {
  va_list args;
  va_start(args, signal);
  g_signal_emit_valist(self, main_signals[signal], 0, args);
  va_end(args);
}

// Gives code outside this source a way to announce a change, since the property table is private
// to it. Only the properties listed in the enumeration can be announced this way.
void notify(ZulMainChannel *self, Property property) {
  switch (property) {
    case Property::TimezoneRedirectionSetting:
      g_object_notify_by_pspec(G_OBJECT(self), main_properties[MAIN_PROP_TIMEZONE_REDIRECTION_SETTING]);
      break;
    case Property::ExtensionsEnabled:
      g_object_notify_by_pspec(G_OBJECT(self), main_properties[MAIN_PROP_EXTENSIONS_ENABLED]);
      break;
    case Property::ServerExtensionData:
      g_object_notify_by_pspec(G_OBJECT(self), main_properties[MAIN_PROP_SERVER_EXTENSION_DATA]);
      break;
  }
}

// Hands the stream to the message reader and keeps the handles that enqueue later sends through.
// The callbacks capture self without a reference, so the handles must not outlive the channel;
// dispose drops them.
void start_message_processing(ZulMainChannel *self) {
  MainChannelPrivate *p = priv(self);
  WukStream *stream = zul_message_stream_get_stream(ZUL_MESSAGE_STREAM(self));
  zul::channel::StreamConfig config;
  config.channel = G_OBJECT(self);
  // Incoming bytes are decoded with this descriptor. The cast in the message callback relies on
  // it, so the two must be changed together.
  config.server_messages = &zul__main__server_message__descriptor;
  config.remote_description = [self] { return remote_description(self); };
  config.metric_channel = zul_channel_name_get_representation(channel_name());
  zul::channel::MessageStreamCallbacks callbacks;
  // The payload of a main-channel message carries nothing: left unread.
  callbacks.on_message = [self](const ProtobufCMessage *message, const wuk::Bytes &, ZulReliabilityFlags) {
    on_message(self, reinterpret_cast<const Zul__Main__ServerMessage *>(message));
  };
  callbacks.on_error = [self](const GError *error, const std::string &text) {
    // The text is passed as an argument and not as the format, because it may contain percent
    // signs.
    zul_channel_handle_stream_error(ZUL_CHANNEL(self), error, "%s", text.c_str());
  };
  // A message that does not decode ends the main channel like a broken
  // stream: with the close reason already recorded, else normal.
  callbacks.on_protocol_error = [self](const GError *error, const std::string &text) {
    zul_channel_handle_stream_error(ZUL_CHANNEL(self), error, "%s", text.c_str());
  };
  callbacks.on_bytes_read = zul::channel::bytes_read_forwarder(ZUL_CHANNEL(self));
  p->handles = zul::channel::start_stream(zul::channel::wuk_stream_port(stream), std::move(config),
                                          std::move(callbacks));
}

// Sends one session message reliably. It returns nothing: a failure is reported as an error of the
// channel's stream, so callers need no check of their own but must expect that the channel may be
// closing afterwards.
void enqueue(ZulMainChannel *self, const Zul__Main__ClientMessage &message) {
  MainChannelPrivate *p = priv(self);
  GError *error = nullptr;
  if (p->handles) {
    error = p->handles->enqueue_inner(ZUL_RELIABILITY_FLAGS_RELIABLE, &message.base);
  } else {
    // Before the setup or after the channel let go of its stream.
    error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED,
                                "Failed to enqueue message: the channel has no message stream");
  }
  if (error == nullptr) return;
  zul_channel_handle_stream_error(ZUL_CHANNEL(self), error, "Can't send message to %s",
                                  remote_description(self).c_str());
  // The error is owned here on both paths, whether it came from the handles or was made above, and
  // is freed after the report.
  g_error_free(error);
}

// Created at the first call and kept for the rest of the process, so each call gives the same
// pointer. C++ makes the first initialization of the static safe across threads.
ZulChannelName *channel_name() {
  static ZulChannelName *name = zul_channel_name_new("zul", "main");
  return name;
}

// Builds the channel through its GObject properties. Optional texts that are absent are passed as
// NULL, which leaves the metadata unset instead of empty.
ZulMainChannel *create(const CreateParams &params) {
  auto *channel = ZUL_MAIN_CHANNEL(g_object_new(
      ZUL_TYPE_MAIN_CHANNEL, "stream", params.stream, "id", params.id, "session-id", params.session_id.c_str(),
      "authentication-token", params.authentication_token.c_str(), "extension-data",
      params.extension_data ? params.extension_data->c_str() : nullptr, "stats", params.stats, "metadata",
      params.metadata ? params.metadata->c_str() : nullptr, "client-info", params.client_info, nullptr));
  // The environment is no property and arrives only after construction, so code that runs while
  // the object is being constructed cannot use it. It is in place before the caller can start a
  // connection.
  set_environment(channel, params.environment);
  return channel;
}

// Replaces the whole environment, including timers created on demand. A clock, zone lookup or
// timer source left empty falls back to the GLib or system one at its next use.
void set_environment(ZulMainChannel *channel, Environment environment) {
  g_return_if_fail(ZUL_IS_MAIN_CHANNEL(channel));
  priv(channel)->env = std::move(environment);
}

// Turns the server's abort reason into an error of the protocol domain, owned by the caller.
// Several reasons share code 13 and differ only in their message, while a failed authentication
// gives 9 and a busy gateway 17, so callers can tell those apart by the code alone.
GError *connection_abort_error(std::int32_t reason) {
  ZUL_LOG_INFO(kMainChannelTarget, "Connection aborted: {}", reason);
  switch (reason) {
    case ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__GENERIC_ERROR:
      return protocol_error(13, "Error connecting to server");
    case ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__INTERNAL_SERVER_ERROR:
      return protocol_error(13, "Internal server error");
    case ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__PROTOCOL_ERROR:
      return protocol_error(13, "Protocol error connecting to server");
    case ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__INVALID_SESSION_ID:
      return protocol_error(2, "Invalid session id");
    case ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__INVALID_CONNECTION_ID:
      return protocol_error(2, "Invalid connection id");
    case ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__AUTHENTICATION_FAILED:
      return protocol_error(9, "Authentication failed connecting to server");
    case ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__CONNECTION_LIMIT_REACHED:
      return protocol_error(16, "Maximum number of connections reached");
    case ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__GATEWAY_BUSY:
      return protocol_error(17, "Gateway is busy");
    case ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__SERVER_UNREACHABLE:
      return protocol_error(18, "Server cannot be reached");
    case ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__UNSUPPORTED_CREDENTIAL:
      return protocol_error(19, "Credentials provided are unsupported");
    case ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__UNSUPERVISED_USER_CONNECTION:
      return protocol_error(20, "Unsupervised user connection");
    case ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__CLIENT_IP_NOT_ALLOWED:
      return protocol_error(13, "Client IP address is not authorized");
    // The reason is a plain integer, so a value the schema does not name ends here. It gets the
    // same code and message as a generic error, and only the log shows the difference.
    default:
      ZUL_LOG_WARN(kMainChannelTarget, "Received a connection abort with an unknown abort code");
      return protocol_error(13, "Error connecting to server");
  }
}

// Stores the result of the setup. The channel keeps its own reference to the server info and its
// own copy of the version, so the caller still has to release what it passed in.
void set_properties(ZulMainChannel *channel, std::uint32_t connection_id, ZulSoftwareInfo *server_info,
                    const ZulProtocolVersion &version, std::string_view server_extension_data) {
  g_return_if_fail(ZUL_IS_MAIN_CHANNEL(channel));
  MainChannelPrivate *p = priv(channel);
  p->connection_id = connection_id;
  // The new info is referenced before the old one is released, so passing the object that is
  // already stored does not destroy it. NULL clears the stored info.
  if (server_info != nullptr) zul_software_info_ref(server_info);
  if (p->server_info != nullptr) zul_software_info_unref(p->server_info);
  p->server_info = server_info;
  if (p->version != nullptr) zul_protocol_version_free(p->version);
  p->version = zul_protocol_version_copy(&version);
  // An empty text is stored as absent, so the property and the getter give NULL for it and never
  // an empty string.
  if (server_extension_data.empty())
    p->server_extension_data.reset();
  else
    p->server_extension_data.emplace(server_extension_data);
  // Sent on each call, even when the text stays the same. The connection id and the server info
  // change without a notification from here.
  notify(channel, Property::ServerExtensionData);
}

// False as long as no version is stored, so before the handshake has succeeded the server counts
// as older than any version asked for.
bool protocol_is_at_least(ZulMainChannel *channel, std::uint32_t major, std::uint32_t minor) {
  g_return_val_if_fail(ZUL_IS_MAIN_CHANNEL(channel), false);
  const ZulProtocolVersion *version = priv(channel)->version;
  return version != nullptr && zul_protocol_version_is_at_least(version, major, minor);
}

gulong connect_rtt_sample(ZulMainChannel *channel, std::function<void(std::int64_t, std::int64_t)> f) {
  using F = std::function<void(std::int64_t, std::int64_t)>;
  // The plus sign turns the lambda, which captures nothing, into the plain function pointer that
  // G_CALLBACK needs. The caller's function travels as the signal's user data instead.
  auto trampoline = +[](ZulMainChannel *, gint64 sent, gint64 received, gpointer data) {
    (*static_cast<F *>(data))(sent, received);
  };
  return connect_typed(channel, "rtt-sample", G_CALLBACK(trampoline), std::move(f));
}

// The name and token are valid only during the call. A handler that wants to keep them must copy
// them.
gulong connect_channel_notified(ZulMainChannel *channel, std::function<void(ZulChannelName *, ZulAuthToken *)> f) {
  using F = std::function<void(ZulChannelName *, ZulAuthToken *)>;
  auto trampoline = +[](ZulMainChannel *, ZulChannelName *name, ZulAuthToken *token, gpointer data) {
    (*static_cast<F *>(data))(name, token);
  };
  return connect_typed(channel, "channel-notified", G_CALLBACK(trampoline), std::move(f));
}

// As with channels, the resource and token belong to the emission and must be copied to be kept.
gulong connect_resource_notified(ZulMainChannel *channel, std::function<void(ZulResource *, ZulAuthToken *)> f) {
  using F = std::function<void(ZulResource *, ZulAuthToken *)>;
  auto trampoline = +[](ZulMainChannel *, ZulResource *resource, ZulAuthToken *token, gpointer data) {
    (*static_cast<F *>(data))(resource, token);
  };
  return connect_typed(channel, "resource-notified", G_CALLBACK(trampoline), std::move(f));
}

// The time may be NULL, so the handler has to test it before use.
gulong connect_idle_warning_notification(ZulMainChannel *channel, std::function<void(GDateTime *)> f) {
  using F = std::function<void(GDateTime *)>;
  auto trampoline = +[](ZulMainChannel *, GDateTime *when, gpointer data) { (*static_cast<F *>(data))(when); };
  return connect_typed(channel, "idle-warning-notification", G_CALLBACK(trampoline), std::move(f));
}

// The text may be NULL, so it must not be turned into a std::string without a test.
gulong connect_timezone_changed(ZulMainChannel *channel, std::function<void(const char *)> f) {
  using F = std::function<void(const char *)>;
  auto trampoline = +[](ZulMainChannel *, const char *message, gpointer data) { (*static_cast<F *>(data))(message); };
  return connect_typed(channel, "timezone-changed", G_CALLBACK(trampoline), std::move(f));
}

// The trampoline converts gboolean, which is an int, into a real bool by comparing it with FALSE,
// so any non-zero value counts as true. The list is borrowed for the length of the call.
gulong connect_collaborators_updated(ZulMainChannel *channel,
                                     std::function<void(const char *, bool, ZulCollaboratorInfoList *)> f) {
  using F = std::function<void(const char *, bool, ZulCollaboratorInfoList *)>;
  auto trampoline = +[](ZulMainChannel *, const char *user, gboolean owner, ZulCollaboratorInfoList *list,
                        gpointer data) { (*static_cast<F *>(data))(user, owner != FALSE, list); };
  return connect_typed(channel, "collaborators-updated", G_CALLBACK(trampoline), std::move(f));
}

}  // namespace zul::session::main_channel

using namespace zul::session::main_channel;

// GObject supplies only zero-filled memory, which is not enough for the C++ members of the private
// struct. They are constructed here, and finalize has the matching destruction.
static void zul_main_channel_init(ZulMainChannel *self) {
  zul::construct_private<MainChannelPrivate>(zul_main_channel_get_instance_private(self));
}

// GObject may call this more than once, and resetting an empty pointer again does no harm. The
// watchdog and the stream handles go here and not in finalize, so that their callbacks stop while
// the object is still whole. A later enqueue then reports that there is no message stream.
static void zul_main_channel_dispose(GObject *object) {
  auto *self = ZUL_MAIN_CHANNEL(object);
  ZUL_LOG_INFO(kMainChannelTarget, "MainChannel disposed");
  MainChannelPrivate *p = priv(self);
  p->ping_watchdog.reset();
  p->handles.reset();
  G_OBJECT_CLASS(zul_main_channel_parent_class)->dispose(object);
}

// Runs once, after the last reference is gone. The plain C pointers have no destructors and are
// released by hand, then the C++ members are destroyed. The parent comes last because it frees the
// instance memory, private struct included.
static void zul_main_channel_finalize(GObject *object) {
  MainChannelPrivate *p = priv(ZUL_MAIN_CHANNEL(object));
  if (p->client_info != nullptr) zul_software_info_unref(p->client_info);
  if (p->server_info != nullptr) zul_software_info_unref(p->server_info);
  if (p->version != nullptr) zul_protocol_version_free(p->version);
  zul::destroy_private<MainChannelPrivate>(p);
  G_OBJECT_CLASS(zul_main_channel_parent_class)->finalize(object);
}

static void zul_main_channel_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec) {
  MainChannelPrivate *p = priv(ZUL_MAIN_CHANNEL(object));
  // "client-info" has no case because GObject refuses to read a write-only property before it gets
  // here. Texts and boxed values are copied into the value, so the reader owns what it gets.
  switch (prop_id) {
    case MAIN_PROP_CONNECTION_ID: g_value_set_uint(value, p->connection_id); break;
    case MAIN_PROP_SERVER_INFO: g_value_set_boxed(value, p->server_info); break;
    case MAIN_PROP_TIMEZONE_REDIRECTION_SETTING: g_value_set_enum(value, p->timezone_setting); break;
    case MAIN_PROP_EXTENSIONS_ENABLED: g_value_set_boolean(value, p->extensions_enabled); break;
    case MAIN_PROP_SERVER_EXTENSION_DATA:
      g_value_set_string(value, p->server_extension_data ? p->server_extension_data->c_str() : nullptr);
      break;
    case MAIN_PROP_METADATA: g_value_set_string(value, p->metadata ? p->metadata->c_str() : nullptr); break;
    case MAIN_PROP_MAX_FLOW_STATS: g_value_set_uint(value, p->max_flow_stats); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec); break;
  }
}

static void zul_main_channel_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec) {
  MainChannelPrivate *p = priv(ZUL_MAIN_CHANNEL(object));
  switch (prop_id) {
    case MAIN_PROP_CLIENT_INFO: {
      // Takes its own reference before the old one is dropped, so setting the same info again
      // works. A NULL value clears it, and the connection request then goes out with empty client
      // info.
      auto *info = static_cast<ZulSoftwareInfo *>(g_value_dup_boxed(value));
      if (p->client_info != nullptr) zul_software_info_unref(p->client_info);
      p->client_info = info;
      break;
    }
    case MAIN_PROP_METADATA: {
      // NULL removes the metadata. The connection request takes the text when connect_async runs,
      // so a later change does not reach a request already sent.
      const char *text = g_value_get_string(value);
      if (text != nullptr)
        p->metadata.emplace(text);
      else
        p->metadata.reset();
      break;
    }
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec); break;
  }
}

static void zul_main_channel_class_init(ZulMainChannelClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->dispose = zul_main_channel_dispose;
  object_class->finalize = zul_main_channel_finalize;
  object_class->get_property = zul_main_channel_get_property;
  object_class->set_property = zul_main_channel_set_property;

  // These slots connect the channel to its base class. The version given here and the maximum in
  // the connection request come from the same constants, so they cannot drift apart.
  ZulChannelClass *channel_class = ZUL_CHANNEL_CLASS(klass);
  channel_class->channel_name = channel_name();
  channel_class->protocol_version = zul_protocol_version_new(kSupportedMajor, kSupportedMinor);
  channel_class->connect_async = connect_async;
  channel_class->connected = connected;
  channel_class->run = run;
  channel_class->get_channel_name = get_channel_name;

  // Static strings tell GObject to keep the name pointers without copying them, which is right
  // only because the names are literals.
  const auto read_only = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
  const auto write_only = static_cast<GParamFlags>(G_PARAM_WRITABLE | G_PARAM_STATIC_STRINGS);
  const auto read_write = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  main_properties[MAIN_PROP_CONNECTION_ID] = g_param_spec_uint("connection-id", "", "", 0, G_MAXUINT, 0, read_only);
  main_properties[MAIN_PROP_CLIENT_INFO] =
      g_param_spec_boxed("client-info", "", "", ZUL_TYPE_SOFTWARE_INFO, write_only);
  main_properties[MAIN_PROP_SERVER_INFO] = g_param_spec_boxed("server-info", "", "", ZUL_TYPE_SOFTWARE_INFO, read_only);
  // The default declared here is only metadata for a read-only property. GObject never writes it
  // into the object, so the private struct's own initial value counts.
  main_properties[MAIN_PROP_TIMEZONE_REDIRECTION_SETTING] =
      g_param_spec_enum("timezone-redirection-setting", "", "", zul_feature_setting_get_type(),
                        ZUL_FEATURE_SETTING_ALWAYS_OFF, read_only);
  main_properties[MAIN_PROP_EXTENSIONS_ENABLED] = g_param_spec_boolean("extensions-enabled", "", "", FALSE, read_only);
  main_properties[MAIN_PROP_SERVER_EXTENSION_DATA] =
      g_param_spec_string("server-extension-data", "", "", nullptr, read_only);
  main_properties[MAIN_PROP_METADATA] = g_param_spec_string("metadata", "", "", nullptr, read_write);
  main_properties[MAIN_PROP_MAX_FLOW_STATS] = g_param_spec_uint("max-flow-stats", "", "", 0, G_MAXUINT, 0, read_only);
  g_object_class_install_properties(object_class, MAIN_N_PROPS, main_properties);

  const GType type = G_TYPE_FROM_CLASS(klass);
  // The argument count and types given here are the contract for emit and for the trampolines
  // above; all three must change together. The signals have no class handler, hence the zero
  // offset, and NULL selects GLib's generic marshaller.
  main_signals[SIGNAL_RTT_SAMPLE] = g_signal_new("rtt-sample", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                                                 G_TYPE_NONE, 2, G_TYPE_INT64, G_TYPE_INT64);
  // The boxed types are registered without static scope, so GLib copies the arguments for the
  // emission and the emitter still has to free its own.
  main_signals[SIGNAL_CHANNEL_NOTIFIED] =
      g_signal_new("channel-notified", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 2,
                   zul_channel_name_get_type(), ZUL_TYPE_AUTH_TOKEN);
  main_signals[SIGNAL_RESOURCE_NOTIFIED] =
      g_signal_new("resource-notified", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 2,
                   ZUL_TYPE_RESOURCE, ZUL_TYPE_AUTH_TOKEN);
  main_signals[SIGNAL_IDLE_WARNING_NOTIFICATION] =
      g_signal_new("idle-warning-notification", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1,
                   G_TYPE_DATE_TIME);
  main_signals[SIGNAL_TIMEZONE_CHANGED] = g_signal_new("timezone-changed", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                                                       nullptr, G_TYPE_NONE, 1, G_TYPE_STRING);
  main_signals[SIGNAL_COLLABORATORS_UPDATED] =
      g_signal_new("collaborators-updated", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 3,
                   G_TYPE_STRING, G_TYPE_BOOLEAN, ZUL_TYPE_COLLABORATOR_INFO_LIST);
}

extern "C" {

// The pointer stays valid only until set_properties stores another version or the channel is
// finalized.
const ZulProtocolVersion *zul_main_channel_get_protocol_version(ZulMainChannel *self) {
  g_return_val_if_fail(ZUL_IS_MAIN_CHANNEL(self), NULL);
  return priv(self)->version;
}

guint zul_main_channel_get_connection_id(ZulMainChannel *self) {
  g_return_val_if_fail(ZUL_IS_MAIN_CHANNEL(self), 0);
  return priv(self)->connection_id;
}

// With servers older than 1.7 this ends up as always off, even though the zone was reported once
// during the setup.
ZulFeatureSetting zul_main_channel_get_timezone_redirection_setting(ZulMainChannel *self) {
  g_return_val_if_fail(ZUL_IS_MAIN_CHANNEL(self), ZUL_FEATURE_SETTING_ALWAYS_OFF);
  return priv(self)->timezone_setting;
}

gboolean zul_main_channel_get_extensions_enabled(ZulMainChannel *self) {
  g_return_val_if_fail(ZUL_IS_MAIN_CHANNEL(self), FALSE);
  return priv(self)->extensions_enabled;
}

// NULL stands for both absent and empty data. The text belongs to the channel and becomes invalid
// when set_properties stores a new one.
const char *zul_main_channel_get_server_extension_data(ZulMainChannel *self) {
  g_return_val_if_fail(ZUL_IS_MAIN_CHANNEL(self), NULL);
  const auto &data = priv(self)->server_extension_data;
  return data ? data->c_str() : nullptr;
}

// Zero means that the server set no limit of its own and the default applies.
guint zul_main_channel_get_max_flow_stats(ZulMainChannel *self) {
  g_return_val_if_fail(ZUL_IS_MAIN_CHANNEL(self), 0);
  return priv(self)->max_flow_stats;
}

}  // extern "C"
