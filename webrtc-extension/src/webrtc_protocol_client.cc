#include "webrtc_protocol_client.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include <wuk/runtime/quote.h>

#include <wuk/runtime/runtime.h>
#include <wuk/wire/protobuf_decode.h>
#include <zul/core/utf8.hpp>
#include <zul/log.hpp>

namespace zul::webrtc {

namespace {

constexpr const char *kReaderTarget = "ZUL:webrtc-virtual-channel-reader";
constexpr const char *kWriterTarget = "ZUL:webrtc-virtual-channel-writer";

// Reads exactly `n` bytes; an end of input before that is an unexpected end.
IoResult<wuk::Ok> protocol_read_exact(int fd, std::uint8_t *buf, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::read(fd, buf + done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return wuk::err(IoError::from_errno(errno));
    }
    if (r == 0) return wuk::err(IoError{IoErrorKind::UnexpectedEof, "failed to fill whole buffer"});
    done += static_cast<std::size_t>(r);
  }
  return wuk::ok;
}

IoResult<wuk::Ok> protocol_write_all(int fd, const std::uint8_t *buf, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, buf + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return wuk::err(IoError::from_errno(errno));
    }
    if (w == 0) return wuk::err(IoError{IoErrorKind::Os, "failed to write whole buffer", 0});
    done += static_cast<std::size_t>(w);
  }
  return wuk::ok;
}

// "setup_virtual_channel_response" -> "SetupVirtualChannelResponse".
std::string protocol_camel(std::string_view snake) {
  std::string out;
  bool up = true;
  for (const char c : snake) {
    if (c == '_') {
      up = true;
      continue;
    }
    out.push_back(up && c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
    up = false;
  }
  return out;
}

// The one-of of each message of the schema that has one.
const char *protocol_oneof_name(const ProtobufCMessageDescriptor *d) {
  const std::string_view n = d->short_name;
  if (n == "ZulMessage" || n == "ExtensionMessage") return "msg";
  if (n == "Request") return "request";
  if (n == "Response") return "response";
  if (n == "Event") return "event";
  return "choice";
}

bool protocol_is_token(const ProtobufCMessageDescriptor *d, const ProtobufCFieldDescriptor *f) {
  return std::string_view(d->short_name) == "SetupVirtualChannelResponse" &&
         std::string_view(f->name) == "virtual_channel_auth_token";
}

std::string protocol_scalar(const ProtobufCFieldDescriptor *f, const void *p) {
  switch (f->type) {
    case PROTOBUF_C_TYPE_INT32:
    case PROTOBUF_C_TYPE_SINT32:
    case PROTOBUF_C_TYPE_SFIXED32: return fmt::format("{}", *static_cast<const std::int32_t *>(p));
    case PROTOBUF_C_TYPE_UINT32:
    case PROTOBUF_C_TYPE_FIXED32: return fmt::format("{}", *static_cast<const std::uint32_t *>(p));
    case PROTOBUF_C_TYPE_INT64:
    case PROTOBUF_C_TYPE_SINT64:
    case PROTOBUF_C_TYPE_SFIXED64: return fmt::format("{}", *static_cast<const std::int64_t *>(p));
    case PROTOBUF_C_TYPE_UINT64:
    case PROTOBUF_C_TYPE_FIXED64: return fmt::format("{}", *static_cast<const std::uint64_t *>(p));
    case PROTOBUF_C_TYPE_FLOAT: return fmt::format("{}", *static_cast<const float *>(p));
    case PROTOBUF_C_TYPE_DOUBLE: return fmt::format("{}", *static_cast<const double *>(p));
    case PROTOBUF_C_TYPE_BOOL: return *static_cast<const protobuf_c_boolean *>(p) ? "true" : "false";
    case PROTOBUF_C_TYPE_ENUM: {
      std::int32_t v = 0;
      std::memcpy(&v, p, sizeof v);
      const auto *ed = static_cast<const ProtobufCEnumDescriptor *>(f->descriptor);
      if (const ProtobufCEnumValue *ev = protobuf_c_enum_descriptor_get_value(ed, v)) return ev->name;
      return fmt::format("{}", v);
    }
    case PROTOBUF_C_TYPE_STRING: {
      const char *s = *static_cast<char *const *>(p);
      return wuk::debug_quoted(s ? s : "");
    }
    case PROTOBUF_C_TYPE_BYTES: {
      const auto *b = static_cast<const ProtobufCBinaryData *>(p);
      std::string out = "[";
      for (std::size_t i = 0; i < b->len; ++i) out += fmt::format("{}{}", i ? ", " : "", b->data[i]);
      return out + "]";
    }
    case PROTOBUF_C_TYPE_MESSAGE: {
      const auto *m = *static_cast<ProtobufCMessage *const *>(p);
      return m ? debug_text(m) : "None";
    }
  }
  return "?";
}

std::size_t protocol_scalar_size(const ProtobufCFieldDescriptor *f) {
  switch (f->type) {
    case PROTOBUF_C_TYPE_INT64:
    case PROTOBUF_C_TYPE_SINT64:
    case PROTOBUF_C_TYPE_SFIXED64:
    case PROTOBUF_C_TYPE_UINT64:
    case PROTOBUF_C_TYPE_FIXED64:
    case PROTOBUF_C_TYPE_DOUBLE: return 8;
    case PROTOBUF_C_TYPE_BOOL: return sizeof(protobuf_c_boolean);
    case PROTOBUF_C_TYPE_STRING:
    case PROTOBUF_C_TYPE_MESSAGE: return sizeof(void *);
    case PROTOBUF_C_TYPE_BYTES: return sizeof(ProtobufCBinaryData);
    default: return 4;
  }
}

// The member of a one-of (given by any of its fields) that is set, or null.
const ProtobufCFieldDescriptor *protocol_oneof_member(const ProtobufCMessage *m, unsigned quantifier_offset) {
  const auto *base = reinterpret_cast<const std::uint8_t *>(m);
  std::uint32_t which = 0;
  std::memcpy(&which, base + quantifier_offset, sizeof which);
  if (which == 0) return nullptr;
  return protobuf_c_message_descriptor_get_field(m->descriptor, which);
}

IoResult<HostPayload> protocol_payload(std::shared_ptr<Zul__Extensions__ZulMessage> owner, const ProtobufCMessage *m) {
  // The message's only one-of.
  const ProtobufCMessageDescriptor *d = m->descriptor;
  for (unsigned i = 0; i < d->n_fields; ++i) {
    const ProtobufCFieldDescriptor *f = &d->fields[i];
    if (!(f->flags & PROTOBUF_C_FIELD_FLAG_ONEOF)) continue;
    const ProtobufCFieldDescriptor *member = protocol_oneof_member(m, f->quantifier_offset);
    if (member == nullptr) break;
    const auto *base = reinterpret_cast<const std::uint8_t *>(m);
    const ProtobufCMessage *value = *reinterpret_cast<ProtobufCMessage *const *>(base + member->offset);
    return HostPayload{std::move(owner), member, value};
  }
  return wuk::err(IoError{IoErrorKind::InvalidData, ""});
}

}  // namespace

