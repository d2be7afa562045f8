// The audio channel's behaviour without its GObject shell: the state of the
// three services it drives (speakers, microphone, webcam), what each server
// message does to it, and the operations the feature components call. The
// channel object implements `ChannelHost` (its queue, signals and property
// notifications); the tests and the fuzz target stand in for it. Runs on the
// channel's main context, one message at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <glib.h>

#include <wuk/runtime/bytes.h>
#include <zul/zul-audio-packet.h>

#include "protocol/protocol.h"

namespace zul::features::audio::dispatch {

// Valued as the channel layer's ZulFeatureStatus.
enum class Status : int {
  NotAvailable = 0,
  Busy = 1,
  Available = 2,
  Attaching = 3,
  Attached = 4,
  Detaching = 5,
  Active = 6,
};
const char *status_name(Status status) noexcept;

// The codes of the "zul-shared-device-error" domain.
enum class DeviceError : int {
  Generic = 0,
  NotAvailable = 1,
  AttachedToOtherConnection = 2,
  DeviceNotFound = 3,
  SharedDeviceInUse = 4,
  Timeout = 5,
};

// How a pending webcam attach ends: success, or an error with its text.
struct AttachOutcome {
  bool ok = true;
  DeviceError code = DeviceError::Generic;
  std::string message;
};

enum class Property { PlaybackStatus, RecordingStatus, WebcamStatus, AvsyncStatus };

// ZulReliabilityFlags.
inline constexpr unsigned kReceivedIncomplete = 2;
inline constexpr unsigned kReceivedLost = 4;

class ChannelHost {
 public:
  virtual ~ChannelHost() = default;
  // Queues one client message, reliable, with its payload (empty for none).
  virtual void enqueue(protocol::ClientMessage message, wuk::Bytes payload) = 0;
  // Ends the channel with the protocol-error reason; `text` is the log line.
  virtual void protocol_error(const std::string &text) = 0;
  virtual std::string remote_description() const = 0;
  virtual void notify(Property property) = 0;
  // The channel's signals.
  virtual void configure_audio(unsigned sample_rate, unsigned playback_channels, unsigned recording_channels,
                               unsigned inject_frame_length) = 0;
  virtual void reconfigure_audio_playback(unsigned playback_channels, bool av_sync) = 0;
  virtual void play_audio_packet(ZulAudioPacket *packet) = 0;
  virtual void configure_webcam(unsigned width, unsigned height, unsigned fps, const std::string &codec,
                                unsigned bitrate) = 0;
  // "audio_receive_interval_time", microseconds.
  virtual void record_receive_interval(std::int64_t microseconds) = 0;
  virtual std::int64_t monotonic_us() = 0;
};

// Frame rate and bitrate a webcam stream is configured with: fps 0 gives 15,
// at most 120; the bitrate is the smaller of the server's and the client's
// target, either one alone, or else derived from the pixel rate
// (isqrt(fps x width x height) x 60 / 200, within 10 ... 10000 kbit/s).
struct WebcamRates {
  unsigned fps = 0;
  unsigned bitrate = 0;
};
WebcamRates webcam_rates(std::uint32_t fps, std::uint32_t width, std::uint32_t height, std::uint32_t server_bitrate,
                         std::uint32_t target_bitrate);

// A webcam resolution the client accepts: both sides 1 ... 4096.
inline constexpr std::uint32_t kMaxWebcamDimension = 4096;

class ChannelCore {
 public:
  explicit ChannelCore(ChannelHost &host) : host_(host) {}

  // One decoded server message with its delivery flags and payload (empty
  // when the message carried none; an audio packet shares its storage).
  void handle_message(unsigned flags, const protocol::ServerMessage &message, const wuk::Bytes &payload);

  void set_playback_enabled(bool enabled);
  void set_recording_enabled(bool enabled);
  void set_avsync(bool enabled);
  void set_frame_length(std::uint32_t ms);
  // Above 8: clamped to 8 with a warning.
  void set_playback_channels(std::uint32_t count);
  void set_datagrams_enabled(bool enabled) { datagrams_enabled_ = enabled; }
  void set_webcam_target_bitrate(std::uint32_t kbps);
  void send_audio_packet(const ZulAudioPacket *packet);
  void send_webcam_packet(const ZulWebcamPacket *packet);
  void webcam_detach();
  // Stores the completion of the attach just sent (replacing none: the
  // webcam component refuses a second attach while one waits).
  void set_pending_attach(std::function<void(AttachOutcome)> done) { pending_attach_ = std::move(done); }
  bool attach_pending() const noexcept { return static_cast<bool>(pending_attach_); }

  void sync_playback_status_with_remote();
  void sync_recording_status_with_remote();
  void update_av_sync_status();

  Status playback_status() const noexcept { return playback_status_; }
  Status recording_status() const noexcept { return recording_status_; }
  Status webcam_status() const noexcept { return webcam_status_; }
  Status avsync_status() const noexcept { return avsync_status_; }
  bool playback_configured() const noexcept { return playback_configured_; }
  std::uint32_t playback_channels() const noexcept { return playback_channels_; }

 private:
  void on_handshake_start(const Zul__Audio__HandshakeStart &m);
  void on_configuration(const Zul__Audio__Configuration &m);
  void on_status_update(const Zul__Audio__StatusUpdate &m);
  void on_stream_configuration(const Zul__Audio__StreamConfiguration &m);
  void on_audio_packet(const Zul__Audio__AudioPacket &m, const wuk::Bytes &payload);
  void on_webcam_capabilities(const Zul__Webcam__ServerCapabilities &m);
  void on_webcam_status(const Zul__Webcam__StatusUpdate &m);
  void on_webcam_stream(const Zul__Webcam__StreamConfiguration &m);
  void on_webcam_error(const Zul__Webcam__ErrorResponse &m);
  void complete_attach(AttachOutcome outcome);
  void send_stream_configuration();
  // The request a service was last sent and has not been answered yet: a
  // sync while the server's status still shows what it was sent for (the
  // speakers' Active after their Attached, a stream configuration) sends
  // nothing again.
  enum class Sent { None, Attach, Detach };
  void sync_with_remote(Status status, bool enabled, Sent &sent, std::int32_t service, const char *service_name,
                        const char *unexpected);

  ChannelHost &host_;
  std::function<void(AttachOutcome)> pending_attach_;
  Status playback_status_ = Status::NotAvailable;
  Status recording_status_ = Status::NotAvailable;
  Status webcam_status_ = Status::NotAvailable;
  Status avsync_status_ = Status::NotAvailable;
  Sent playback_sent_ = Sent::None;
  Sent recording_sent_ = Sent::None;
  std::uint64_t webcam_frames_ = 0;
  std::int64_t last_packet_time_ = 0;
  std::uint32_t playback_channels_ = 0;
  std::uint32_t encoding_level_ = 0;
  std::int32_t audio_type_ = 0;
  std::uint32_t frame_length_ = 0;
  std::uint32_t webcam_stream_id_ = 0;
  std::uint32_t webcam_target_bitrate_ = 0;
  bool playback_configured_ = false;
  bool playback_enabled_ = true;
  bool recording_enabled_ = false;
  bool datagrams_enabled_ = false;
  bool server_avsync_supported_ = false;
  bool avsync_wanted_ = false;
};

}  // namespace zul::features::audio::dispatch
