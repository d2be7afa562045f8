// The viewer's command line as values: one field per option. The parser and
// the usage text are the program's (app/command_line.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/options.hpp"

namespace zul::viewer {

struct CommandLineOptions {
  std::vector<std::string> urls;
  bool version = false;
  std::optional<LogLevel> log_level;
  FullscreenMode fullscreen_mode = FullscreenMode::None;
  std::optional<bool> seamless_windows;
  std::optional<Transport> transport;
  std::optional<std::int64_t> web_port;
  std::optional<std::int64_t> quic_port;
  std::optional<CertificatePolicy> certificate_policy;
  std::optional<std::int64_t> audio_playback_channels;
  std::optional<std::int64_t> webcam_target_bitrate;
  std::optional<std::string> extension_data;
  std::optional<ExtensionsLoadPolicy> extensions_load_policy;
  std::optional<std::string> metrics_reporters;
  std::optional<bool> smooth_playback;
  std::optional<std::int64_t> smooth_playback_buffer;
  std::optional<std::string> alias;
  bool enable_icon_alias = false;
  std::optional<std::string> auth_token;
  std::optional<bool> enable_high_pixel_density;
  std::optional<bool> enable_high_color_accuracy;
  std::optional<bool> enable_qu;
  std::optional<bool> enable_hardware_decoder;
  std::optional<bool> enable_prompt_reconnect;
  std::optional<std::int64_t> audio_buffer_time;
  std::optional<std::int64_t> audio_frame_length;
  std::optional<std::int64_t> audio_buffer_time_avsync;
  std::optional<std::int64_t> debug_layer_fadeout;
  std::optional<std::int64_t> log_max_file_size_mb;
  bool log_rotate_with_timestamp = false;
  std::optional<std::string> proxy;
  std::optional<bool> enable_timezone_redirection;
  std::optional<ClipboardSyncMode> clipboard_sync_mode;
  std::optional<std::string> custom_channels;
  std::optional<std::string> fwx_alpn_versions;
  std::optional<std::int64_t> connection_failure_retry_attempts;
  std::optional<std::int64_t> connection_block_retry_attempts;
  std::optional<bool> enable_datagrams_audio;
  std::optional<bool> enable_datagrams_display;
  std::optional<bool> enable_quic_probe;
  std::optional<bool> enable_seamless_windows_ui;
  std::optional<std::string> fullscreen_all_shortcut;
  std::optional<std::string> fullscreen_shortcut;
  std::optional<std::string> os_lock_shortcut;
  std::optional<std::string> download_path;
  bool reset = false;
  bool standalone = false;
  // How long a session lost with the network is connected again by
  // itself, in seconds (0: never); none: the window's default.
  std::optional<std::int64_t> reconnect_seconds;
  // Ends the program after a failed connection with its exit status.
  bool exit_on_failure = false;
  // The log also on standard error when that is not a terminal.
  bool log_to_stderr = false;
  // The options given (their long names, "--standalone" left out), once
  // each: a start that hands its entries to the viewer already running
  // cannot carry them there.
  std::vector<std::string> given;

  // The program ends instead of starting: what it writes and its status.
  struct Exit {
    int status = 0;
    std::string out;  // standard output
    std::string err;  // standard error
  };
};

}  // namespace zul::viewer
