// The server's half of the main channel over a transport stream.
#include <zul/testing/main_channel_server.hpp>

#include <wuk/wuk-message.h>
#include <zul/testing/channel_reader.hpp>
#include <zul/zul-channel-utils.h>

#include <utility>

namespace zul::testing {

namespace {

std::string pack(const ProtobufCMessage *message) { return pack_channel_message(*message); }

char *c(const std::string &text) { return const_cast<char *>(text.c_str()); }

template <typename Fill>
std::string server_message(Fill fill) {
  Zul__Main__ServerMessage message = ZUL__MAIN__SERVER_MESSAGE__INIT;
  fill(message);
  return pack_server_message(message);
}

}  // namespace

std::string pack_setup_reply(const SetupReply &reply) {
  if (reply.kind == SetupReply::Kind::Raw) return reply.raw;
  Zul__Setup__ServerMessage message = ZUL__SETUP__SERVER_MESSAGE__INIT;
  Zul__Setup__ConnectionAbort abort = ZUL__SETUP__CONNECTION_ABORT__INIT;
  if (reply.kind == SetupReply::Kind::Abort) {
    abort.reason = static_cast<Zul__Setup__ConnectionAbort__AbortingReason>(reply.abort_reason);
    message.msg_case = ZUL__SETUP__SERVER_MESSAGE__MSG_CONNECTION_ABORT;
    message.connection_abort = &abort;
    return pack(&message.base);
  }
  const Confirm &in = reply.confirm;
  Zul__Setup__SoftwareInfo__VersionNumber server_version = ZUL__SETUP__SOFTWARE_INFO__VERSION_NUMBER__INIT;
  server_version.major = in.server_major;
  server_version.minor = in.server_minor;
  server_version.revision = in.server_revision;
  Zul__Setup__SoftwareInfo info = ZUL__SETUP__SOFTWARE_INFO__INIT;
  info.name = c(in.server_name);
  info.version = in.with_server_version ? &server_version : nullptr;
  info.os = c(in.server_os);
  info.arch = c(in.server_arch);
  info.hostname = c(in.server_hostname);
  Zul__Setup__ProtocolVersionNumber version = ZUL__SETUP__PROTOCOL_VERSION_NUMBER__INIT;
  version.major = in.major;
  version.minor = in.minor;
  std::vector<uint32_t> endpoint = in.endpoint_features, intermediate = in.intermediate_features;
  Zul__Setup__ConnectionConfirm confirm = ZUL__SETUP__CONNECTION_CONFIRM__INIT;
  confirm.connection_id = in.connection_id;
  confirm.server_info = in.with_server_info ? &info : nullptr;
  confirm.protocol_version = in.with_protocol_version ? &version : nullptr;
  confirm.n_endpoint_features = endpoint.size();
  confirm.endpoint_features = endpoint.data();
  confirm.n_intermediate_features = intermediate.size();
  confirm.intermediate_features = intermediate.data();
  confirm.max_flow_stats = in.max_flow_stats;
  confirm.extension_data = c(in.extension_data);
  message.msg_case = ZUL__SETUP__SERVER_MESSAGE__MSG_CONNECTION_CONFIRM;
  message.connection_confirm = &confirm;
  return pack(&message.base);
}

std::string pack_server_message(const Zul__Main__ServerMessage &message) { return pack(&message.base); }

std::string ping(std::int64_t server_time) {
  Zul__Main__Ping ping = ZUL__MAIN__PING__INIT;
  ping.ping_timestamp = server_time;
  return server_message([&](Zul__Main__ServerMessage &m) {
    m.msg_case = ZUL__MAIN__SERVER_MESSAGE__MSG_PING;
    m.ping = &ping;
  });
}

std::string pang(std::int64_t pong_timestamp, std::int64_t server_time) {
  Zul__Main__Pang pang = ZUL__MAIN__PANG__INIT;
  pang.pong_timestamp = pong_timestamp;
  pang.pang_timestamp = server_time;
  return server_message([&](Zul__Main__ServerMessage &m) {
    m.msg_case = ZUL__MAIN__SERVER_MESSAGE__MSG_PANG;
    m.pang = &pang;
  });
}

std::string connection_close(std::int32_t reason) {
  Zul__Main__ConnectionClose close = ZUL__MAIN__CONNECTION_CLOSE__INIT;
  close.reason = static_cast<Zul__Main__ConnectionClose__ClosingReason>(reason);
  return server_message([&](Zul__Main__ServerMessage &m) {
    m.msg_case = ZUL__MAIN__SERVER_MESSAGE__MSG_CONNECTION_CLOSE;
    m.connection_close = &close;
  });
}

std::string channel_notification(const std::vector<ChannelEntry> &channels) {
  std::vector<Zul__Main__ChannelNotification__ChannelInfo> infos(channels.size());
  std::vector<Zul__Main__ChannelNotification__ChannelInfo *> pointers;
  for (std::size_t i = 0; i < channels.size(); ++i) {
    zul__main__channel_notification__channel_info__init(&infos[i]);
    infos[i].name = c(channels[i].name);
    infos[i].authentication_token = c(channels[i].token);
    infos[i].namespace_ = c(channels[i].space);
    pointers.push_back(&infos[i]);
  }
  Zul__Main__ChannelNotification notification = ZUL__MAIN__CHANNEL_NOTIFICATION__INIT;
  notification.n_channels = pointers.size();
  notification.channels = pointers.data();
  return server_message([&](Zul__Main__ServerMessage &m) {
    m.msg_case = ZUL__MAIN__SERVER_MESSAGE__MSG_CHANNEL_NOTIFICATION;
    m.channel_notification = &notification;
  });
}

std::string resource_notification(const std::string &domain, const std::string &id, const std::string &token,
                                  std::uint32_t port) {
  Zul__Main__ResourceNotification notification = ZUL__MAIN__RESOURCE_NOTIFICATION__INIT;
  notification.domain = c(domain);
  notification.resource_id = c(id);
  notification.authentication_token = c(token);
  notification.port = port;
  return server_message([&](Zul__Main__ServerMessage &m) {
    m.msg_case = ZUL__MAIN__SERVER_MESSAGE__MSG_RESOURCE_NOTIFICATION;
    m.resource_notification = &notification;
  });
}

std::string idle_warning(const std::string &disconnection_time) {
  Zul__Main__IdleWarningNotification warning = ZUL__MAIN__IDLE_WARNING_NOTIFICATION__INIT;
  warning.disconnection_time = c(disconnection_time);
  return server_message([&](Zul__Main__ServerMessage &m) {
    m.msg_case = ZUL__MAIN__SERVER_MESSAGE__MSG_IDLE_WARNING_NOTIFICATION;
    m.idle_warning_notification = &warning;
  });
}

std::string collaborator_list(const std::vector<Collaborator> &collaborators) {
  std::vector<Zul__Main__CollaboratorList__CollaboratorInfo> infos(collaborators.size());
  std::vector<Zul__Main__CollaboratorList__CollaboratorInfo *> pointers;
  for (std::size_t i = 0; i < collaborators.size(); ++i) {
    zul__main__collaborator_list__collaborator_info__init(&infos[i]);
    infos[i].username = c(collaborators[i].username);
    infos[i].owner = collaborators[i].owner;
    infos[i].connection_id = collaborators[i].connection_id;
    pointers.push_back(&infos[i]);
  }
  Zul__Main__CollaboratorList list = ZUL__MAIN__COLLABORATOR_LIST__INIT;
  list.n_collaborators_info = pointers.size();
  list.collaborators_info = pointers.data();
  return server_message([&](Zul__Main__ServerMessage &m) {
    m.msg_case = ZUL__MAIN__SERVER_MESSAGE__MSG_COLLABORATOR_LIST;
    m.collaborator_list = &list;
  });
}

std::string timezone_setting(std::int32_t value) {
  Zul__Main__TimezoneRedirectionSetting setting = ZUL__MAIN__TIMEZONE_REDIRECTION_SETTING__INIT;
  setting.enabled = static_cast<Zul__Main__TimezoneRedirectionSetting__Setting>(value);
  return server_message([&](Zul__Main__ServerMessage &m) {
    m.msg_case = ZUL__MAIN__SERVER_MESSAGE__MSG_TIMEZONE_REDIRECTION_SETTING;
    m.timezone_redirection_setting = &setting;
  });
}

std::string timezone_status(std::int32_t value) {
  Zul__Main__TimezoneRedirectionStatus status = ZUL__MAIN__TIMEZONE_REDIRECTION_STATUS__INIT;
  status.status = static_cast<Zul__Main__TimezoneRedirectionStatus__Status>(value);
  return server_message([&](Zul__Main__ServerMessage &m) {
    m.msg_case = ZUL__MAIN__SERVER_MESSAGE__MSG_TIMEZONE_REDIRECTION_STATUS;
    m.timezone_redirection_status = &status;
  });
}

std::string extensions_permission(bool enabled) {
  Zul__Main__ExtensionsClientPermission permission = ZUL__MAIN__EXTENSIONS_CLIENT_PERMISSION__INIT;
  permission.enabled = enabled;
  return server_message([&](Zul__Main__ServerMessage &m) {
    m.msg_case = ZUL__MAIN__SERVER_MESSAGE__MSG_EXTENSIONS_CLIENT_PERMISSION;
    m.extensions_client_permission = &permission;
  });
}

std::string quality_indicators(const std::vector<std::pair<std::string, std::int32_t>> &indicators) {
  std::vector<Zul__Main__QualityIndicatorNotification__Indicator> items(indicators.size());
  std::vector<Zul__Main__QualityIndicatorNotification__Indicator *> pointers;
  for (std::size_t i = 0; i < indicators.size(); ++i) {
    zul__main__quality_indicator_notification__indicator__init(&items[i]);
    items[i].name = c(indicators[i].first);
    items[i].status = static_cast<Zul__Main__QualityIndicatorNotification__Indicator__Status>(indicators[i].second);
    pointers.push_back(&items[i]);
  }
  Zul__Main__QualityIndicatorNotification notification = ZUL__MAIN__QUALITY_INDICATOR_NOTIFICATION__INIT;
  notification.n_indicators = pointers.size();
  notification.indicators = pointers.data();
  return server_message([&](Zul__Main__ServerMessage &m) {
    m.msg_case = ZUL__MAIN__SERVER_MESSAGE__MSG_QUALITY_INDICATOR_NOTIFICATION;
    m.quality_indicator_notification = &notification;
  });
}

struct MainChannelServer::State : ChannelServerStream {
  Handlers handlers;
  bool setup_done = false;
  bool confirmed = false;
  bool ended = false;

