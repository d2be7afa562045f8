// Message streams of ZulChannels: the transport port over the channel's
// WukStream, and start_stream with the channel's common callbacks.
#pragma once

#include <type_traits>

#include <zul/channel/message_stream.hpp>
#include <zul/channel/schema.hpp>
#include <zul/zul-channel-utils.h>
#include <zul/zul-channel.h>

namespace zul::channel {

// Reads and writes through WukStreamExt; keeps a reference on the stream.
// `reads_ahead` reads are kept asked for (at least the one awaited): more
// than one lets a burst of messages reach the reading task in one wake-up,
// for a channel whose peer answers many messages quickly (acknowledged
// uploads); the stream's reader holds their answers in order.
std::shared_ptr<TransportPort> wuk_stream_port(WukStream *stream, std::size_t reads_ahead = 1);

// The stream's byte counts to the channel class's bytes_read
// (MessageStreamCallbacks::on_bytes_read), for a channel that starts its
// stream with callbacks of its own.
std::function<void(std::size_t)> bytes_read_forwarder(ZulChannel *channel);

// Starts the channel's stream: transport errors go to
// zul_channel_handle_stream_error, byte counts to the class's bytes_read;
// an undecodable message is logged and skipped; `reads_ahead` as for
// wuk_stream_port.
std::unique_ptr<MessageStreamHandles> start_channel_stream(
    ZulChannel *channel, const ProtobufCMessageDescriptor *server_messages,
    std::function<void(const ProtobufCMessage *, const wuk::Bytes &, ZulReliabilityFlags)> on_message,
    std::shared_ptr<InputSignals> input_signals = nullptr,
    std::function<ProtobufCMessage *(const std::uint8_t *, std::size_t, std::string &)> decode = nullptr,
    std::size_t reads_ahead = 1);

// The same with the channel's own decoder (StreamConfig::decode).
std::unique_ptr<MessageStreamHandles> start_channel_stream(
    ZulChannel *channel, std::function<ProtobufCMessage *(const std::uint8_t *, std::size_t, std::string &)> decode,
    void (*free_message)(ProtobufCMessage *),
    std::function<void(const ProtobufCMessage *, const wuk::Bytes &, ZulReliabilityFlags)> on_message);

// The stream's decoder for a schema's server envelopes (StreamConfig::decode),
// allocating with the channel layer's allocator.
template <class Server, class Client>
std::function<ProtobufCMessage *(const std::uint8_t *, std::size_t, std::string &)> schema_decoder(
    const Schema<Server, Client> &schema) {
  return [schema](const std::uint8_t *body, std::size_t size, std::string &error) {
    return schema.decode_server_into(body, size, zul_protobuf_c_allocator_get_default(), error);
  };
}

// A callback of the schema's typed server message as the stream's
// on_message (MessageStreamCallbacks::on_message).
template <class Server, class Client>
std::function<void(const ProtobufCMessage *, const wuk::Bytes &, ZulReliabilityFlags)> schema_receiver(
    const Schema<Server, Client> &,
    std::type_identity_t<std::function<void(const Server &, const wuk::Bytes &, ZulReliabilityFlags)>> on_message) {
  return [on_message = std::move(on_message)](const ProtobufCMessage *message, const wuk::Bytes &payload,
                                              ZulReliabilityFlags reliability) {
    on_message(Schema<Server, Client>::server_message(*message), payload, reliability);
  };
}

// start_channel_stream for a channel that declares its protocol as a
// schema: messages decode through it and reach `on_message` typed.
template <class Server, class Client>
std::unique_ptr<MessageStreamHandles> start_channel_stream(
    ZulChannel *channel, const Schema<Server, Client> &schema,
    std::type_identity_t<std::function<void(const Server &, const wuk::Bytes &, ZulReliabilityFlags)>> on_message,
    std::shared_ptr<InputSignals> input_signals = nullptr, std::size_t reads_ahead = 1) {
  return start_channel_stream(channel, schema.server, schema_receiver(schema, std::move(on_message)),
                              std::move(input_signals), schema_decoder(schema), reads_ahead);
}

}  // namespace zul::channel
