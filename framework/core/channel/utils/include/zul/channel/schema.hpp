// A channel's protocol as one typed value: its server and client envelopes
// (the protobuf-c structures and their descriptors), decoded the one way
// every channel decodes what a peer sends (the transport's checked walker:
// errors naming the field path, repeated members merged, strings checked
// for UTF-8, enumerations keeping any number). A channel declares its
// schema once, next to its .proto's generated code:
//
//   inline constexpr zul::channel::Schema<Zul__Usb__ServerMessage, Zul__Usb__ClientMessage> kSchema{
//       &zul__usb__server_message__descriptor, &zul__usb__client_message__descriptor};
//
// and its channel, fuzz targets, tests and test server decode through it
// (the channel layer's start_channel_stream takes it with a callback of the
// typed server message). Header only: the protocol targets, which link no
// channel layer, use it as the channel does.
#pragma once

#include <protobuf-c/protobuf-c.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <wuk/wire/protobuf_decode.h>
#include <zul/core/utf8.hpp>

namespace zul::channel {

namespace detail {
inline bool schema_utf8_valid(std::string_view text) noexcept { return zul::utf8_valid(text); }
}  // namespace detail

template <class Server, class Client>
struct Schema {
  using ServerMessage = Server;
  using ClientMessage = Client;
  using Decoded = wuk::Result<wuk::wire::protobuf::UnpackedMessage, std::string>;

  const ProtobufCMessageDescriptor *server;
  const ProtobufCMessageDescriptor *client;
  // The envelopes' one-of as error paths name it.
  const char *choice = "msg";

  // A received body as the server envelope: the message (freed with
  // `allocator`, null for protobuf-c's default), or null with the failure's
  // text in `error`. An empty body, or one of unknown fields only, decodes
  // to an envelope without a member: the channel, not the schema, refuses it.
  ProtobufCMessage *decode_server_into(const std::uint8_t *body, std::size_t size, ProtobufCAllocator *allocator,
                                       std::string &error) const {
    return wuk::wire::protobuf::decode_checked_raw(server, body, size, choice, detail::schema_utf8_valid, allocator,
                                                   error);
  }
  ProtobufCMessage *decode_client_into(const std::uint8_t *body, std::size_t size, ProtobufCAllocator *allocator,
                                       std::string &error) const {
    return wuk::wire::protobuf::decode_checked_raw(client, body, size, choice, detail::schema_utf8_valid, allocator,
                                                   error);
  }
  Decoded decode_server(std::span<const std::uint8_t> body) const {
    return wuk::wire::protobuf::decode_checked(server, body, choice, detail::schema_utf8_valid);
  }
  // Frees a server envelope decoded with protobuf-c's default allocator.
  struct ServerDeleter {
    void operator()(Server *message) const noexcept {
      protobuf_c_message_free_unpacked(reinterpret_cast<ProtobufCMessage *>(message), nullptr);
    }
  };
  using OwnedServer = std::unique_ptr<Server, ServerDeleter>;
  // The server envelope as its own type.
  wuk::Result<OwnedServer, std::string> decode_server_typed(std::span<const std::uint8_t> body) const {
    auto decoded = decode_server(body);
    if (decoded.is_err()) return wuk::err(std::move(decoded).error());
    return OwnedServer(reinterpret_cast<Server *>(std::move(decoded).value().release()));
  }
  // A client envelope the same way (what a test server reads).
  Decoded decode_client(std::span<const std::uint8_t> body) const {
    return wuk::wire::protobuf::decode_checked(client, body, choice, detail::schema_utf8_valid);
  }

  // The typed view of a message this schema decoded.
  static const Server &server_message(const ProtobufCMessage &message) noexcept {
    return *reinterpret_cast<const Server *>(&message);
  }
  static const Client &client_message(const ProtobufCMessage &message) noexcept {
    return *reinterpret_cast<const Client *>(&message);
  }
};

}  // namespace zul::channel
