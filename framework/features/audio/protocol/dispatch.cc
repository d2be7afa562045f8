/*
 * Carries out what each server message means for the speakers, the microphone and the webcam.
 * `handle_message` drops damaged messages and routes the rest to one handler per message case; a
 * handler updates the stored state, then calls the host to send a reply, configure a pipeline or
 * announce a property. Speakers and microphone share one scheme: a status from the server or a
 * wish from a setter ends in `sync_with_remote`, which sends an attach or detach request when the
 * two disagree. A/V sync status is derived from the playback status, the server's support and the
 * client's wish. The state is plain fields without locks, so calls must not overlap.
 */
#include "protocol/dispatch.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include <zul/log.hpp>
#include <zul/core/enum_text.hpp>
#include <zul/core/gbytes.hpp>
#include <wuk/wire/protobuf_decode.h>

namespace zul::features::audio::dispatch {
namespace {

constexpr const char *kAudioTarget = "ZUL:audio";

// An enumeration field as the int32 the wire carried.
template <typename E>
std::int32_t audio_wire_value(const E &field) {
  return wuk::wire::protobuf::enum_field_value(field);
}

// For log lines: a number the descriptor does not know is printed as decimal text, so an
// unexpected type stays visible.
std::string audio_type_name(std::int32_t type) {
  if (const ProtobufCEnumValue *v = protobuf_c_enum_descriptor_get_value(&zul__audio__audio_type__descriptor, type))
    return v->name;
  return std::to_string(type);
}

// Largest r with r * r <= n. The floating-point root is a first guess that the two loops correct
// in either direction; the products are 64-bit because (r + 1) squared can pass 32 bits when n is
// near its maximum. For n = 10 the guess is 3: 9 fits, 16 does not, so 3 is returned.
std::uint32_t audio_isqrt(std::uint32_t n) {
  auto r = static_cast<std::uint32_t>(std::sqrt(static_cast<double>(n)));
  while (std::uint64_t{r} * r > n) --r;
  while (std::uint64_t{r + 1} * (r + 1) <= n) ++r;
  return r;
}

}  // namespace

const char *status_name(Status status) noexcept {
  static constexpr auto kStatusTexts = zul::enum_texts<Status>({
      {Status::NotAvailable, "NotAvailable"},
      {Status::Busy, "Busy"},
      {Status::Available, "Available"},
      {Status::Attaching, "Attaching"},
      {Status::Attached, "Attached"},
      {Status::Detaching, "Detaching"},
      {Status::Active, "Active"},
  });
  // Evaluated at compile time: a table that fails this check stops the build instead of giving a
  // wrong name in a log.
  static_assert(kStatusTexts.covers(Status::NotAvailable, Status::Active));
  return kStatusTexts.c_str(status, "NotAvailable");
}

WebcamRates webcam_rates(std::uint32_t fps, std::uint32_t width, std::uint32_t height, std::uint32_t server_bitrate,
                         std::uint32_t target_bitrate) {
  WebcamRates rates;
  // Settled before the bitrate, since the derived bitrate below uses this value and not the
  // requested one.
  rates.fps = fps == 0 ? 15 : std::min<std::uint32_t>(fps, 120);
  // A bitrate of 0 means that side named none. Rates that were named are passed on as they are;
  // the 10 ... 10000 range applies to the derived one alone.
  if (server_bitrate != 0 && target_bitrate != 0) {
    ZUL_LOG_DEBUG(kAudioTarget, "Using the minimum between server bitrate: {} kbps and client bitrate: {} kpbs",
                  server_bitrate, target_bitrate);
    rates.bitrate = std::min(server_bitrate, target_bitrate);
  } else if (server_bitrate != 0) {
    ZUL_LOG_DEBUG(kAudioTarget, "Using server bitrate: {} kbps", server_bitrate);
    rates.bitrate = server_bitrate;
  } else if (target_bitrate != 0) {
    ZUL_LOG_DEBUG(kAudioTarget, "Using client bitrate: {} kbps", target_bitrate);
    rates.bitrate = target_bitrate;
  } else {
    // Within the limits `on_webcam_stream` enforces the product cannot wrap: 120 x 4096 x 4096 is
    // 2,013,265,920, below 2^32. Raising the dimension cap or the frame rate limit needs this
    // checked again.
    const std::uint32_t pixels = rates.fps * width * height;  // unsigned 32-bit, as the wire's fields
    // Multiplied before dividing, as 60 / 200 alone is 0 in integers. 1280 x 720 at 30 fps gives
    // 27,648,000 pixels per second, root 5258, so 5258 * 60 / 200 = 1577 kbit/s. A 1 x 1 stream at
    // 15 fps gives root 3 and 0 after the division, which the clamp lifts to 10.
    rates.bitrate = std::clamp<std::uint32_t>(audio_isqrt(pixels) * 60 / 200, 10, 10000);
    ZUL_LOG_DEBUG(kAudioTarget, "Calculated bitrate from resolution: {} kbps", rates.bitrate);
  }
  return rates;
}

// The flags are checked before the message is looked at, so an incomplete or lost one changes no
// state. The message pointers share a union in protobuf-c: a case may read the member its
// `msg_case` names and no other. The payload is passed on for audio packets alone.
void ChannelCore::handle_message(unsigned flags, const protocol::ServerMessage &message, const wuk::Bytes &payload) {
  if (flags & (kReceivedIncomplete | kReceivedLost)) {
    ZUL_LOG_DEBUG(kAudioTarget, "Dropped audio message with flags : {}", flags);
    return;
  }
  switch (message.msg_case) {
    case ZUL__AUDIO__SERVER_MESSAGE__MSG_HANDSHAKE_START: return on_handshake_start(*message.handshake_start);
    case ZUL__AUDIO__SERVER_MESSAGE__MSG_CONFIGURATION: return on_configuration(*message.configuration);
    case ZUL__AUDIO__SERVER_MESSAGE__MSG_STATUS_UPDATE: return on_status_update(*message.status_update);
    case ZUL__AUDIO__SERVER_MESSAGE__MSG_STREAM_CONFIGURATION:
      return on_stream_configuration(*message.stream_configuration);
    // A known message without support is logged and skipped; the channel goes on, unlike in the
    // default case.
    case ZUL__AUDIO__SERVER_MESSAGE__MSG_AUDIO_SPECTRUM:
      ZUL_LOG_WARN(kAudioTarget, "Audio msg {} not supported", "AudioSpectrum");
      return;
    case ZUL__AUDIO__SERVER_MESSAGE__MSG_AUDIO_PACKET: return on_audio_packet(*message.audio_packet, payload);
    case ZUL__AUDIO__SERVER_MESSAGE__MSG_WEBCAM_SERVER_CAPABILITIES:
      return on_webcam_capabilities(*message.webcam_server_capabilities);
    case ZUL__AUDIO__SERVER_MESSAGE__MSG_WEBCAM_STATUS_UPDATE: return on_webcam_status(*message.webcam_status_update);
    case ZUL__AUDIO__SERVER_MESSAGE__MSG_WEBCAM_STREAMING_CONFIGURATION:
      return on_webcam_stream(*message.webcam_streaming_configuration);
    case ZUL__AUDIO__SERVER_MESSAGE__MSG_WEBCAM_ACK: return;
    case ZUL__AUDIO__SERVER_MESSAGE__MSG_WEBCAM_ERROR_RESPONSE:
      return on_webcam_error(*message.webcam_error_response);
    // Also reached when the message has no case set at all. This ends the channel.
    default:
      host_.protocol_error(fmt::format("Unexpected data on audio channel with server {}", host_.remote_description()));
      return;
  }
}

// Answers with the client's capabilities. The channel count is read here, so
// `set_playback_channels` must run before the handshake to influence the offer; a later change
// sends nothing by itself.
void ChannelCore::on_handshake_start(const Zul__Audio__HandshakeStart &m) {
  ZUL_LOG_INFO(kAudioTarget, "Received handshake start ({})", m.negotiation_id);
  protocol::Capabilities caps;
  caps.audio_codecs.push_back({"opus", {"generic", "voice"}});
  const std::uint32_t n = playback_channels_;
  // Picks the largest layout that does not exceed the count, with stereo as the second choice: 5
  // channels ask for quad, 7 for 5.1, 8 for 7.1. Counts 0 to 2 add no preference.
  if (n >= 3 && n <= 5)
    caps.preferred_types = {ZUL__AUDIO__AUDIO_TYPE__MultiChannelQuad, ZUL__AUDIO__AUDIO_TYPE__Stereo};
  else if (n >= 6 && n <= 7)
    caps.preferred_types = {ZUL__AUDIO__AUDIO_TYPE__MultiChannel51, ZUL__AUDIO__AUDIO_TYPE__Stereo};
  else if (n == 8)
    caps.preferred_types = {ZUL__AUDIO__AUDIO_TYPE__MultiChannel71, ZUL__AUDIO__AUDIO_TYPE__Stereo};
  caps.prefer_reliable_delivery = !datagrams_enabled_;
  ZUL_LOG_INFO(kAudioTarget, "Sending capabilities: preferred audio channels={}, datagrams={}", n,
               datagrams_enabled_ ? "enabled" : "disabled");
  host_.enqueue(protocol::make(std::move(caps)), {});
}

// Codec, audio type and codec name are all checked before anything is stored, so a rejected
// configuration leaves the earlier one in force and does not set `playback_configured_`.
void ChannelCore::on_configuration(const Zul__Audio__Configuration &m) {
  if (m.codec == nullptr) {
    ZUL_LOG_WARN(kAudioTarget, "No codec configured, invalid configuration received");
    return;
  }
  // Another rate is no reason to refuse: it is logged, and the host is configured with 48000
  // regardless.
  const std::int32_t rate = audio_wire_value(m.sample_rate);
  if (rate != ZUL__AUDIO__SAMPLE_RATE__Sr48kHz)
    ZUL_LOG_WARN(kAudioTarget, "Unsupported sample-rate: {}: using default 48kHz.", rate);
  const std::int32_t type = audio_wire_value(m.type);
  const auto channels = protocol::audio_type_channels(type);
  if (!channels) {
    ZUL_LOG_WARN(kAudioTarget, "Invalid audio type received {}", type);
    return;
  }
  const std::uint32_t c = *channels;
  // Used in the log line alone. The level is the server's index into its list, so it is checked
  // against the list size, and 0 stands for an index outside it. The listed rate counts for two
  // channels: an entry of 96 gives 96 for stereo and 6 * 96 / 2 = 288 for six channels.
  const std::uint32_t bitrate =
      m.codec->level < m.codec->n_bitrates ? (c * m.codec->bitrates[m.codec->level]) / 2 : 0;
  const char *name = m.codec->name ? m.codec->name : "";
  ZUL_LOG_INFO(kAudioTarget,
               "Configuration: audio-type={}, num-channels={}, sample-rate={}, frame-length inject/stream={}/{}, "
               "codec={}, bitrate={} kbps, avsync={}",
               audio_type_name(type), c, 48000, m.inject_frame_length, m.stream_frame_length, name, bitrate,
               m.av_sync_supported ? "Supported" : "Unsupported");
  if (std::string_view(name) != "opus") {
    ZUL_LOG_WARN(kAudioTarget, "Audio codec '{}' not supported", name);
    return;
  }
  // Kept because every stream configuration sent later repeats the server's level and type.
  encoding_level_ = m.codec->level;
  audio_type_ = type;
  host_.configure_audio(48000, c, 2, m.inject_frame_length);
  const bool supported = m.av_sync_supported;
  if (supported != server_avsync_supported_) {
    // Stored first, as `update_av_sync_status` reads the field.
    server_avsync_supported_ = supported;
    update_av_sync_status();
  }
  // From here on `set_avsync` sends its request at once. A wish stated earlier was merely stored
  // and goes out just below.
  playback_configured_ = true;
  if (avsync_wanted_ && server_avsync_supported_) {
    ZUL_LOG_DEBUG(kAudioTarget, "Sending stream configuration");
    host_.enqueue(protocol::make(protocol::SetStreamConfiguration{encoding_level_, audio_type_, frame_length_, true}),
                  {});
  }
}

// Entries are handled one by one, and one that repeats the stored status does nothing. For a
// change the order is store, sync, notify: the sync works from the new status, and listeners that
// read the property on notification find it already updated.
void ChannelCore::on_status_update(const Zul__Audio__StatusUpdate &m) {
  ZUL_LOG_DEBUG(kAudioTarget, "Received Audio StatusUpdate");
  for (std::size_t i = 0; i < m.n_service; ++i) {
    const Zul__Audio__StatusUpdate__ServiceStatus &entry = *m.service[i];
    const std::int32_t raw = audio_wire_value(entry.status);
    const auto mapped = protocol::feature_status_from_audio_status(raw);
    if (!mapped) ZUL_LOG_WARN(kAudioTarget, "Invalid AudioStatus status: {}", raw);
    // The cast relies on the mapped numbers being those of `Status`. A value without a mapping
    // counts as NotAvailable, so if that is a change, an outstanding request for the service is
    // forgotten too.
    const Status status = mapped ? static_cast<Status>(*mapped) : Status::NotAvailable;
    switch (audio_wire_value(entry.service)) {
      case ZUL__AUDIO__AUDIO_SERVICE__SpeakersStream:
        if (status != playback_status_) {
          ZUL_LOG_INFO(kAudioTarget, "Received SpeakersStream status: {}", status_name(status));
          playback_status_ = status;
          sync_playback_status_with_remote();
          host_.notify(Property::PlaybackStatus);
        }
        break;
      case ZUL__AUDIO__AUDIO_SERVICE__MicrophoneInjection:
        if (status != recording_status_) {
          ZUL_LOG_INFO(kAudioTarget, "Received MicrophoneInjection status: {}", status_name(status));
          recording_status_ = status;
          sync_recording_status_with_remote();
          host_.notify(Property::RecordingStatus);
        }
        break;
      default: break;
    }
  }
}

// Adopts the type the server settled on and passes the channel count and A/V sync flag to the
// player. Frame length and encoding level are logged but not stored, so later requests still carry
// the client's own frame length and the level from `on_configuration`.
void ChannelCore::on_stream_configuration(const Zul__Audio__StreamConfiguration &m) {
  const std::int32_t type = audio_wire_value(m.type);
  const auto channels = protocol::audio_type_channels(type);
  if (!channels) {
    ZUL_LOG_WARN(kAudioTarget, "Invalid audio type received {}", type);
    return;
  }
  ZUL_LOG_INFO(kAudioTarget,
               "Received audio StreamConfiguration from server: audio-type={}, num-channels={}, frame-length={}, "
               "encoding-level={}, avsync={}",
               audio_type_name(type), *channels, m.frame_length, m.encoding_level, m.av_sync ? "Active" : "Inactive");
  audio_type_ = type;
  host_.reconfigure_audio_playback(*channels, m.av_sync);
  // The playback status itself has not changed here. The sync sends a request if status and wish
  // disagree and none is outstanding, and it refreshes the A/V sync status.
  sync_playback_status_with_remote();
}

void ChannelCore::on_audio_packet(const Zul__Audio__AudioPacket &m, const wuk::Bytes &payload) {
  // The wire does not tell an empty payload from none.
  if (payload.empty()) {
    ZUL_LOG_WARN(kAudioTarget, "Malformed packet received: no payload found");
    return;
  }
  const std::int64_t now = host_.monotonic_us();
  // 0 means there is no packet to measure from. Packets at 1,000,000 and 1,020,000 record an
  // interval of 20,000; a silence notice at 1,040,000 records 20,000 as well but stores 0, so the
  // first packet after the pause records nothing and the silence does not count as network delay.
  const std::int64_t previous = last_packet_time_;
  // Not a number counts as negative: a silence notice.
  last_packet_time_ = m.strength >= 0.0f ? now : 0;
  if (previous > 0) host_.record_receive_interval(now - previous);
  // The packet is a C type: it holds the payload as a GBytes over the same storage.
  const zul::GBytesPtr bytes(zul::gbytes_from_bytes(payload));
  // The reference created here is released right after the call, so a host that keeps the packet
  // longer must take its own. Silence notices are handed over like other packets.
  ZulAudioPacket *packet = zul_audio_packet_new(bytes.get(), m.timestamp, m.index, m.strength);
  host_.play_audio_packet(packet);
  zul_audio_packet_unref(packet);
}

// Informational: the capabilities are logged and nothing is stored. A missing resolution shows as
// 0 x 0.
void ChannelCore::on_webcam_capabilities(const Zul__Webcam__ServerCapabilities &m) {
  std::string codecs;
  for (std::size_t i = 0; i < m.n_codecs; ++i) {
    if (i != 0) codecs += ", ";
    codecs += m.codecs[i]->name ? m.codecs[i]->name : "";
  }
  ZUL_LOG_INFO(kAudioTarget, "Received Webcam Capabilities: max-resolution= {} x {}, codecs={}",
               m.max_resolution ? m.max_resolution->width : 0, m.max_resolution ? m.max_resolution->height : 0, codecs);
}

void ChannelCore::on_webcam_status(const Zul__Webcam__StatusUpdate &m) {
  const std::int32_t raw = audio_wire_value(m.status);
  ZUL_LOG_DEBUG(kAudioTarget, "Received Webcam StatusUpdate: {}", raw);
  const auto mapped = protocol::feature_status_from_webcam_status(raw);
  if (!mapped) ZUL_LOG_WARN(kAudioTarget, "Invalid feature status: {}", raw);
  const Status status = mapped ? static_cast<Status>(*mapped) : Status::NotAvailable;
  if (status != webcam_status_) {
    ZUL_LOG_INFO(kAudioTarget, "Received Webcam status: {}", status_name(status));
    // Streaming may begin from Attached alone. Otherwise the stored status stays as it was and no
    // notification goes out.
    if (status == Status::Active && webcam_status_ != Status::Attached) {
      ZUL_LOG_WARN(kAudioTarget, "Webcam was requested to start streaming but it is not attached.");
    } else {
      webcam_status_ = status;
      host_.notify(Property::WebcamStatus);
    }
  }
  // A waiting attach is settled by the received status, even one equal to the stored status:
  // Attached and Active succeed, Busy and the rest fail with an error for the waiter.
  if (!pending_attach_) return;
  if (status == Status::Busy)
    complete_attach({false, DeviceError::AttachedToOtherConnection, "Remote camera already attached to another connection"});
  else if (status == Status::Attached || status == Status::Active)
    complete_attach({});
  else
    complete_attach({false, DeviceError::NotAvailable, fmt::format("Unable to attach camera (status {})", status_name(status))});
}

void ChannelCore::on_webcam_stream(const Zul__Webcam__StreamConfiguration &m) {
  // A size of 0 or above the cap cannot be configured on the camera
  // pipeline: ignored like an incomplete configuration.
  if (m.codec == nullptr || m.resolution == nullptr || m.resolution->width == 0 || m.resolution->height == 0 ||
      m.resolution->width > kMaxWebcamDimension || m.resolution->height > kMaxWebcamDimension) {
    ZUL_LOG_WARN(kAudioTarget, "Invalid configuration received");
    return;
  }
  const char *codec = m.codec->name ? m.codec->name : "";
  ZUL_LOG_INFO(kAudioTarget,
               "Received Webcam StreamConfiguration request from server: Resolution={}x{}, Fps={}, Codecs={}, "
               "Bitrate={}",
               m.resolution->width, m.resolution->height, m.fps, codec, m.bitrate);
  // Identifier and frame counter are set before the host is told to configure, so that a frame
  // sent from within that call already belongs to the new stream.
  webcam_stream_id_ = m.id;
  webcam_frames_ = 0;
  const WebcamRates rates =
      webcam_rates(m.fps, m.resolution->width, m.resolution->height, m.bitrate, webcam_target_bitrate_);
  host_.configure_webcam(m.resolution->width, m.resolution->height, rates.fps, codec, rates.bitrate);
}

// Codes 1 to 6 end a waiting attach with a matching error. Other codes are logged and leave it
// waiting for a later status. With no attach waiting, each code ends in log lines alone.
void ChannelCore::on_webcam_error(const Zul__Webcam__ErrorResponse &m) {
  const std::int32_t code = audio_wire_value(m.code);
  const char *details = m.details ? m.details : "";
  ZUL_LOG_WARN(kAudioTarget, "Received webcam error notification {}: {}", code, details);
  switch (code) {
    case 0: ZUL_LOG_INFO(kAudioTarget, "Unknown webcam error from server: {}", details); return;
    case 1:
    case 2:
    case 3:
    case 4: complete_attach({false, DeviceError::Generic, details}); return;
    case 5: complete_attach({false, DeviceError::AttachedToOtherConnection, details}); return;
    case 6: complete_attach({false, DeviceError::SharedDeviceInUse, details}); return;
    default: ZUL_LOG_WARN(kAudioTarget, "Unknown webcam error from server (code): {}", code); return;
  }
}

// The slot is emptied before the waiter runs: it may attach again.
void ChannelCore::complete_attach(AttachOutcome outcome) {
  if (!pending_attach_) return;
  // A moved-from `std::function` holds an unspecified value, so the explicit reset is what makes
  // `attach_pending` report false while the waiter runs.
  auto done = std::move(pending_attach_);
  pending_attach_ = nullptr;
  done(std::move(outcome));
}

// Repeating the current value returns early and keeps the outstanding request on record. Example
// of a quick change: while Attached, disabling sends a detach; enabling again before the answer
// clears the mark and sends nothing, since Attached already fits the wish. When the server then
// reports Available, the sync sends a new attach.
void ChannelCore::set_playback_enabled(bool enabled) {
  if (enabled == playback_enabled_) return;
  playback_enabled_ = enabled;
  // A change of mind is a request of its own, even with the last unanswered.
  playback_sent_ = Sent::None;
  ZUL_LOG_INFO(kAudioTarget, "Setting audio playback {}", enabled ? "enabled" : "disabled");
  sync_playback_status_with_remote();
}

// Works as for playback, except that recording starts out disabled: the microphone is not attached
// on Available until this is called with true, whereas the speakers are.
void ChannelCore::set_recording_enabled(bool enabled) {
  if (enabled == recording_enabled_) return;
  recording_enabled_ = enabled;
  recording_sent_ = Sent::None;
  ZUL_LOG_INFO(kAudioTarget, "Setting audio grabbing {}", enabled ? "enabled" : "disabled");
  sync_recording_status_with_remote();
}

// Before the first accepted configuration the wish is just stored, and `on_configuration` sends
// it. Afterwards switching off is sent as well as switching on. The A/V sync status is not
// recomputed here but at the next playback sync, such as the one `on_stream_configuration` ends
// with.
void ChannelCore::set_avsync(bool enabled) {
  ZUL_LOG_DEBUG(kAudioTarget, "Setting av-sync {}", enabled ? "Active" : "Inactive");
  avsync_wanted_ = enabled;
  if (playback_configured_) send_stream_configuration();
}

void ChannelCore::send_stream_configuration() {
  ZUL_LOG_DEBUG(kAudioTarget, "Sending stream configuration");
  host_.enqueue(protocol::make(protocol::SetStreamConfiguration{encoding_level_, audio_type_, frame_length_,
                                                                avsync_wanted_ && server_avsync_supported_}),
                {});
}

// Takes effect with the next stream configuration sent; nothing goes out from here.
void ChannelCore::set_frame_length(std::uint32_t ms) {
  ZUL_LOG_DEBUG(kAudioTarget, "Setting audio frame-length {} ms", ms);
  frame_length_ = ms;
}

void ChannelCore::set_playback_channels(std::uint32_t count) {
  if (count > 8) {
    ZUL_LOG_WARN(kAudioTarget, "Audio playback channels {} above 8, using 8", count);
    count = 8;
  }
  ZUL_LOG_DEBUG(kAudioTarget, "Setting audio playback preferred channels to {}", count);
  playback_channels_ = count;
}

// Read when the server next configures a webcam stream; a stream already configured is not
// configured again. 0 means no target.
void ChannelCore::set_webcam_target_bitrate(std::uint32_t kbps) {
  ZUL_LOG_DEBUG(kAudioTarget, "Setting webcam-target-bitrate to {} kbps", kbps);
  webcam_target_bitrate_ = kbps;
}

// The index goes out as 0 whatever the packet holds. The payload getter returns a new reference,
// which is handed straight on and therefore not released here.
void ChannelCore::send_audio_packet(const ZulAudioPacket *packet) {
  host_.enqueue(protocol::make(protocol::AudioPacket{zul_audio_packet_get_timestamp(packet), 0,
                                                     zul_audio_packet_get_strength(packet)}),
                zul::bytes_adopting_gbytes(zul_audio_packet_get_bytes(packet)));
}

// Counted up before use, so the first frame after a stream configuration is number 1. The number
// sent is this counter, not the packet's own frame index.
void ChannelCore::send_webcam_packet(const ZulWebcamPacket *packet) {
  ++webcam_frames_;
  host_.enqueue(
      protocol::make(protocol::WebcamFrame{webcam_frames_, webcam_stream_id_, zul_webcam_packet_get_timestamp(packet)}),
      zul::bytes_adopting_gbytes(zul_webcam_packet_get_bytes(packet)));
  if (webcam_frames_ == 1) ZUL_LOG_INFO(kAudioTarget, "Sending first webcam frame of stream {}", webcam_stream_id_);
}

// Valid while an attach is waiting or the webcam is Attached or Active; in other states nothing is
// sent. A waiting completion is discarded without being called, so its owner must not count on an
// answer. The stored status stays until the server reports a new one.
void ChannelCore::webcam_detach() {
  if (pending_attach_) {
    // The waiting attach ends without a result.
    ZUL_LOG_INFO(kAudioTarget, "Aborting pending attach request");
    pending_attach_ = nullptr;
  } else if (webcam_status_ != Status::Attached && webcam_status_ != Status::Active) {
    ZUL_LOG_INFO(kAudioTarget, "Cannot detach camera: not attached.");
    return;
  }
  ZUL_LOG_INFO(kAudioTarget, "Sending detach request");
  host_.enqueue(protocol::make(protocol::WebcamDetach{}), {});
}

// Compares the server's status with the wish and sends at most one request per call. `sent` refers
// to the calling service's own mark, so speakers and microphone do not affect each other. Enabled
// speakers at Available send an attach; a second sync at Available sends nothing; Attached clears
// the mark; disabling then sends a detach, which the next Available clears.
void ChannelCore::sync_with_remote(Status status, bool enabled, Sent &sent, std::int32_t service,
                                   const char *service_name, const char *unexpected) {
  switch (status) {
    case Status::Available:
      // Detached: a detach sent has its answer.
      if (sent == Sent::Detach) sent = Sent::None;
      if (enabled && sent != Sent::Attach) {
        ZUL_LOG_INFO(kAudioTarget, "Sending attach request for {}", service_name);
        host_.enqueue(protocol::make_attach_service(service), {});
        sent = Sent::Attach;
      }
      break;
    case Status::Attached:
    case Status::Active:
      if (sent == Sent::Attach) sent = Sent::None;
      if (!enabled && sent != Sent::Detach) {
        ZUL_LOG_INFO(kAudioTarget, "Sending detach request for {}", service_name);
        host_.enqueue(protocol::make_detach_service(service), {});
        sent = Sent::Detach;
      }
      break;
    // The request on record is kept: neither of these statuses settles it.
    case Status::Attaching:
    case Status::Detaching: ZUL_LOG_WARN(kAudioTarget, "{}{}", unexpected, status_name(status)); break;
    // Nothing can be requested now, and the mark must go: if it still said Attach when the service
    // became Available again, no new attach would be sent.
    case Status::NotAvailable:
    case Status::Busy: sent = Sent::None; break;
  }
}

// A/V sync depends on the playback status, so it is recomputed after each playback sync; the
// recording counterpart has no such step.
void ChannelCore::sync_playback_status_with_remote() {
  sync_with_remote(playback_status_, playback_enabled_, playback_sent_, ZUL__AUDIO__AUDIO_SERVICE__SpeakersStream,
                   "SpeakersStream", "Unexpected player status. Status code: ");
  update_av_sync_status();
}

void ChannelCore::sync_recording_status_with_remote() {
  sync_with_remote(recording_status_, recording_enabled_, recording_sent_,
                   ZUL__AUDIO__AUDIO_SERVICE__MicrophoneInjection, "MicrophoneInjection",
                   "Unexpected recording status. Status code: ");
}

// With server support and playback at Available, Attached or Active, the result is Active if the
// client wants A/V sync and Available if not; in all other cases it is NotAvailable. An unchanged
// result returns before the notification, so calling this repeatedly does not disturb listeners.
void ChannelCore::update_av_sync_status() {
  Status state = Status::NotAvailable;
  if (server_avsync_supported_ && (playback_status_ == Status::Available || playback_status_ == Status::Attached ||
                                   playback_status_ == Status::Active))
    state = avsync_wanted_ ? Status::Active : Status::Available;
  if (state == avsync_status_) return;
  avsync_status_ = state;
  ZUL_LOG_INFO(kAudioTarget, "A/V Sync is {}", status_name(state));
  host_.notify(Property::AvsyncStatus);
}

}  // namespace zul::features::audio::dispatch