IoError IoError::from_errno(int err) {
  return IoError{IoErrorKind::Os, fmt::format("{} (os error {})", std::strerror(err), err), err};
}

std::string HostPayload::name() const {
  if (field == nullptr) return "";
  return static_cast<const ProtobufCMessageDescriptor *>(field->descriptor)->short_name;
}

std::string debug_text(const ProtobufCMessage *message) {
  if (message == nullptr) return "None";
  const ProtobufCMessageDescriptor *d = message->descriptor;
  const auto *base = reinterpret_cast<const std::uint8_t *>(message);
  std::vector<std::string> parts;
  bool oneof_done = false;
  for (unsigned i = 0; i < d->n_fields; ++i) {
    const ProtobufCFieldDescriptor *f = &d->fields[i];
    if (f->flags & PROTOBUF_C_FIELD_FLAG_ONEOF) {
      if (oneof_done) continue;
      oneof_done = true;
      const ProtobufCFieldDescriptor *member = protocol_oneof_member(message, f->quantifier_offset);
      std::string v = "None";
      if (member != nullptr) {
        const auto *value = *reinterpret_cast<ProtobufCMessage *const *>(base + member->offset);
        v = "Some(" + debug_case(member, value) + ")";
      }
      parts.push_back(fmt::format("{}: {}", protocol_oneof_name(d), v));
      continue;
    }
    std::string v;
    if (protocol_is_token(d, f)) {
      v = "<hidden>";
    } else if (f->label == PROTOBUF_C_LABEL_REPEATED) {
      std::size_t n = 0;
      std::memcpy(&n, base + f->quantifier_offset, sizeof n);
      const auto *items = *reinterpret_cast<const std::uint8_t *const *>(base + f->offset);
      v = "[";
      for (std::size_t k = 0; k < n; ++k)
        v += (k ? ", " : "") + protocol_scalar(f, items + k * protocol_scalar_size(f));
      v += "]";
    } else if (f->type == PROTOBUF_C_TYPE_MESSAGE) {
      const auto *m = *reinterpret_cast<ProtobufCMessage *const *>(base + f->offset);
      v = m ? "Some(" + debug_text(m) + ")" : "None";
    } else {
      v = protocol_scalar(f, base + f->offset);
    }
    parts.push_back(fmt::format("{}: {}", f->name, v));
  }
  if (parts.empty()) return d->short_name;
  return fmt::format("{} {{ {} }}", d->short_name, fmt::join(parts, ", "));
}

