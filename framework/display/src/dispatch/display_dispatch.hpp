// What the display channel does with the server's messages, and the senders
// of its client messages: the negotiation (handshake, codecs, ready), layouts
// and layout limits, streams, tiles and swaps into the frame assembly,
// acknowledgements and flow control, pings, service states, screenshots,
// seamless-window records and server statistics.
//
// The channel object is seen only through DispatchHost (properties, signals,
// the outgoing queue, the negotiated version, the transport's capabilities)
// and the frame assembly through FrameAssembly, so this code builds with the
// protocol, the display model and the frame pipeline alone: its fuzz target
// links no transport and no channel base.
#pragma once

#include <glib.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <wuk/runtime/bytes.h>

#include <zul/display/codec_info.hpp>
#include <zul/display/display_layout.hpp>
#include <zul/display/pipeline/decompressed_frame.hpp>
#include <zul/display/pipeline/media.hpp>
#include <zul/display/pipeline/received_frames.hpp>
#include <zul/display/rect.hpp>

#include "dispatch/frame_responsiveness.hpp"
#include "protocol/protocol.h"

namespace zul::display::dispatch {

inline constexpr const char *kDisplayTarget = "ZUL:display";

// Caps far above real use (a session has a handful of streams and a few
// frames in flight): beyond them the server's update is discarded.
inline constexpr std::size_t kMaxStreams = 64;
inline constexpr std::size_t kMaxOpenFrames = 256;

// The values of the GLib enumeration ZulFeatureStatus.
enum class FeatureStatus : std::uint32_t {
  NotAvailable = 0,
  Busy = 1,
  Available = 2,
  Attaching = 3,
  Attached = 4,
  Detaching = 5,
  Active = 6,
};
const char *feature_status_nick(FeatureStatus status);
// The name in "Screenshot download is {}": the transitional states and any
// other value read "unknown".
const char *screenshot_status_name(FeatureStatus status);

// The server's layout limits (0: no limit named).
struct DisplayCaps {
  std::uint32_t max_heads = 0;
  std::uint32_t max_head_width = 0;
  std::uint32_t max_head_height = 0;
  friend bool operator==(const DisplayCaps &, const DisplayCaps &) = default;
};

enum class DisplayQualityMode : std::uint32_t { Smooth = 0, Sharp = 1 };
struct DisplayQuality {
  DisplayQualityMode mode = DisplayQualityMode::Smooth;
  std::uint32_t minimum = 30;
  std::uint32_t maximum = 90;
  friend bool operator==(const DisplayQuality &, const DisplayQuality &) = default;
};

// One remote window as the seamless windows take it.
struct WindowRecord {
  std::uint64_t id = 0;
  std::string title;
  std::string process_name;
  std::uint32_t process_id = 0;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  std::uint32_t state = 0;
  std::uint32_t attributes = 0;
  std::uint32_t z_order = 0;
};

struct SeamlessWindowData {
  WindowRecord window;
  std::uint32_t update_mask = 0;
  std::optional<std::vector<std::uint8_t>> icon_large;
};

// The channel's observable properties, in their registration order.
enum class Property : std::uint8_t {
  SupportsReconfigure = 1,
  SupportsResize,
  HighColorAccuracy,
  DisplayCaps,
  ScreenshotDownloadStatus,
  ProtectCaptures,
  Ready,
};

// Delivery flags of a received message (the values of ZulReliabilityFlags).
inline constexpr std::uint32_t kFlagUnreliable = 1;
inline constexpr std::uint32_t kFlagReceivedIncomplete = 2;
inline constexpr std::uint32_t kFlagReceivedLost = 4;

class DispatchHost {
 public:
  virtual ~DispatchHost() = default;
  // The version the server accepted; false for every gate when none is known.
  virtual bool has_protocol_version() = 0;
  virtual bool protocol_is_at_least(std::uint32_t major, std::uint32_t minor) = 0;
  virtual std::string remote_description() = 0;
  // Whether the transport stream delivers unreliable (datagram) messages.
  virtual bool unreliable_supported() = 0;
  virtual std::int64_t now_us() = 0;
  // Queues one message, reliably and without payload; a refusal is the
  // host's to report.
  virtual void enqueue(const protocol::ClientMessage &message) = 0;
  // Closes the channel with protocol-error.
  virtual void protocol_error(const std::string &text) = 0;
  virtual void notify(Property property) = 0;

  // Signals.
  virtual void display_configuration_received(bool high_color_accuracy) = 0;
  // Nothing: the server reports a failure (an empty screenshot is empty
  // bytes). The bytes share the received payload.
  virtual void screenshot_received(std::optional<wuk::Bytes> bytes) = 0;
  virtual void seamless_data_received(const SeamlessWindowData &data) = 0;
  virtual void seamless_command_received(std::uint32_t command, std::uint64_t window_id) = 0;
  virtual void seamless_tracking_available() = 0;

