// The example channel's behaviour over the channel layer's stream: what
// each server message does, told to its host. The stream delivers messages
// through receiver(), already decoded through the schema.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <zul/channel/channel_stream.hpp>

#include "protocol/example_protocol.hpp"

namespace zul::example {

class ExampleHost {
 public:
  virtual ~ExampleHost() = default;
  virtual void note(const std::string &text, std::uint32_t level) = 0;
  virtual void send(std::vector<std::uint8_t> body) = 0;
  // A message this channel cannot act on (no member).
  virtual void protocol_error(const std::string &text) = 0;
};

class ExampleChannel {
 public:
  explicit ExampleChannel(ExampleHost &host) : host_(host) {}

  void on_message(const protocol::ServerMessage &message);

  // The stream's decoder and on_message (StreamConfig::decode,
  // MessageStreamCallbacks::on_message).
  static std::function<ProtobufCMessage *(const std::uint8_t *, std::size_t, std::string &)> decoder();
  std::function<void(const ProtobufCMessage *, const wuk::Bytes &, ZulReliabilityFlags)> receiver();

 private:
  ExampleHost &host_;
};

}  // namespace zul::example