std::string debug_case(const ProtobufCFieldDescriptor *field, const ProtobufCMessage *value) {
  if (value == nullptr)
    return fmt::format("{}({})", protocol_camel(field->name),
                       static_cast<const ProtobufCMessageDescriptor *>(field->descriptor)->short_name);
  return fmt::format("{}({})", protocol_camel(field->name), debug_text(value));
}

IoResult<HostMessage> decode_host_message(const std::uint8_t *body, std::size_t size, ProtobufCAllocator *allocator) {
  auto decoded = wuk::wire::protobuf::decode_checked(&zul__extensions__zul_message__descriptor,
                                                     std::span<const std::uint8_t>(body, size), "msg",
                                                     &zul::utf8_valid, allocator);
  if (decoded.is_err()) return wuk::err(IoError{IoErrorKind::Other, std::move(decoded).error()});
  auto raw = std::move(decoded).value();
  return HostMessage(reinterpret_cast<Zul__Extensions__ZulMessage *>(raw.release()), ProtobufFree{allocator});
}

IoResult<HostMessage> read_message_blocking(int fd, ProtobufCAllocator *allocator) {
  std::uint8_t header[4];
  if (auto r = protocol_read_exact(fd, header, 4); r.is_err()) return wuk::err(std::move(r).error());
  const std::uint32_t n = static_cast<std::uint32_t>(header[0]) | (static_cast<std::uint32_t>(header[1]) << 8) |
                          (static_cast<std::uint32_t>(header[2]) << 16) | (static_cast<std::uint32_t>(header[3]) << 24);
  ZUL_LOG_TRACE(kReaderTarget, "ReadMessage - received message size(header): {}", n);
  if (n > kMaxHostFrame)
    return wuk::err(IoError{IoErrorKind::InvalidData,
                            fmt::format("Message length {} is over the limit of {} bytes", n, kMaxHostFrame)});
  std::vector<std::uint8_t> body(n);
  if (auto r = protocol_read_exact(fd, body.data(), n); r.is_err()) return wuk::err(std::move(r).error());
  ZUL_LOG_TRACE(kReaderTarget, "ReadMessage - received {} bytes in msg body", n);
  return decode_host_message(body.data(), body.size(), allocator);
}

wuk::rt::Task<IoResult<HostMessage>> read_message(int fd) {
  auto job = wuk::rt::spawn_blocking([fd] { return read_message_blocking(fd); });
  co_return co_await std::move(job);
}

IoResult<HostPayload> read_response(HostMessage message) {
  const ProtobufFree deleter = message.get_deleter();
  std::shared_ptr<Zul__Extensions__ZulMessage> owner(message.release(), deleter);
  if (owner->msg_case == ZUL__EXTENSIONS__ZUL_MESSAGE__MSG__NOT_SET)
    return wuk::err(IoError{IoErrorKind::InvalidData, "Received invalid message None"});
  if (owner->msg_case == ZUL__EXTENSIONS__ZUL_MESSAGE__MSG_EVENT) {
    const auto *f = protobuf_c_message_descriptor_get_field(&zul__extensions__zul_message__descriptor, 3);
    return wuk::err(IoError{IoErrorKind::InvalidData, "Received invalid message case: " +
                                                          debug_case(f, &owner->event->base)});
  }
  const Zul__Extensions__Response *response = owner->response;
  const char *id = response->request_id ? response->request_id : "";
  if (response->response_case == ZUL__EXTENSIONS__RESPONSE__RESPONSE__NOT_SET)
    return wuk::err(
        IoError{IoErrorKind::InvalidData, fmt::format("Received invalid response None for request ID '{}'", id)});
  const std::int32_t status = wuk::wire::protobuf::enum_field_value(response->status);
  if (status != ZUL__EXTENSIONS__RESPONSE__STATUS__SUCCESS)
    return wuk::err(IoError{IoErrorKind::Other,
                            fmt::format("Response errored with status code '{}' for request ID '{}'", status, id)});
  ZUL_LOG_TRACE(kReaderTarget, "ReadResponse - Successfully received response for request ID: '{}'", id);
  const ProtobufCMessage *payload_owner = &response->base;
  return protocol_payload(owner, payload_owner);
}

IoResult<HostPayload> read_event(HostMessage message) {
  const ProtobufFree deleter = message.get_deleter();
  std::shared_ptr<Zul__Extensions__ZulMessage> owner(message.release(), deleter);
  if (owner->msg_case == ZUL__EXTENSIONS__ZUL_MESSAGE__MSG__NOT_SET)
    return wuk::err(IoError{IoErrorKind::InvalidData, "Received invalid message: None"});
  if (owner->msg_case == ZUL__EXTENSIONS__ZUL_MESSAGE__MSG_RESPONSE) {
    const auto *f = protobuf_c_message_descriptor_get_field(&zul__extensions__zul_message__descriptor, 2);
    return wuk::err(IoError{IoErrorKind::InvalidData, "Received invalid message case: " +
                                                          debug_case(f, &owner->response->base)});
  }
  const Zul__Extensions__Event *event = owner->event;
  if (event->event_case == ZUL__EXTENSIONS__EVENT__EVENT__NOT_SET)
    return wuk::err(IoError{IoErrorKind::InvalidData, "Received invalid event: None"});
  return protocol_payload(owner, &event->base);
}

