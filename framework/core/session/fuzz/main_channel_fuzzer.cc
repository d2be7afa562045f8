// libFuzzer target: a server message of the main channel's session protocol,
// as the receive loop hands it to the dispatcher. The first byte picks the
// negotiated protocol version 1.0 to 1.9 (the gates that change what is
// accepted); the rest is the message body. The channel has no stream: its
// answers (pongs) are refused and end it, as a broken writer would.
#include <cstddef>
#include <cstdint>

#include <zul/zul-channel-utils.h>

#include "main_channel_private.hpp"

namespace mc = zul::session::main_channel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  auto *message = reinterpret_cast<Zul__Main__ServerMessage *>(protobuf_c_message_unpack(
      &zul__main__server_message__descriptor, zul_protobuf_c_allocator_get_default(), size - 1, data + 1));
  if (message == nullptr) return 0;
  mc::CreateParams params;
  params.session_id = "s";
  params.authentication_token = "t";
  ZulMainChannel *channel = mc::create(params);
  ZulProtocolVersion *version = zul_protocol_version_new(1, data[0] % 10);
  mc::set_properties(channel, 7, nullptr, *version, "");
  zul_protocol_version_free(version);
  mc::on_message(channel, message, nullptr);
  protobuf_c_message_free_unpacked(&message->base, zul_protobuf_c_allocator_get_default());
  g_object_unref(channel);
  return 0;
}