  void end(const std::string &reason) {
    if (ended) return;
    ended = true;
    if (handlers.on_end) handlers.on_end(reason);
  }
};

namespace {

using StatePtr = std::shared_ptr<MainChannelServer::State>;

void write_packed(WukStream *stream, GCancellable *cancellable, const std::string &packed) {
  write_channel_message(stream, cancellable, packed);
}

// The setup request of a stream: the envelope, or null when it did not decode.
using SetupRequestPtr = std::unique_ptr<Zul__Setup__ClientMessage, UnpackedFree>;

SetupRequestPtr unpack_setup_request(GBytes *body) {
  gsize size = 0;
  const auto *bytes = static_cast<const uint8_t *>(g_bytes_get_data(body, &size));
  return SetupRequestPtr(zul__setup__client_message__unpack(nullptr, size, bytes));
}

void answer_request(const StatePtr &state, const Zul__Setup__ConnectionRequest *request) {
  SetupReply reply = state->handlers.on_request ? state->handlers.on_request(request) : SetupReply::confirm_with({});
  state->setup_done = true;
  state->confirmed = reply.kind == SetupReply::Kind::Confirm;
  write_packed(state->stream, state->cancellable, pack_setup_reply(reply));
}

void read_next(StatePtr state);

void on_read(GObject *source, GAsyncResult *result, gpointer data) {
  std::unique_ptr<StatePtr> holder(static_cast<StatePtr *>(data));
  StatePtr state = *holder;
  GError *error = nullptr;
  WukMessage *message = wuk_stream_read_finish(WUK_STREAM(source), result, &error);
  if (message == nullptr) {
    // A cancelled read means the server object is gone: nobody to tell.
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) state->end(error->message);
    g_error_free(error);
    return;
  }
  GBytes *body = wuk_message_body(message);
  if (!state->setup_done) {
    SetupRequestPtr envelope = unpack_setup_request(body);
    const bool is_request =
        envelope && envelope->msg_case == ZUL__SETUP__CLIENT_MESSAGE__MSG_CONNECTION_REQUEST;
    answer_request(state, is_request ? envelope->connection_request : nullptr);
  } else {
    gsize size = 0;
    const auto *bytes = static_cast<const uint8_t *>(g_bytes_get_data(body, &size));
    ClientMessagePtr client(zul__main__client_message__unpack(nullptr, size, bytes));
    if (state->handlers.on_client_message) state->handlers.on_client_message(client.get());
  }
  g_bytes_unref(body);
  g_object_unref(message);
  if (!state->ended) read_next(state);
}

void read_next(StatePtr state) {
  WukStream *stream = state->stream;
  GCancellable *cancellable = state->cancellable;
  wuk_stream_read_async(stream, cancellable, on_read, new StatePtr(std::move(state)));
}

}  // namespace

