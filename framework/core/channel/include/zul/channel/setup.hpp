// The client side of the setup protocol on a data channel: the request the
// channel writes first, and what the server's answer means.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <glib.h>

#include <wuk/capi/errors.hpp>
#include <wuk/runtime/bytes.h>
#include <wuk/runtime/result.h>
#include <zul/setup.pb-c.h>

namespace zul::channel::setup {

struct ChannelConnectionRequest {
  std::string session_id;
  std::uint32_t connection_id = 0;
  std::string channel_name;
  std::optional<std::string> channel_namespace;  // none: field 4 stays off the wire
  std::string authentication_token;
  std::uint32_t max_major = 0;
  std::uint32_t max_minor = 0;
  std::string extension_data;
};

// The request wrapped as ClientMessage.channel_connection_request, packed.
wuk::Bytes pack_channel_connection_request(const ChannelConnectionRequest &request);

struct ChannelConnectionAnswer {
  std::uint32_t channel_connection_id = 0;  // stored also when the version is missing
  std::optional<std::uint32_t> major;
  std::uint32_t minor = 0;
  bool encryption = false;
};

// Interprets the server's answer on a data channel: success for a confirm
// that carries a protocol version; otherwise an error of the protocol-error
// domain (ZUL_PROTOCOL_ERROR), its code and text fixed by the abort reason.
// `answer` is filled as far as the message allows.
wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> interpret_channel_answer(const Zul__Setup__ServerMessage *message,
                                                                    ChannelConnectionAnswer &answer);

// Unpacks `bytes` as a ServerMessage and interprets it; bytes that do not
// decode fail with a protocol error.
wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> unpack_channel_answer(const wuk::Bytes &bytes,
                                                                  ChannelConnectionAnswer &answer);

// The protocol-error code and text of an abort reason (the reasons outside
// the schema's table are reported as a generic error).
struct AbortError {
  int code;
  const char *text;
};
AbortError abort_error(int reason) noexcept;

}  // namespace zul::channel::setup