  // Metrics and statistics: the channel's metric labels (label, value)
  // pairs, the connection's Stats, the 30 s summary of what was recorded.
  virtual std::vector<std::pair<std::string, std::string>> metric_labels() = 0;
  virtual void set_stats_frame_responsiveness(double ms) = 0;
  virtual void maybe_log_responsiveness_summary(std::int64_t now_us) = 0;
  // The connection's last input signals: (last input time µs, client input
  // delay µs), zeros without any.
  virtual std::pair<std::int64_t, std::uint32_t> input_signals() = 0;
};

// The frame assembly as the dispatch uses it; ReceivedFrames behind it in the
// channel, a light stand-in in the fuzz target.
class FrameAssembly {
 public:
  virtual ~FrameAssembly() = default;
  virtual const std::optional<DisplayLayout> &layout() const = 0;
  virtual void set_layout(DisplayLayout layout, bool unreliable_supported) = 0;
  virtual void clear() = 0;
  virtual std::size_t stream_count() const = 0;
  virtual bool has_stream(std::uint32_t stream_id) const = 0;
  virtual void add_stream(std::uint32_t stream_id, pipeline::DisplayLayer layer, pipeline::Codec codec,
                          pipeline::MediaOptions options, pipeline::Capabilities capabilities,
                          bool format_selection) = 0;
  virtual void remove_stream(std::uint32_t stream_id) = 0;
  virtual pipeline::UnreliableFrameState *unreliable_state(std::uint32_t stream_id) = 0;
  virtual pipeline::DisplayLayer stream_layer(std::uint32_t stream_id) const = 0;
  virtual bool handle_mirror_mode(std::uint32_t stream_id, pipeline::DisplayLayer layer, std::uint64_t frame_index,
                                  std::uint64_t grab_timestamp) = 0;
  // True when a decode was scheduled, false when nothing is to be decoded,
  // the error's text when the tile cannot be taken.
  virtual wuk::Result<bool, std::string> push_tile(pipeline::TileUpdate tile) = 0;
  // None without a current frame, else whether it carried quality updates only.
  virtual std::optional<bool> swap(std::uint64_t send_timestamp, std::uint64_t grab_timestamp, bool server_swap) = 0;
  // Frames created and not yet handed out or dropped.
  virtual std::size_t open_frames() const = 0;
};

// The assembly over the real ReceivedFrames (decodes on the streams'
// threads, completion on the thread-default main context).
std::unique_ptr<FrameAssembly> received_frames_assembly(pipeline::ReceivedFrames &frames);

// The display channel's state and behaviour, on the SDK thread's main
// context. Host and assembly outlive it.
class DisplayChannelCore {
 public:
  DisplayChannelCore(DispatchHost &host, FrameAssembly &frames);
  DisplayChannelCore(const DisplayChannelCore &) = delete;
  DisplayChannelCore &operator=(const DisplayChannelCore &) = delete;

  // One received message; `payload` is empty when the message had none (a
  // tile keeps its own share of the bytes).
  void dispatch_message(std::uint32_t flags, const protocol::ServerMessage &message, const wuk::Bytes &payload);

  // Connection state changes of the channel object.
  void connected();
  void disconnected();

  // Acknowledgements and flow control.
  void enqueue(const protocol::ClientMessage &message) { host_.enqueue(message); }
  void send_ack(std::uint64_t frame_index, std::uint32_t processing_time_ms);
  void send_discarded_frame_ack(std::uint64_t frame_index);
  void send_tile_ack(std::uint64_t codec_frame_id, std::uint32_t stream_id, bool negative);
  void handle_tile_event(const pipeline::TileDecodeResult &event);
  void force_swap(std::uint64_t frame_index, std::int64_t send_timestamp, std::int64_t grab_timestamp);
  void reset();
  void pause();
  void resume();
  void trigger_software_fallback();

  // Codec negotiation and quality settings.
  void send_codecs(bool high_color_accuracy);
  void set_enabled_codecs(std::vector<std::string> codecs) { enabled_codecs_ = std::move(codecs); }
  void set_lossless_colorspace(std::string text) { lossless_colorspace_ = std::move(text); }
  void set_renderer_caps(std::uint32_t caps) { renderer_caps_ = caps; }
  void set_enable_hardware_decoder(bool enable) { enable_hardware_decoder_ = enable; }
  void set_datagrams_enabled(bool enable) { datagrams_enabled_ = enable; }
  void set_supports_reconfigure(bool supports);
  void set_quality(DisplayQuality quality);
  void set_enable_qu(bool enable);
  void set_high_color_accuracy(bool value);

  // Layout and configuration requests, display settings.
  void request_layout(DisplayLayout layout);
  void request_display_layout();
  void request_configuration(bool high_color_accuracy);
  void send_display_settings();

