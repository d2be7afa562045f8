// Message streams of ZulChannels: the transport port over the channel's
// WukStream, and start_stream with the channel's common callbacks.
#pragma once

#include <zul/channel/message_stream.hpp>
#include <zul/zul-channel.h>

namespace zul::channel {

// Reads and writes through WukStreamExt; keeps a reference on the stream.
// `reads_ahead` reads are kept asked for (at least the one awaited): more
// than one lets a burst of messages reach the reading task in one wake-up,
// for a channel whose peer answers many messages quickly (acknowledged
// uploads); the stream's reader holds their answers in order.
std::shared_ptr<TransportPort> wuk_stream_port(WukStream *stream, std::size_t reads_ahead = 1);

// Starts the channel's stream: transport errors go to
// zul_channel_handle_stream_error, byte counts to the class's bytes_read;
// an undecodable message is logged and skipped; `reads_ahead` as for
// wuk_stream_port.
std::unique_ptr<MessageStreamHandles> start_channel_stream(
    ZulChannel *channel, const ProtobufCMessageDescriptor *server_messages,
    std::function<void(const ProtobufCMessage *, GBytes *, ZulReliabilityFlags)> on_message,
    std::shared_ptr<InputSignals> input_signals = nullptr,
    std::function<ProtobufCMessage *(const std::uint8_t *, std::size_t, std::string &)> decode = nullptr,
    std::size_t reads_ahead = 1);

// The same with the channel's own decoder (StreamConfig::decode).
std::unique_ptr<MessageStreamHandles> start_channel_stream(
    ZulChannel *channel, std::function<ProtobufCMessage *(const std::uint8_t *, std::size_t, std::string &)> decode,
    void (*free_message)(ProtobufCMessage *),
    std::function<void(const ProtobufCMessage *, GBytes *, ZulReliabilityFlags)> on_message);

}  // namespace zul::channel
