/*
 * Turns a decoded server message into a call on the host: a note is passed on, a ping is answered
 * with a pong of its id, and a message without a known member is a protocol error.
 */
#include "channel/example_channel.hpp"

namespace zul::example {

void ExampleChannel::on_message(const protocol::ServerMessage &message) {
  switch (message.msg_case) {
    case ZUL__EXAMPLE__SERVER_MESSAGE__MSG_NOTE:
      host_.note(message.note->text != nullptr ? message.note->text : "", message.note->level);
      return;
    case ZUL__EXAMPLE__SERVER_MESSAGE__MSG_PING: host_.send(protocol::encode_pong(message.ping->id)); return;
    default: host_.protocol_error("a server message without a member"); return;
  }
}

std::function<ProtobufCMessage *(const std::uint8_t *, std::size_t, std::string &)> ExampleChannel::decoder() {
  return zul::channel::schema_decoder(protocol::kSchema);
}

std::function<void(const ProtobufCMessage *, const wuk::Bytes &, ZulReliabilityFlags)> ExampleChannel::receiver() {
  // The callback holds this, so the channel and its host must outlive it.
  return zul::channel::schema_receiver(
      protocol::kSchema,
      [this](const protocol::ServerMessage &message, const wuk::Bytes &, ZulReliabilityFlags) { on_message(message); });
}

}  // namespace zul::example