MainChannelServer::MainChannelServer(WukStream *stream, Handlers handlers) : state_(std::make_shared<State>()) {
  state_->stream = WUK_STREAM(g_object_ref(stream));
  state_->handlers = std::move(handlers);
  read_next(state_);
}

MainChannelServer::MainChannelServer(WukStream *stream, Handlers handlers,
                                     const Zul__Setup__ConnectionRequest *request)
    : state_(std::make_shared<State>()) {
  state_->stream = WUK_STREAM(g_object_ref(stream));
  state_->handlers = std::move(handlers);
  answer_request(state_, request);
  read_next(state_);
}

MainChannelServer::~MainChannelServer() {
  state_->handlers = {};
  g_cancellable_cancel(state_->cancellable);
}

void MainChannelServer::send(const std::string &packed) { write_packed(state_->stream, state_->cancellable, packed); }

void MainChannelServer::close() {
  wuk_stream_close_async(state_->stream, 0, nullptr,
                         +[](GObject *s, GAsyncResult *r, gpointer) {
                           GError *end = wuk_stream_close_finish(WUK_STREAM(s), r);
                           if (end != nullptr) g_error_free(end);
                         },
                         nullptr);
}

bool MainChannelServer::setup_done() const { return state_->setup_done; }
bool MainChannelServer::confirmed() const { return state_->confirmed; }
bool MainChannelServer::ended() const { return state_->ended; }