  // Seamless windows.
  void send_seamless_command(std::int32_t command, std::uint64_t window_id);
  void send_seamless_command_with_rect(std::int32_t command, std::uint64_t window_id, std::int32_t x, std::int32_t y,
                                       std::uint32_t width, std::uint32_t height);
  void start_window_tracking();
  void stop_window_tracking();

  // Screenshots: none when the request went out, else the reason it did
  // not ("Channel not established", "Screenshot service is not active").
  std::optional<std::string> request_screenshot();
  void set_screenshot_download_status(FeatureStatus status);

  // Frame responsiveness.
  void set_frame_responsiveness_state(std::shared_ptr<FrameResponsivenessState> state);
  void record_frame_responsiveness(std::int64_t send_timestamp, std::int64_t grab_timestamp,
                                   std::optional<std::uint32_t> ack_wait_us, bool qu_only);
  void update_responsiveness_when_no_frames();
  const std::shared_ptr<FrameResponsivenessState> &frame_responsiveness_state() const { return responsiveness_; }

  // Property values.
  bool supports_reconfigure() const { return supports_reconfigure_; }
  bool supports_resize() const { return supports_resize_; }
  bool high_color_accuracy() const { return high_color_accuracy_; }
  const std::optional<DisplayCaps> &display_caps() const { return display_caps_; }
  void set_display_caps(std::optional<DisplayCaps> caps);
  FeatureStatus screenshot_download_status() const { return screenshot_download_status_; }
  bool protect_captures() const { return protect_captures_; }
  bool ready() const { return ready_; }

  // State read by tests and by the component.
  std::uint64_t negotiation_id() const { return negotiation_id_; }
  bool software_fallback() const { return software_fallback_; }
  bool configuration_requested() const { return configuration_requested_; }
  bool layout_rerequest_pending() const { return layout_rerequest_pending_; }
  const std::optional<DisplayLayout> &pending_layout_request() const { return pending_layout_request_; }
  const std::map<std::uint32_t, CodecInfo> &server_codec_infos() const { return server_codec_infos_; }
  const std::optional<DisplayQuality> &quality() const { return quality_; }
  std::uint32_t enable_qu() const { return enable_qu_; }
  FrameAssembly &frames() { return frames_; }

 private:
  void handle_handshake_start(const Zul__Display__HandshakeStart &m);
  void handle_server_codecs(const Zul__Display__ServerCodecs &m);
  void handle_display_layout(const Zul__Display__DisplayLayout &m);
  void handle_layout_capabilities(const Zul__Display__DisplayLayoutCapabilities &m);
  void handle_screenshot_result(const Zul__Display__ScreenshotResult &m, const wuk::Bytes &payload);
  void handle_stream_start(const Zul__Display__StreamStart &m);
  void handle_tile_update(std::uint32_t flags, const Zul__Display__TileUpdate &m, const wuk::Bytes &payload);
  void handle_swap(const Zul__Display__Swap &m);
  void handle_status_update(const Zul__Display__StatusUpdate &m);
  void handle_seamless_data(const Zul__Display__SeamlessData &m, const wuk::Bytes &payload);
  void handle_stats(const Zul__Display__Stats &m);
  void send_layout_request(const DisplayLayout &layout);
  void set_protect_captures(bool value);
  void set_bool(bool &field, bool value, Property property);
  // A warning at most once a second for updates refused by a cap.
  void warn_capped(const char *what, std::uint64_t frame_index);
  void record_histogram(const char *name, double value);

  DispatchHost &host_;
  FrameAssembly &frames_;

  std::vector<std::string> enabled_codecs_;
  std::optional<std::string> lossless_colorspace_;
  std::optional<DisplayLayout> pending_layout_request_;
  std::optional<std::uint32_t> renderer_caps_;
  std::optional<DisplayCaps> display_caps_;
  FeatureStatus screenshot_download_status_ = FeatureStatus::NotAvailable;
  std::optional<DisplayQuality> quality_;
  std::uint64_t negotiation_id_ = 0;
  std::map<std::uint32_t, CodecInfo> server_codec_infos_;
  bool supports_reconfigure_ = false;
  bool supports_resize_ = false;
  bool high_color_accuracy_ = false;
  bool protect_captures_ = false;
  bool ready_ = false;
  bool block_os_screenshot_ = false;
  bool screenshot_protection_v2_ = false;
  std::uint32_t enable_qu_ = 0;
  bool enable_hardware_decoder_ = false;
  bool software_fallback_ = false;
  bool layout_rerequest_pending_ = false;
  bool datagrams_enabled_ = false;
  bool configuration_requested_ = false;
  bool requested_high_color_ = false;
  std::int64_t last_capped_warning_us_ = 0;
  std::uint64_t capped_since_warning_ = 0;

  std::shared_ptr<FrameResponsivenessState> responsiveness_;
};

}  // namespace zul::display::dispatch
