// The data channel's side of the setup handshake.
#include <zul/channel/setup.hpp>

#include <zul/zul-channel-enums.h>
#include <zul/zul-channel-utils.h>

namespace zul::channel::setup {

namespace {

// Codes of the protocol-error domain used by the handshake.
constexpr int kInvalidConfirm = 2;
constexpr int kInvalidVersion = 3;
// Used for unknown abort reasons, unexpected messages and undecodable bytes alike, so only the
// error text tells these apart.
constexpr int kServerError = 13;

// Nothing is copied: the result points into the given string and is valid only while that string
// lives unchanged. It must therefore not be freed, nor taken from a temporary that ends before
// packing.
char *dup_or_empty(const std::string &text) { return const_cast<char *>(text.c_str()); }

// g_error_new_literal copies the text, so the error does not depend on the caller's string.
wuk::Err<wuk::capi::GErrorPtr> protocol_error(int code, const char *text) {
  return wuk::err(wuk::capi::GErrorPtr(g_error_new_literal(ZUL_PROTOCOL_ERROR, code, text)));
}

}  // namespace

// Takes a plain int so that values outside the known enum can reach the default branch. Several
// reasons share a code: an invalid session id and an invalid connection id both give 2 and differ
// only in their text. The texts are literals and never need freeing.
AbortError abort_error(int reason) noexcept {
  switch (reason) {
    case ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__GENERIC_ERROR:
      return {13, "Error connecting to server"};
    case ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__INTERNAL_SERVER_ERROR:
      return {13, "Internal server error"};
    case ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__PROTOCOL_ERROR:
      return {13, "Protocol error connecting to server"};
    case ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__INVALID_SESSION_ID:
      return {2, "Invalid session id"};
    case ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__INVALID_CONNECTION_ID:
      return {2, "Invalid connection id"};
    case ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__AUTHENTICATION_FAILED:
      return {9, "Authentication failed connecting to server"};
    case ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__CONNECTION_LIMIT_REACHED:
      return {16, "Maximum number of connections reached"};
    case ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__GATEWAY_BUSY:
      return {17, "Gateway is busy"};
    case ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__SERVER_UNREACHABLE:
      return {18, "Server cannot be reached"};
    case ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__UNSUPPORTED_CREDENTIAL:
      return {19, "Credentials provided are unsupported"};
    case ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__UNSUPERVISED_USER_CONNECTION:
      return {20, "Unsupervised user connection"};
    case ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__CLIENT_IP_NOT_ALLOWED:
      return {13, "Client IP address is not authorized"};
    default:
      // A reason this client does not know (a newer server): still a failed
      // connection, reported as the generic one.
      return {kServerError, "Error connecting to server"};
  }
}

// Builds the nested messages on the stack, each pointing to the next and to the request's strings.
// Bytes are copied only by the final pack, so the request needs to outlive this call but not the
// returned buffer.
wuk::Bytes pack_channel_connection_request(const ChannelConnectionRequest &request) {
  Zul__Setup__ProtocolVersionNumber version = ZUL__SETUP__PROTOCOL_VERSION_NUMBER__INIT;
  version.major = request.max_major;
  version.minor = request.max_minor;

  Zul__Setup__ChannelConnectionRequest body = ZUL__SETUP__CHANNEL_CONNECTION_REQUEST__INIT;
  body.session_id = dup_or_empty(request.session_id);
  body.connection_id = request.connection_id;
  body.channel_name = dup_or_empty(request.channel_name);
  // An absent namespace leaves the field at its INIT default.
  if (request.channel_namespace) body.channel_namespace = dup_or_empty(*request.channel_namespace);
  body.authentication_token = dup_or_empty(request.authentication_token);
  body.max_protocol_version = &version;
  body.extension_data = dup_or_empty(request.extension_data);

  Zul__Setup__ClientMessage message = ZUL__SETUP__CLIENT_MESSAGE__INIT;
  // The case and the member pointer must be set together, because protobuf-c uses the case to
  // decide which member of the oneof to pack.
  message.msg_case = ZUL__SETUP__CLIENT_MESSAGE__MSG_CHANNEL_CONNECTION_REQUEST;
  message.channel_connection_request = &body;

  wuk::BytesMut packed;
  // The packer does no bounds checking, so the buffer must have exactly the computed size. Leaving
  // it uninitialised is fine because packing writes all of those bytes. The message must not
  // change between the two calls.
  packed.resize_uninit(zul__setup__client_message__get_packed_size(&message));
  zul__setup__client_message__pack(&message, packed.data());
  return std::move(packed).freeze();
}

// The message must not be null. Only a confirm writes to the answer; for other messages it keeps
// the caller's values, which is why on_answer starts from a fresh one.
wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> interpret_channel_answer(const Zul__Setup__ServerMessage *message,
                                                                    ChannelConnectionAnswer &answer) {
  switch (message->msg_case) {
    case ZUL__SETUP__SERVER_MESSAGE__MSG_CHANNEL_CONNECTION_CONFIRM: {
      const Zul__Setup__ChannelConnectionConfirm *confirm = message->channel_connection_confirm;
      answer.channel_connection_id = confirm->channel_connection_id;
      // The connection id has already been stored here, so a confirm without a version fails but
      // still leaves its id in the answer. The version fields stay untouched.
      if (confirm->protocol_version == nullptr) return protocol_error(kInvalidVersion, "Invalid protocol version");
      // The server's version is taken as sent: it is the server's choice.
      answer.major = confirm->protocol_version->major;
      answer.minor = confirm->protocol_version->minor;
      answer.encryption = confirm->encryption != 0;
      return wuk::ok;
    }
    // A known message of the wrong kind gets code 2, unlike the code 13 of an unrecognised one.
    case ZUL__SETUP__SERVER_MESSAGE__MSG_CONNECTION_CONFIRM:
      return protocol_error(kInvalidConfirm, "Invalid connection confirm message in data channel");
    case ZUL__SETUP__SERVER_MESSAGE__MSG_CONNECTION_ABORT: {
      // For example, GATEWAY_BUSY becomes a protocol error with code 17 and the text "Gateway is
      // busy".
      AbortError abort = abort_error(message->connection_abort->reason);
      return protocol_error(abort.code, abort.text);
    }
    default:
      // An empty answer or a member this client does not know.
      return protocol_error(kServerError, "Invalid setup message received from server");
  }
}

// Decodes raw bytes and hands them to the same interpreter that on_answer uses. Zero bytes are a
// valid empty protobuf message, so they fail as an invalid setup message, not as an undecodable
// one.
wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> unpack_channel_answer(const wuk::Bytes &bytes,
                                                                  ChannelConnectionAnswer &answer) {
  Zul__Setup__ServerMessage *message =
      zul__setup__server_message__unpack(zul_protobuf_c_allocator_get_default(), bytes.size(), bytes.data());
  if (message == nullptr) return protocol_error(kServerError, "Cannot decode the setup message received from server");
  auto interpreted = interpret_channel_answer(message, answer);
  // The message must be freed with the allocator that unpacked it. This can happen before
  // returning because the answer holds copied numbers and the error has its own text.
  zul__setup__server_message__free_unpacked(message, zul_protobuf_c_allocator_get_default());
  return interpreted;
}

}  // namespace zul::channel::setup
