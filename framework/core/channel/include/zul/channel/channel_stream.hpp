// Message streams of ZulChannels: the transport port over the channel's
// WukStream, and start_stream with the channel's common callbacks.
#pragma once

#include <zul/channel/message_stream.hpp>
#include <zul/zul-channel.h>

namespace zul::channel {

// Reads and writes through WukStreamExt; keeps a reference on the stream.
std::shared_ptr<TransportPort> wuk_stream_port(WukStream *stream);

// Starts the channel's stream: transport errors go to
// zul_channel_handle_stream_error, byte counts to the class's bytes_read;
// an undecodable message is logged and skipped.
std::unique_ptr<MessageStreamHandles> start_channel_stream(
    ZulChannel *channel, const ProtobufCMessageDescriptor *server_messages,
    std::function<void(const ProtobufCMessage *, GBytes *, ZulReliabilityFlags)> on_message,
    std::shared_ptr<InputSignals> input_signals = nullptr,
    std::function<ProtobufCMessage *(const std::uint8_t *, std::size_t, std::string &)> decode = nullptr);

// The same with the channel's own decoder (StreamConfig::decode).
std::unique_ptr<MessageStreamHandles> start_channel_stream(
    ZulChannel *channel, std::function<ProtobufCMessage *(const std::uint8_t *, std::size_t, std::string &)> decode,
    void (*free_message)(ProtobufCMessage *),
    std::function<void(const ProtobufCMessage *, GBytes *, ZulReliabilityFlags)> on_message);

}  // namespace zul::channel