std::string pack_channel_reply(const ChannelReply &reply, const ChannelRequest &request) {
  Zul__Setup__ServerMessage message = ZUL__SETUP__SERVER_MESSAGE__INIT;
  Zul__Setup__ConnectionAbort abort = ZUL__SETUP__CONNECTION_ABORT__INIT;
  Zul__Setup__ChannelConnectionConfirm confirm = ZUL__SETUP__CHANNEL_CONNECTION_CONFIRM__INIT;
  Zul__Setup__ProtocolVersionNumber version = ZUL__SETUP__PROTOCOL_VERSION_NUMBER__INIT;
  if (!reply.accept) {
    abort.reason = static_cast<Zul__Setup__ConnectionAbort__AbortingReason>(reply.abort_reason);
    message.msg_case = ZUL__SETUP__SERVER_MESSAGE__MSG_CONNECTION_ABORT;
    message.connection_abort = &abort;
    return pack(&message.base);
  }
  version.major = reply.version ? reply.version->first : request.max_major;
  version.minor = reply.version ? reply.version->second : request.max_minor;
  confirm.channel_connection_id = reply.channel_connection_id;
  confirm.protocol_version = &version;
  confirm.encryption = reply.encryption;
  message.msg_case = ZUL__SETUP__SERVER_MESSAGE__MSG_CHANNEL_CONNECTION_CONFIRM;
  message.channel_connection_confirm = &confirm;
  return pack(&message.base);
}

struct SessionServer::State {
  Handlers handlers;
  GCancellable *cancellable = g_cancellable_new();
  std::vector<std::unique_ptr<MainChannelServer>> mains;
  std::vector<ChannelRequest> channel_requests;
  std::vector<WukStream *> channels;  // confirmed data channel streams, kept open
  // The main channel whose client message is being handled, or null.
  MainChannelServer *current = nullptr;

  ~State() {
    g_object_unref(cancellable);
    for (WukStream *stream : channels) g_object_unref(stream);
  }
};

