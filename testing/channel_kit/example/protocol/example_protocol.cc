/*
 * Packs a pong inside a client envelope. The envelope only points to the pong on the stack, so
 * both must stay alive until the bytes are written.
 */
#include "protocol/example_protocol.hpp"

namespace zul::example::protocol {

std::vector<std::uint8_t> encode_pong(std::uint64_t id) {
  Zul__Example__Pong pong = ZUL__EXAMPLE__PONG__INIT;
  pong.id = id;
  Zul__Example__ClientMessage envelope = ZUL__EXAMPLE__CLIENT_MESSAGE__INIT;
  envelope.msg_case = ZUL__EXAMPLE__CLIENT_MESSAGE__MSG_PONG;
  envelope.pong = &pong;
  std::vector<std::uint8_t> out(zul__example__client_message__get_packed_size(&envelope));
  if (!out.empty()) zul__example__client_message__pack(&envelope, out.data());
  return out;
}

}  // namespace zul::example::protocol