std::pair<bool, std::string> validate_event(const std::string &expected, const HostPayload &event) {
  const std::string name = event.name();
  if (expected == name) {
    if (name == "VirtualChannelReadyEvent") {
      const auto *e = event.as<Zul__Extensions__VirtualChannelReadyEvent>();
      return {true, fmt::format("Received '{}' for virtual channel '{}'", name,
                                e && e->virtual_channel_name ? e->virtual_channel_name : "")};
    }
    if (name == "VirtualChannelClosedEvent") {
      const auto *e = event.as<Zul__Extensions__VirtualChannelClosedEvent>();
      return {true, fmt::format("Received '{}' for virtual channel '{}'", name,
                                e && e->virtual_channel_name ? e->virtual_channel_name : "")};
    }
    if (name == "StreamingViewsChangedEvent") {
      const auto *e = event.as<Zul__Extensions__StreamingViewsChangedEvent>();
      const ProtobufCMessage *views = e && e->streaming_views ? &e->streaming_views->base : nullptr;
      return {true, fmt::format("Received '{}' for virtual channel: {}", name,
                                views ? "Some(" + debug_text(views) + ")" : "None")};
    }
  }
  return {false, fmt::format("Received unexpected event. Expected: '{}', Received: {}", expected,
                             event.field ? debug_case(event.field, event.value) : "None")};
}

namespace {

// The frame of a message: its 4-byte little-endian length, then its body.
IoResult<std::vector<std::uint8_t>> protocol_frame(const Zul__Extensions__ExtensionMessage &message) {
  const std::size_t size = protobuf_c_message_get_packed_size(&message.base);
  if (size > 0xffffffffu) return wuk::err(IoError{IoErrorKind::Other, "Header(msg size) does not fit into 4 bytes"});
  std::vector<std::uint8_t> frame(4 + size);
  for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (8 * i));
  protobuf_c_message_pack(&message.base, frame.data() + 4);
  return frame;
}

IoResult<wuk::Ok> protocol_write_frame(const std::vector<std::uint8_t> &frame, int fd) {
  if (auto r = protocol_write_all(fd, frame.data(), 4); r.is_err()) return r;
  ZUL_LOG_TRACE(kWriterTarget, "WriteMessage - wrote header(msg_size): {} in stdout handle", frame.size() - 4);
  if (auto r = protocol_write_all(fd, frame.data() + 4, frame.size() - 4); r.is_err()) return r;
  ZUL_LOG_TRACE(kWriterTarget, "WriteMessage - wrote msg in stdout handle");
  // Descriptor writes are unbuffered: the frame is with the host now.
  return wuk::ok;
}

}  // namespace

IoResult<wuk::Ok> write_message_blocking(const Zul__Extensions__ExtensionMessage &message, int fd) {
  auto frame = protocol_frame(message);
  if (frame.is_err()) return wuk::err(std::move(frame).error());
  return protocol_write_frame(frame.value(), fd);
}

wuk::rt::Task<IoResult<wuk::Ok>> write_message(const Zul__Extensions__ExtensionMessage &message, int fd) {
  auto frame = protocol_frame(message);
  if (frame.is_err()) co_return wuk::err(std::move(frame).error());
  // The blocking job owns the bytes: a task dropped meanwhile leaves nothing dangling.
  auto job = wuk::rt::spawn_blocking([bytes = std::move(frame).value(), fd] { return protocol_write_frame(bytes, fd); });
  co_return co_await std::move(job);
}

wuk::rt::Task<IoResult<wuk::Ok>> write_request(const Zul__Extensions__Request &request, int fd) {
  Zul__Extensions__ExtensionMessage message = ZUL__EXTENSIONS__EXTENSION_MESSAGE__INIT;
  message.msg_case = ZUL__EXTENSIONS__EXTENSION_MESSAGE__MSG_REQUEST;
  message.request = const_cast<Zul__Extensions__Request *>(&request);
  auto write = write_message(message, fd);
  auto r = co_await std::move(write);
  if (r.is_ok())
    ZUL_LOG_TRACE(kWriterTarget, "WriteRequest - Request sent successfully");
  else
    ZUL_LOG_WARN(kWriterTarget, "WriteRequest - Request failed. Error: {}", r.error().text);
  co_return r;
}

}  // namespace zul::webrtc
