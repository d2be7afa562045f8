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
    std::function<ProtobufCMessage *(const guint8 *, gsize, ProtobufCAllocator *, std::string &)> decode = nullptr);

}  // namespace zul::channel
