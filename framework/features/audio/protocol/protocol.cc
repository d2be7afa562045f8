/*
 * Turns client messages held as C++ values into the protobuf-c envelope of the audio channel, and
 * maps the wire's enumeration values to channel counts and feature statuses. A message starts in
 * one of the make functions, which pair a case with its body, and then goes to with_envelope,
 * which builds the protobuf-c structs in local variables and passes them to a callback. encode is
 * such a caller: its callback packs the envelope into a byte vector. Nothing is shared between
 * calls; the one strict rule is lifetime, since the envelope points into the message and into
 * locals that end with the callback.
 */
#include "protocol/protocol.h"

#include <zul/core/utf8.hpp>
#include <zul/core/enum_text.hpp>

namespace zul::features::audio::protocol {
namespace {


// protobuf-c declares string fields as plain char pointers although packing only reads them, hence
// the cast. The result borrows the string's buffer, so the string must outlive the envelope and
// stay unchanged meanwhile. Packing measures the text up to its first NUL byte.
char *audio_protocol_text(const std::string &text) { return const_cast<char *>(text.c_str()); }

// The generated case enumeration carries the field number itself.
template <class C>
void audio_protocol_set_case(Zul__Audio__ClientMessage &envelope, Case kind, C **member_address, C *value) {
  // The case and the member belong together: the packer follows the pointer that the case selects,
  // so both are set here in one place. The member's address comes from the caller and must be the
  // one that matches kind.
  envelope.msg_case = static_cast<Zul__Audio__ClientMessage__MsgCase>(kind);
  *member_address = value;
}

// Two passes: the size is computed first, so the buffer has exactly the room that packing fills.
// The envelope must not change in between.
std::vector<std::uint8_t> audio_protocol_pack(const Zul__Audio__ClientMessage &envelope) {
  std::vector<std::uint8_t> out(zul__audio__client_message__get_packed_size(&envelope));
  if (!out.empty()) zul__audio__client_message__pack(&envelope, out.data());
  return out;
}

}  // namespace

// Takes a plain integer because a proto3 enumeration is open: a peer can send values that have no
// name. An empty result therefore differs from 0, which is the valid answer for None.
std::optional<unsigned> audio_type_channels(std::int32_t type) noexcept {
  switch (type) {
    case ZUL__AUDIO__AUDIO_TYPE__None: return 0;
    case ZUL__AUDIO__AUDIO_TYPE__Stereo: return 2;
    case ZUL__AUDIO__AUDIO_TYPE__MultiChannelQuad: return 4;
    case ZUL__AUDIO__AUDIO_TYPE__MultiChannel51: return 6;
    case ZUL__AUDIO__AUDIO_TYPE__MultiChannel71: return 8;
    default: return std::nullopt;
  }
}

// Input and result are numbered independently, so the value cannot simply be cast: the wire's
// Active becomes 6 and its Busy becomes 1.
std::optional<int> feature_status_from_audio_status(std::int32_t status) noexcept {
  switch (status) {
    case ZUL__AUDIO__AUDIO_STATUS__Active: return 6;
    case ZUL__AUDIO__AUDIO_STATUS__Available: return 2;
    case ZUL__AUDIO__AUDIO_STATUS__NotAvailable: return 0;
    case ZUL__AUDIO__AUDIO_STATUS__Busy: return 1;
    case ZUL__AUDIO__AUDIO_STATUS__Attached: return 4;
    default: return std::nullopt;
  }
}

// Kept apart from the audio mapping because the webcam status is a separate wire enumeration; the
// two agree only in their results, such as 4 for Attached.
std::optional<int> feature_status_from_webcam_status(std::int32_t status) noexcept {
  switch (status) {
    case ZUL__WEBCAM__STATUS_UPDATE__STATUS__NotAvailable: return 0;
    case ZUL__WEBCAM__STATUS_UPDATE__STATUS__Busy: return 1;
    case ZUL__WEBCAM__STATUS_UPDATE__STATUS__Available: return 2;
    case ZUL__WEBCAM__STATUS_UPDATE__STATUS__Attached: return 4;
    case ZUL__WEBCAM__STATUS_UPDATE__STATUS__Streaming: return 6;
    default: return std::nullopt;
  }
}

const char *case_name(Case c) noexcept {
  // Built at compile time and static, so the returned pointer stays valid after the call. A new
  // case needs a row here as well as a branch in with_envelope.
  static constexpr auto kCaseTexts = zul::enum_texts<Case>({
      {Case::None, "None"},
      {Case::Capabilities, "Capabilities"},
      {Case::AttachService, "AttachService"},
      {Case::DetachService, "DetachService"},
      {Case::SetStreamConfiguration, "SetStreamConfiguration"},
      {Case::AudioPacket, "AudioPacket"},
      {Case::WebcamAttach, "WebcamAttach"},
      {Case::WebcamDetach, "WebcamDetach"},
      {Case::WebcamFrame, "WebcamFrame"},
  });
  return kCaseTexts.c_str(c, "None");
}

// Bodies that own strings or lists are moved into the message; the small scalar ones further down
// are copied.
ClientMessage make(Capabilities m) { return {Case::Capabilities, std::move(m)}; }
// Attach and detach share the body type Service, so an overload of make could not tell them apart;
// the function name picks the case instead.
ClientMessage make_attach_service(std::int32_t service) { return {Case::AttachService, Service{service}}; }
ClientMessage make_detach_service(std::int32_t service) { return {Case::DetachService, Service{service}}; }
ClientMessage make(SetStreamConfiguration m) { return {Case::SetStreamConfiguration, m}; }
ClientMessage make(AudioPacket m) { return {Case::AudioPacket, m}; }
ClientMessage make(WebcamAttach m) { return {Case::WebcamAttach, std::move(m)}; }
ClientMessage make(WebcamDetach m) { return {Case::WebcamDetach, m}; }
ClientMessage make(WebcamFrame m) { return {Case::WebcamFrame, m}; }

std::vector<std::uint8_t> encode(const ClientMessage &message) {
  std::vector<std::uint8_t> out;
  // Returns early with no bytes; with_envelope would still run its callback for this case, with an
  // envelope that has nothing set.
  if (message.kind == Case::None) return out;
  // The packing has to happen inside the callback, because the envelope's pointers are dead once
  // with_envelope returns; only the finished bytes leave through out.
  with_envelope(message, [&out](const Zul__Audio__ClientMessage &envelope) { out = audio_protocol_pack(envelope); });
  return out;
}

// The protobuf-c form is built on the stack, borrowing the value's strings
// and lists.
void with_envelope(const ClientMessage &message, const std::function<void(const Zul__Audio__ClientMessage &)> &use) {
  Zul__Audio__ClientMessage envelope = ZUL__AUDIO__CLIENT_MESSAGE__INIT;
  // Each branch reads the body with std::get, which throws std::bad_variant_access when kind and
  // body do not match, so a message put together by hand must pair them as the make functions do.
  // Each branch also calls use before its block ends, while its locals are still alive.
  switch (message.kind) {
    case Case::None: return use(envelope);
    case Case::Capabilities: {
      const auto &m = std::get<Capabilities>(message.body);
      // Sized up front and never grown: codec_pointers keeps the addresses of these elements, and
      // a reallocation would leave them dangling. The outer profiles vector is sized in advance
      // for the same reason.
      std::vector<Zul__Audio__Capabilities__Codec> codecs(m.audio_codecs.size());
      std::vector<Zul__Audio__Capabilities__Codec *> codec_pointers;
      std::vector<std::vector<char *>> profiles(m.audio_codecs.size());
      for (std::size_t i = 0; i < m.audio_codecs.size(); ++i) {
        codecs[i] = ZUL__AUDIO__CAPABILITIES__CODEC__INIT;
        codecs[i].name = audio_protocol_text(m.audio_codecs[i].name);
        for (const std::string &p : m.audio_codecs[i].audio_profiles) profiles[i].push_back(audio_protocol_text(p));
        // Count and pointer are taken only after the inner loop, since each push_back may move the
        // profile array. With no profiles the count is 0 and the pointer is not followed.
        codecs[i].n_audio_profiles = profiles[i].size();
        codecs[i].audio_profiles = profiles[i].data();
        codec_pointers.push_back(&codecs[i]);
      }
      // The message stores plain 32-bit integers while protobuf-c expects an array of its
      // enumeration type, so the list is converted element by element; values without a name pass
      // through unchanged.
      std::vector<Zul__Audio__AudioType> types;
      for (std::int32_t t : m.preferred_types) types.push_back(static_cast<Zul__Audio__AudioType>(t));
      Zul__Audio__Capabilities p = ZUL__AUDIO__CAPABILITIES__INIT;
      p.n_audio_codecs = codec_pointers.size();
      p.audio_codecs = codec_pointers.data();
      p.n_preferred_types = types.size();
      p.preferred_types = types.data();
      p.stream_frame_length = m.stream_frame_length;
      p.inject_frame_length = m.inject_frame_length;
      p.prefer_reliable_delivery = m.prefer_reliable_delivery;
      audio_protocol_set_case(envelope, message.kind, &envelope.capabilities, &p);
      return use(envelope);
    }
    case Case::AttachService: {
      Zul__Audio__AttachService p = ZUL__AUDIO__ATTACH_SERVICE__INIT;
      p.service = static_cast<Zul__Audio__AudioService>(std::get<Service>(message.body).service);
      // Even a body of defaults is sent. Service 0 is left out as a default, yet the set member is
      // still written as tag and length: field 20 gives 20 * 8 + 2 = 162, or A2 01, followed by
      // length 00.
      audio_protocol_set_case(envelope, message.kind, &envelope.attach_service, &p);
      return use(envelope);
    }
    case Case::DetachService: {
      Zul__Audio__DetachService p = ZUL__AUDIO__DETACH_SERVICE__INIT;
      // The number is cast without a range check, so an undefined service would reach the wire as
      // given.
      p.service = static_cast<Zul__Audio__AudioService>(std::get<Service>(message.body).service);
      audio_protocol_set_case(envelope, message.kind, &envelope.detach_service, &p);
      return use(envelope);
    }
    case Case::SetStreamConfiguration: {
      const auto &m = std::get<SetStreamConfiguration>(message.body);
      Zul__Audio__SetStreamConfiguration p = ZUL__AUDIO__SET_STREAM_CONFIGURATION__INIT;
      p.encoding_level = m.encoding_level;
      p.type = static_cast<Zul__Audio__AudioType>(m.type);
      p.frame_length = m.frame_length;
      p.av_sync = m.av_sync;
      audio_protocol_set_case(envelope, message.kind, &envelope.set_stream_configuration, &p);
      return use(envelope);
    }
    case Case::AudioPacket: {
      const auto &m = std::get<AudioPacket>(message.body);
      Zul__Audio__AudioPacket p = ZUL__AUDIO__AUDIO_PACKET__INIT;
      p.timestamp = m.timestamp;
      p.index = m.index;
      p.strength = m.strength;
      audio_protocol_set_case(envelope, message.kind, &envelope.audio_packet, &p);
      return use(envelope);
    }
    case Case::WebcamAttach: {
      const auto &m = std::get<WebcamAttach>(message.body);
      // Same scheme as for the audio codecs: the vector gets its full size first, so the pointers
      // to its elements stay valid.
      std::vector<Zul__Webcam__Resolution> resolutions(m.resolutions.size());
      std::vector<Zul__Webcam__Resolution *> resolution_pointers;
      for (std::size_t i = 0; i < m.resolutions.size(); ++i) {
        resolutions[i] = ZUL__WEBCAM__RESOLUTION__INIT;
        resolutions[i].width = m.resolutions[i].first;
        resolutions[i].height = m.resolutions[i].second;
        resolution_pointers.push_back(&resolutions[i]);
      }
      std::vector<Zul__Webcam__Codec> codecs(m.codecs.size());
      std::vector<Zul__Webcam__Codec *> codec_pointers;
      for (std::size_t i = 0; i < m.codecs.size(); ++i) {
        codecs[i] = ZUL__WEBCAM__CODEC__INIT;
        codecs[i].name = audio_protocol_text(m.codecs[i]);
        codec_pointers.push_back(&codecs[i]);
      }
      Zul__Webcam__ClientCapabilities capabilities = ZUL__WEBCAM__CLIENT_CAPABILITIES__INIT;
      capabilities.videoscale = m.videoscale;
      Zul__Webcam__Attach p = ZUL__WEBCAM__ATTACH__INIT;
      p.name = audio_protocol_text(m.name);
      p.n_resolutions = resolution_pointers.size();
      p.resolutions = resolution_pointers.data();
      p.n_codecs = codec_pointers.size();
      p.codecs = codec_pointers.data();
      // Points at a local of this block, set whatever videoscale is; when that is false the
      // capabilities go out as an empty submessage.
      p.capabilities = &capabilities;
      audio_protocol_set_case(envelope, message.kind, &envelope.webcam_attach, &p);
      return use(envelope);
    }
    case Case::WebcamDetach: {
      Zul__Webcam__Detach p = ZUL__WEBCAM__DETACH__INIT;
      // Reason 0 is the proto3 default, so such a detach carries only its tag and a length of 0.
      p.reason = static_cast<Zul__Webcam__Detach__Reason>(std::get<WebcamDetach>(message.body).reason);
      audio_protocol_set_case(envelope, message.kind, &envelope.webcam_detach, &p);
      return use(envelope);
    }
    case Case::WebcamFrame: {
      const auto &m = std::get<WebcamFrame>(message.body);
      Zul__Webcam__Frame p = ZUL__WEBCAM__FRAME__INIT;
      p.frame_index = m.frame_index;
      p.stream_id = m.stream_id;
      p.timestamp = m.timestamp;
      audio_protocol_set_case(envelope, message.kind, &envelope.webcam_frame, &p);
      return use(envelope);
    }
  }
}

}  // namespace zul::features::audio::protocol
