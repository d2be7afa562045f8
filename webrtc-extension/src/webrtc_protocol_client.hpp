// The extension's side of the extension protocol on its standard streams:
// one framed host message read (a 4-byte little-endian body length, then a
// `zul.extensions.ZulMessage`), checked as the successful response or the
// event the caller waits for, and one framed request written.
#pragma once

#include <protobuf-c/protobuf-c.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <zul/extensions.pb-c.h>

#include "wuk/runtime/result.h"
#include "wuk/runtime/task.h"

namespace zul::webrtc {

// What failed, as the caller logs it.
enum class IoErrorKind : std::uint8_t {
  InvalidData,    // a well-formed message of the wrong shape, or a frame over the limit
  Other,          // a message that does not decode; a response reporting a failure
  UnexpectedEof,  // the pipe closed inside a frame
  Os,             // what the pipe or socket reported (errno in `os`)
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string text;
  int os = 0;
  static IoError from_errno(int err);
};

template <class T>
using IoResult = wuk::Result<T, IoError>;

// Host frames longer than this are refused before their body is read (the
// host's own are small; the length field could ask for 4 GiB).
inline constexpr std::uint32_t kMaxHostFrame = 1048576;

// Frees with the allocator the message was decoded with (null: the default).
struct ProtobufFree {
  ProtobufCAllocator *allocator = nullptr;
  void operator()(Zul__Extensions__ZulMessage *m) const noexcept {
    if (m == nullptr) return;
    protobuf_c_message_free_unpacked(&m->base, allocator);
  }
};
using HostMessage = std::unique_ptr<Zul__Extensions__ZulMessage, ProtobufFree>;

// The value of a response's or an event's one-of, with the message it lives in.
struct HostPayload {
  std::shared_ptr<Zul__Extensions__ZulMessage> owner;
  const ProtobufCFieldDescriptor *field = nullptr;  // the one-of member
  const ProtobufCMessage *value = nullptr;           // may be null for an empty member
  // The payload message's name, e.g. "SetupVirtualChannelResponse".
  std::string name() const;
  template <class T>
  const T *as() const {
    return reinterpret_cast<const T *>(value);
  }
};

// Decodes one frame body (exposed for the fuzz target).
IoResult<HostMessage> decode_host_message(const std::uint8_t *body, std::size_t size,
                                          ProtobufCAllocator *allocator = nullptr);

// Reads one frame from `fd` (the blocking reads run on the runtime's
// blocking pool) and decodes it.
wuk::rt::Task<IoResult<HostMessage>> read_message(int fd = 0);
// The same, blocking the calling thread.
IoResult<HostMessage> read_message_blocking(int fd, ProtobufCAllocator *allocator = nullptr);

// The payload of a successful response.
IoResult<HostPayload> read_response(HostMessage message);
// The payload of an event.
IoResult<HostPayload> read_event(HostMessage message);
// Whether the event is of the expected kind ("VirtualChannelReadyEvent",
// "VirtualChannelClosedEvent", "StreamingViewsChangedEvent"), and the text
// for the caller's log.
std::pair<bool, std::string> validate_event(const std::string &expected, const HostPayload &event);

// Writes one framed message and returns once it is written.
wuk::rt::Task<IoResult<wuk::Ok>> write_message(const Zul__Extensions__ExtensionMessage &message, int fd = 1);
IoResult<wuk::Ok> write_message_blocking(const Zul__Extensions__ExtensionMessage &message, int fd);
// Wraps the request in an ExtensionMessage and writes it (warns on failure).
wuk::rt::Task<IoResult<wuk::Ok>> write_request(const Zul__Extensions__Request &request, int fd = 1);

// A readable dump of a message: its name and its fields in declaration
// order, "None" for an absent value, enum names (or the number when
// unknown); the relay token's bytes are never shown.
std::string debug_text(const ProtobufCMessage *message);
// A one-of member as "Case(Message { ... })".
std::string debug_case(const ProtobufCFieldDescriptor *field, const ProtobufCMessage *value);

}  // namespace zul::webrtc
