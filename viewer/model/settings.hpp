// One session window's settings: audio, redirected devices, keyboard and
// mouse mapping, resolution, pixel density, colour accuracy and streaming
// quality. Stored under keys shared by all windows; each window keeps its
// own copy, loaded when it binds to a connection, and writes every change
// back at once. For pixel density, colour accuracy and time-zone redirection
// the command line and the connection win over the stored value at binding.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "model/command_line_options.hpp"
#include "model/connection_config.hpp"
#include "model/options.hpp"
#include "platform/observable.hpp"
#include "platform/user_defaults.hpp"

namespace zul::viewer {

// auto, the session's present size (labelled, never stored), or a fixed size.
struct Resolution {
  struct Auto {
    bool operator==(const Auto &) const = default;
  };
  struct Current {
    std::string label;
    bool operator==(const Current &) const = default;
  };
  std::variant<Auto, Current, Pair> value;
  static Resolution automatic() { return {Auto{}}; }
  static Resolution current(std::string label) { return {Current{std::move(label)}}; }
  static Resolution fixed(std::uint32_t width, std::uint32_t height) { return {Pair{width, height}}; }
  std::string description() const;
  bool operator==(const Resolution &) const = default;
};

enum class StreamingMode { Smooth, Sharp };
enum class OptionKeyMode { Local, Alt };
enum class CommandKeyMode { Control, Meta };

std::string_view raw_value(StreamingMode mode);
std::string_view raw_value(OptionKeyMode mode);
std::string_view raw_value(CommandKeyMode mode);
std::uint32_t sdk_mode(StreamingMode mode);
std::uint32_t sdk_mode(OptionKeyMode mode);
std::uint32_t sdk_mode(CommandKeyMode mode);
std::string label(OptionKeyMode mode);
std::string label(CommandKeyMode mode);

class Settings {
 public:
  // Registers the six defaults and binds to no connection.
  Settings(CommandLineOptions cli, UserDefaults &defaults);
  // The placeholder of the menus while there is no window: keeps the
  // initial values, writes nothing.
  static Settings &undefined();

  void bind(const ConnectionConfig *config);

  std::optional<std::string> auth_token() const;
  std::optional<std::string> extension_data() const;
  bool prompt_reconnect() const;

  // Observable values; the setters write the stored form on every
  // assignment (unless suppressed) and announce only real changes.
  const Observable<CommandKeyMode> &command_key_mode() const { return command_key_mode_; }
  const Observable<bool> &control_click_as_right_click() const { return control_click_as_right_click_; }
  const Observable<bool> &echo_cancellation() const { return echo_cancellation_; }
  const Observable<bool> &enhanced_avsync() const { return enhanced_avsync_; }
  const Observable<bool> &high_color_accuracy() const { return high_color_accuracy_; }
  const Observable<bool> &high_pixel_density() const { return high_pixel_density_; }
  const Observable<bool> &microphone() const { return microphone_; }
  const Observable<OptionKeyMode> &option_key_mode() const { return option_key_mode_; }
  const Observable<bool> &playback() const { return playback_; }
  const Observable<bool> &relative_mode() const { return relative_mode_; }
  // A remote desktop of another size than the window is scaled to fit
  // (true, the default) or shown 1:1 with scrollbars; kept per host and port.
  const Observable<bool> &scale_to_fit() const { return scale_to_fit_; }
  const Observable<Resolution> &resolution() const { return resolution_; }
  const Observable<bool> &smartcard() const { return smartcard_; }
  const Observable<StreamingMode> &streaming_mode() const { return streaming_mode_; }
  const Observable<bool> &timezone_redirection() const { return timezone_redirection_; }
  const Observable<std::optional<std::string>> &webcam() const { return webcam_; }

  void set_command_key_mode(CommandKeyMode value);
  void set_control_click_as_right_click(bool value);
  void set_echo_cancellation(bool value);
  void set_enhanced_avsync(bool value);
  void set_high_color_accuracy(bool value);
  void set_high_pixel_density(bool value);
  void set_microphone(bool value);
  void set_option_key_mode(OptionKeyMode value);
  void set_playback(bool value);
  // Shown off without storing them: the sound server did not open the
  // speakers' output or the microphone's input this time; the user's
  // choice stays for when it runs.
  void show_playback_off() { playback_.set(false); }
  void show_microphone_off() { microphone_.set(false); }
  void set_relative_mode(bool value) { relative_mode_.set(value); }
  void set_resolution(Resolution value);
  void set_scale_to_fit(bool value);
  void set_smartcard(bool value);
  // Shown off without storing it: the readers could not be shared this
  // time (the local service did not answer), the user's choice stays.
  void show_smartcard_off() { smartcard_.set(false); }
  void set_streaming_mode(StreamingMode value);
  void set_timezone_redirection(bool value);
  void set_webcam(std::optional<std::string> value);
  // Shown as no camera without storing it: the chosen camera was unplugged
  // during the session; the user's choice stays for the next one.
  void show_webcam_off() { webcam_.set(std::nullopt); }

 private:
  struct Placeholder {};
  explicit Settings(Placeholder);
  void persist(const char *key, std::optional<UserDefaults::Value> value);
  // The user-defaults key of the bound connection's scaling ("" without one).
  std::string scale_to_fit_key() const;

  CommandLineOptions cli_;
  UserDefaults *defaults_ = nullptr;
  std::optional<ConnectionConfig> config_;
  bool suppress_persistence_ = false;
  Observable<CommandKeyMode> command_key_mode_{CommandKeyMode::Meta};
  Observable<bool> control_click_as_right_click_{false};
  Observable<bool> echo_cancellation_{false};
  Observable<bool> enhanced_avsync_{false};
  Observable<bool> high_color_accuracy_{false};
  Observable<bool> high_pixel_density_{false};
  Observable<bool> microphone_{false};
  Observable<OptionKeyMode> option_key_mode_{OptionKeyMode::Alt};
  Observable<bool> playback_{false};
  Observable<bool> relative_mode_{false};
  Observable<bool> scale_to_fit_{true};
  Observable<Resolution> resolution_{Resolution::automatic()};
  Observable<bool> smartcard_{false};
  Observable<StreamingMode> streaming_mode_{StreamingMode::Smooth};
  Observable<bool> timezone_redirection_{false};
  Observable<std::optional<std::string>> webcam_;
};

}  // namespace zul::viewer
