// The audio channel's protocol (package zul.audio, with the webcam messages
// of package zul.webcam in the same envelopes) over protobuf-c: the decoder
// of the server's envelope, the client's messages as owned C++ values with
// their encoder, and the mappings of the wire's enumerations.
//
// Encoding is protobuf-c's proto3 form: defaults left out, packed repeated
// scalars, fields in ascending number order, singular message fields written
// when present even if empty.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <wuk/runtime/result.h>
#include <wuk/wire/protobuf_decode.h>
#include <zul/channel/schema.hpp>

#include "audio.pb-c.h"

namespace zul::features::audio::protocol {

using ServerMessage = Zul__Audio__ServerMessage;

// Both envelopes, decoded as every channel decodes a peer's bytes (repeated
// singular message fields merged, strings checked for UTF-8). An empty body,
// or one of unknown fields only, gives a message without a case: the
// channel, not this layer, refuses it.
inline constexpr zul::channel::Schema<ServerMessage, Zul__Audio__ClientMessage> kSchema{
    &zul__audio__server_message__descriptor, &zul__audio__client_message__descriptor};
using OwnedServerMessage = decltype(kSchema)::OwnedServer;

// ---- enumerations ----------------------------------------------------------

// Channels of a playback layout: None 0, Stereo 2, Quad 4, 5.1 6, 7.1 8;
// nothing for the undefined values.
std::optional<unsigned> audio_type_channels(std::int32_t type) noexcept;

// `AudioStatus` -> `ZulFeatureStatus` value: Active 6, Available 2,
// NotAvailable 0, Busy 1, Attached 4; nothing for any other value (the
// caller logs it as invalid and takes not-available).
std::optional<int> feature_status_from_audio_status(std::int32_t status) noexcept;

// Webcam `StatusUpdate.Status` -> `ZulFeatureStatus` value: NotAvailable 0,
// Busy 1, Available 2, Attached 4, Streaming 6 (active); nothing otherwise.
std::optional<int> feature_status_from_webcam_status(std::int32_t status) noexcept;

// ---- client messages ---------------------------------------------------------

// The envelope's cases, by field number.
enum class Case : std::uint32_t {
  None = 0,
  Capabilities = 10,
  AttachService = 20,
  DetachService = 21,
  SetStreamConfiguration = 30,
  AudioPacket = 40,
  WebcamAttach = 60,
  WebcamDetach = 61,
  WebcamFrame = 62,
};

// The name a case goes by in logs ("AttachService"); "None" for none.
const char *case_name(Case c) noexcept;

struct CapabilitiesCodec {
  std::string name;
  std::vector<std::string> audio_profiles;
};
struct Capabilities {
  std::vector<CapabilitiesCodec> audio_codecs;
  std::vector<std::int32_t> preferred_types;
  std::uint32_t stream_frame_length = 0;
  std::uint32_t inject_frame_length = 0;
  bool prefer_reliable_delivery = false;
};
// AttachService (20) and DetachService (21).
struct Service {
  std::int32_t service = 0;
};
struct SetStreamConfiguration {
  std::uint32_t encoding_level = 0;
  std::int32_t type = 0;
  std::uint32_t frame_length = 0;
  bool av_sync = false;
};
struct AudioPacket {
  std::int64_t timestamp = 0;
  std::int64_t index = 0;
  float strength = 0.0f;
};
struct WebcamAttach {
  std::string name;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> resolutions;  // (width, height)
  std::vector<std::string> codecs;
  // The capabilities message is always present; videoscale is its one field.
  bool videoscale = false;
};
struct WebcamDetach {
  std::int32_t reason = 0;
};
struct WebcamFrame {
  std::uint64_t frame_index = 0;
  std::uint32_t stream_id = 0;
  std::int64_t timestamp = 0;
};
struct Empty {};

using Body = std::variant<Empty, Capabilities, Service, SetStreamConfiguration, AudioPacket, WebcamAttach,
                          WebcamDetach, WebcamFrame>;

// One client envelope; build it with the helpers below, which pair the case
// and the body.
struct ClientMessage {
  Case kind = Case::None;
  Body body;
};

ClientMessage make(Capabilities m);
ClientMessage make_attach_service(std::int32_t service);
ClientMessage make_detach_service(std::int32_t service);
ClientMessage make(SetStreamConfiguration m);
ClientMessage make(AudioPacket m);
ClientMessage make(WebcamAttach m);
ClientMessage make(WebcamDetach m);
ClientMessage make(WebcamFrame m);

// The envelope's bytes (empty for a message without a case).
std::vector<std::uint8_t> encode(const ClientMessage &message);

// Hands the envelope's protobuf-c form to `use`, valid during the call (the
// message stream encodes it when queueing).
void with_envelope(const ClientMessage &message, const std::function<void(const Zul__Audio__ClientMessage &)> &use);

}  // namespace zul::features::audio::protocol