namespace {

struct FirstRead {
  std::weak_ptr<SessionServer::State> state;
  WukStream *stream;
  // Closes the stream when its set-up request has not come in time.
  GSource *deadline = nullptr;
};

// How long a stream may stay open without its set-up request: a client
// sends it as soon as its stream is up; a connection that upgraded and then
// says nothing would hold its socket and its slot for as long as it likes.
constexpr guint kFirstReadDeadlineSeconds = 10;

ChannelRequest channel_request_of(const Zul__Setup__ChannelConnectionRequest *r) {
  ChannelRequest request;
  request.session_id = r->session_id != nullptr ? r->session_id : "";
  request.connection_id = r->connection_id;
  request.name = r->channel_name != nullptr ? r->channel_name : "";
  request.space = r->channel_namespace != nullptr ? r->channel_namespace : "";
  request.token = r->authentication_token != nullptr ? r->authentication_token : "";
  if (r->max_protocol_version != nullptr) {
    request.max_major = r->max_protocol_version->major;
    request.max_minor = r->max_protocol_version->minor;
  }
  return request;
}

void on_first_read(GObject *source, GAsyncResult *result, gpointer data) {
  std::unique_ptr<FirstRead> read(static_cast<FirstRead *>(data));
  g_source_destroy(read->deadline);
  g_source_unref(read->deadline);
  GError *error = nullptr;
  WukMessage *message = wuk_stream_read_finish(WUK_STREAM(source), result, &error);
  std::shared_ptr<SessionServer::State> state = read->state.lock();
  if (message == nullptr || !state) {
    if (error != nullptr) g_error_free(error);
    if (message != nullptr) g_object_unref(message);
    g_object_unref(read->stream);
    return;
  }
  GBytes *body = wuk_message_body(message);
  SetupRequestPtr envelope = unpack_setup_request(body);
  g_bytes_unref(body);
  g_object_unref(message);
  if (envelope && envelope->msg_case == ZUL__SETUP__CLIENT_MESSAGE__MSG_CHANNEL_CONNECTION_REQUEST) {
    const ChannelRequest request = channel_request_of(envelope->channel_connection_request);
    if (state->handlers.record) state->channel_requests.push_back(request);
    const ChannelReply reply = state->handlers.on_channel_request ? state->handlers.on_channel_request(request)
                                                                  : ChannelReply{};
    if (reply.drop) {
      wuk_stream_close_async(read->stream, G_PRIORITY_DEFAULT, nullptr, nullptr, nullptr);
      g_object_unref(read->stream);
      return;
    }
    write_packed(read->stream, state->cancellable, pack_channel_reply(reply, request));
    if (reply.accept) {
      if (state->handlers.record) state->channels.push_back(WUK_STREAM(g_object_ref(read->stream)));
      if (state->handlers.on_channel_open) state->handlers.on_channel_open(read->stream, request);
    }
  } else {
    const bool is_request = envelope && envelope->msg_case == ZUL__SETUP__CLIENT_MESSAGE__MSG_CONNECTION_REQUEST;
    // Each main channel's messages say which one they came on
    // (current_main_channel), for a server with several sessions side by side.
    MainChannelServer::Handlers handlers = state->handlers.main;
    auto self = std::make_shared<MainChannelServer *>(nullptr);
    if (handlers.on_client_message) {
      handlers.on_client_message = [weak = std::weak_ptr<SessionServer::State>(state), self,
                                    inner = handlers.on_client_message](const Zul__Main__ClientMessage *message) {
        std::shared_ptr<SessionServer::State> s = weak.lock();
        MainChannelServer *before = s ? std::exchange(s->current, *self) : nullptr;
        inner(message);
        if (s) s->current = before;
      };
    }
    state->mains.push_back(std::make_unique<MainChannelServer>(read->stream, std::move(handlers),
                                                               is_request ? envelope->connection_request : nullptr));
    *self = state->mains.back().get();
  }
  g_object_unref(read->stream);
}

}  // namespace

SessionServer::SessionServer(Handlers handlers) : state_(std::make_shared<State>()) {
  state_->handlers = std::move(handlers);
}

SessionServer::~SessionServer() { g_cancellable_cancel(state_->cancellable); }

void SessionServer::serve(WukStream *stream) {
  auto *read = new FirstRead{state_, WUK_STREAM(g_object_ref(stream))};
  // The read holds the stream until it ends, which the close makes it do.
  read->deadline = g_timeout_source_new_seconds(kFirstReadDeadlineSeconds);
  g_source_set_callback(
      read->deadline,
      +[](gpointer data) -> gboolean {
        auto *stream = static_cast<WukStream *>(data);
        g_printerr("stream: no set-up request within %u s, closed\n", kFirstReadDeadlineSeconds);
        wuk_stream_close_async(stream, G_PRIORITY_DEFAULT, nullptr, nullptr, nullptr);
        return G_SOURCE_REMOVE;
      },
      stream, nullptr);
  g_source_attach(read->deadline, g_main_context_get_thread_default());
  wuk_stream_read_async(stream, state_->cancellable, on_first_read, read);
}

MainChannelServer *SessionServer::main_channel() {
  return state_->mains.empty() ? nullptr : state_->mains.back().get();
}

MainChannelServer *SessionServer::live_main_channel() {
  for (auto it = state_->mains.rbegin(); it != state_->mains.rend(); ++it)
    if ((*it)->confirmed() && !(*it)->ended()) return it->get();
  return nullptr;
}

std::vector<MainChannelServer *> SessionServer::live_main_channels() {
  std::vector<MainChannelServer *> live;
  for (const auto &main : state_->mains)
    if (main->confirmed() && !main->ended()) live.push_back(main.get());
  return live;
}

MainChannelServer *SessionServer::current_main_channel() { return state_->current; }

void SessionServer::forget_ended() {
  std::erase_if(state_->mains, [](const auto &main) { return main->ended(); });
}

const std::vector<ChannelRequest> &SessionServer::channel_requests() const { return state_->channel_requests; }

}  // namespace zul::testing
