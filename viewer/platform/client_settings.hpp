// The settable connection properties of a client object that the viewer
// pushes before it connects, and the custom-channel send. Each setter only
// stores its value; the values take effect when the client connects.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "wuk/runtime/bytes.h"

namespace zul::viewer {

// A channel the viewer hands over as one value: its optional namespace, its name and the callback
// that takes a message's bytes.
struct CustomChannel {
  std::optional<std::string> name_space;  // unset: no namespace
  std::string name;
  // Calling an empty std::function throws std::bad_function_call, so code that accepts a channel
  // without a handler has to test this first.
  std::function<void(const wuk::Bytes &)> message_handler;
};

// A pure interface: an implementation must override each setter and the send before it can be
// instantiated, so a setter added here has to be added to the implementations as well.
class ClientSettings {
 public:
  // Lets an implementation be deleted through a pointer to this base.
  virtual ~ClientSettings() = default;
  virtual void set_audio_buffer_time(std::uint32_t value) = 0;
  virtual void set_audio_buffer_time_avsync(std::uint32_t value) = 0;
  virtual void set_audio_frame_length(std::uint32_t value) = 0;
  virtual void set_audio_playback_channels(std::uint32_t value) = 0;
  virtual void set_connection_block_retry_attempts(std::uint32_t value) = 0;
  virtual void set_connection_failure_retry_attempts(std::uint32_t value) = 0;
  virtual void set_network_warning_timeout_ms(std::uint32_t value) = 0;
  // Passed by value, so a caller may move its list in. Whatever the handlers capture must live as
  // long as the implementation can still call them.
  virtual void set_custom_channels(std::vector<CustomChannel> channels) = 0;
  virtual void set_debug_layer_fadeout(std::uint32_t value) = 0;
  virtual void set_enable_datagrams_audio(bool value) = 0;
  virtual void set_enable_datagrams_display(bool value) = 0;
  virtual void set_enabled_codecs(const std::string &value) = 0;
  virtual void set_enable_hardware_decoder(bool value) = 0;
  virtual void set_enable_high_color_accuracy(bool value) = 0;
  virtual void set_enable_high_pixel_density(bool value) = 0;
  virtual void set_enable_pixel_format_selection(bool value) = 0;
  virtual void set_enable_printer_redirection(bool value) = 0;
  virtual void set_enable_qu(bool value) = 0;
  virtual void set_enable_quic_probe(bool value) = 0;
  virtual void set_enable_timezone_redirection(bool value) = 0;
  virtual void set_extensions_load_policy(std::uint32_t policy) = 0;
  virtual void set_clipboard_sync_mode(std::uint32_t mode) = 0;
  virtual void set_lossless_colorspace(std::uint32_t colorspace) = 0;
  virtual void set_seamless_windows(bool value) = 0;
  virtual void set_smooth_playback(bool value) = 0;
  // Signed, unlike the other numeric setters, so a negative value reaches the implementation as
  // such.
  virtual void set_smooth_playback_buffer_ms(std::int32_t value) = 0;
  // The maximum and minimum arrive in separate calls, here and for the smooth pair below. An
  // implementation sees one bound at a time, and nothing in the interface enforces min <= max.
  virtual void set_sharp_quality_max(std::uint32_t value) = 0;
  virtual void set_sharp_quality_min(std::uint32_t value) = 0;
  virtual void set_smooth_quality_max(std::uint32_t value) = 0;
  virtual void set_smooth_quality_min(std::uint32_t value) = 0;
  virtual void set_webcam_target_bitrate(std::uint32_t value) = 0;
  // False when the client has no connection.
  virtual bool send_custom_channel_message(const std::string &name_space, const std::string &name,
                                           const wuk::Bytes &message) = 0;
};

}  // namespace zul::viewer
