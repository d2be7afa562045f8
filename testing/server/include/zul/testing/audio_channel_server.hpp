// The server's half of the "audio" channel over a confirmed stream (install
// it from `SessionServer`'s `on_channel_open`), for tests and the demo
// server: scripted server messages (the audio messages and the webcam
// sub-protocol, each with an optional payload), every client message
// recorded with its payload, and a tone source: 20 ms Opus packets of a
// 440 Hz tone (`audiotestsrc ! opusenc frame-size=20 ! appsink`), one every
// 20 ms, indexed from 1.
//
// Runs on the thread-default main context of the thread that creates it;
// the tone's encoder runs on GStreamer's threads and hands each packet to
// that context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <wuk/wuk-stream.h>

namespace zul::testing {

// One client message as the server read it.
struct AudioClientRecord {
  std::uint32_t field = 0;  // the envelope member (10 Capabilities, 20 AttachService, ...); 0: none
  std::string body;         // the protobuf body as received
  std::string payload;      // the binary payload (audio or camera frame)
  std::string error;        // the decode error, if any
  // AttachService / DetachService.
  std::int32_t service = 0;
  // Capabilities.
  std::vector<std::int32_t> preferred_types;
  std::vector<std::string> codecs;
  bool prefer_reliable_delivery = false;
  // SetStreamConfiguration.
  std::int32_t type = 0;
  std::uint32_t frame_length = 0;
  bool av_sync = false;
  // AudioPacket.
  std::int64_t timestamp = 0;
  std::int64_t index = 0;
  float strength = 0.0f;
  // Webcam Attach: name, (width, height) pairs, codec names, videoscale.
  std::string name;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> resolutions;
  bool videoscale = false;
  // Webcam Detach.
  std::int32_t reason = 0;
  // Webcam Frame (timestamp above).
  std::uint64_t frame_index = 0;
  std::uint32_t stream_id = 0;
};

// Server message bodies (package zul.audio's ServerMessage).
namespace audio {

// Services: 0 speakers, 1 microphone, 2 spectrum. Statuses: 0 Active,
// 1 Available, 2 NotAvailable, 3 Busy, 4 Attached.
std::string handshake_start(std::uint64_t negotiation_id);
struct Configuration {
  std::uint32_t inject_frame_length = 20;
  std::uint32_t stream_frame_length = 20;
  std::int32_t type = 1;  // Stereo
  std::vector<std::int32_t> channel_mapping;
  bool codec = true;
  std::string codec_name = "opus";
  std::string audio_profile;
  std::vector<std::uint32_t> bitrates;
  std::uint32_t level = 0;
  std::vector<std::int32_t> available_types;
  bool av_sync_supported = false;
};
std::string configuration(const Configuration &c);
std::string status_update(const std::vector<std::pair<std::int32_t, std::int32_t>> &service_statuses);
std::string stream_configuration(std::uint32_t encoding_level, std::int32_t type, std::uint32_t frame_length,
                                 bool av_sync);
std::string audio_spectrum(const std::vector<std::int32_t> &spectrum);
std::string audio_packet(std::int64_t timestamp, std::int64_t index, float strength = 0.0f);
// Webcam statuses: 0 NotAvailable, 1 Busy, 2 Available, 3 Attached, 4 Streaming.
std::string webcam_server_capabilities(const std::vector<std::string> &codecs, std::uint32_t max_width,
                                       std::uint32_t max_height);
std::string webcam_status_update(std::int32_t status);
std::string webcam_stream_configuration(std::uint32_t id, std::uint32_t width, std::uint32_t height,
                                        const std::string &codec, std::uint32_t bitrate, std::uint32_t fps);
std::string webcam_ack(std::uint64_t frame_index, std::uint32_t stream_id);
std::string webcam_error_response(std::int32_t code, const std::string &details);

}  // namespace audio

class AudioChannelServer {
 public:
  struct Options {
    // Sends HandshakeStart at start and answers Capabilities with
    // `configuration`, then the statuses below.
    bool negotiate = false;
    audio::Configuration configuration;
    std::vector<std::pair<std::int32_t, std::int32_t>> statuses{{0, 1}, {1, 1}};
    // Plays the tone while the speakers are attached (AttachService
    // speakers starts it, DetachService speakers stops it), answering
    // each with the speakers' status (Attached, then Active once the tone
    // plays; Available).
    bool tone_while_attached = false;
    // With tone_while_attached: the speakers' AttachService is answered
    // this long after it came (a desktop whose sound takes that long to
    // open), and a request for them that comes meanwhile after that answer.
    unsigned speakers_answer_ms = 0;
    // Takes the microphone as a desktop server does: AttachService
    // microphone is answered with its status Attached, then Active (the
    // client sends its recorded sound only then), DetachService with
    // Available.
    bool take_microphone = false;
    // Takes the client's camera as a desktop server does: once the
    // capabilities are answered it offers its codecs and says the webcam is
    // Available; a WebcamAttach is answered with Attached, a stream
    // configuration of `webcam_codec` at the first resolution the client
    // offered (`webcam_fps` frames a second, `webcam_bitrate` kbit/s) and
    // Streaming; every WebcamFrame with an Ack; a WebcamDetach with
    // Available again.
    bool take_webcam = false;
    std::string webcam_codec = "vp8";
    std::uint32_t webcam_fps = 15;
    std::uint32_t webcam_bitrate = 500;
    std::function<void(const AudioClientRecord &)> on_message;
  };

  AudioChannelServer(WukStream *stream, Options options);
  ~AudioChannelServer();
  AudioChannelServer(const AudioChannelServer &) = delete;
  AudioChannelServer &operator=(const AudioChannelServer &) = delete;

  void send(const std::string &body, const std::string &payload = {});
  void close();

  // The tone: a GStreamer pipeline started and stopped here; whether it
  // started (false without the elements, the reason in `tone_error`).
  bool start_tone();
  void stop_tone();
  bool tone_playing() const;
  std::int64_t tone_packets_sent() const;
  const std::string &tone_error() const;

  const std::vector<AudioClientRecord> &messages() const;
  std::vector<AudioClientRecord> messages_of(std::uint32_t field) const;
  void clear_messages();
  bool ended() const;
  Options &options();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zul::testing
