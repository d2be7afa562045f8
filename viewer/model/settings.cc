/*
 * Loads one window's settings from the command line, the bound connection and the shared user
 * defaults, and writes the user's later changes back to those defaults. Binding runs the stored
 * values through the same setters the user's changes go through, with writing suppressed
 * meanwhile, so that loading changes the window but not the store. Modes are kept in the store as
 * short texts, and the tables here translate them in both directions. The scaling choice alone has
 * a key built from the bound connection, so it can be stored only after a connection with a host
 * is bound.
 */
#include "model/settings.hpp"

#include <fmt/format.h>

#include "platform/i18n.hpp"
#include "zul/core/enum_text.hpp"

namespace zul::viewer {

namespace {

// The modes as the defaults store them.
constexpr auto kStreamingModeTexts = zul::enum_texts<StreamingMode>({
    {StreamingMode::Smooth, "smooth"},
    {StreamingMode::Sharp, "sharp"},
});
// Checks only the modes named here, so a new mode has to be added to the table and to this list.
static_assert(kStreamingModeTexts.covers(StreamingMode::Smooth, StreamingMode::Sharp));
constexpr auto kOptionKeyModeTexts = zul::enum_texts<OptionKeyMode>({
    {OptionKeyMode::Local, "local"},
    {OptionKeyMode::Alt, "alt"},
});
static_assert(kOptionKeyModeTexts.covers(OptionKeyMode::Local, OptionKeyMode::Alt));
constexpr auto kCommandKeyModeTexts = zul::enum_texts<CommandKeyMode>({
    {CommandKeyMode::Control, "control"},
    {CommandKeyMode::Meta, "meta"},
});
static_assert(kCommandKeyModeTexts.covers(CommandKeyMode::Control, CommandKeyMode::Meta));

// A stored text the table does not know (or none) reads as the default.
template <class E, std::size_t N>
E settings_stored_mode(const zul::EnumTexts<E, N> &texts, const std::optional<std::string> &stored, E otherwise) {
  // With "blurry" stored, for example, the parse yields nothing and the caller's default is used;
  // the stored text itself stays as it is.
  return stored ? texts.parse(*stored).value_or(otherwise) : otherwise;
}

}  // namespace

// A fixed 1920 by 1080 reads "1920x1080", and a current size gives its label unchanged. Once the
// first two alternatives are ruled out only the pair is left, so the last get needs no check.
std::string Resolution::description() const {
  if (std::holds_alternative<Auto>(value)) return "Auto";
  if (const auto *c = std::get_if<Current>(&value)) return c->label;
  const Pair &p = std::get<Pair>(value);
  return fmt::format("{}x{}", p.first, p.second);
}

std::string_view raw_value(StreamingMode mode) { return kStreamingModeTexts.text(mode, "smooth"); }
std::string_view raw_value(OptionKeyMode mode) { return kOptionKeyModeTexts.text(mode, "alt"); }
std::string_view raw_value(CommandKeyMode mode) { return kCommandKeyModeTexts.text(mode, "control"); }
// The numbers are chosen by comparison, not cast from the enum, so reordering the enumerators does
// not change them.
std::uint32_t sdk_mode(StreamingMode mode) { return mode == StreamingMode::Sharp ? 1 : 0; }
std::uint32_t sdk_mode(OptionKeyMode mode) { return mode == OptionKeyMode::Alt ? 1 : 0; }
std::uint32_t sdk_mode(CommandKeyMode mode) { return mode == CommandKeyMode::Meta ? 1 : 0; }
std::string label(OptionKeyMode mode) { return tr(mode == OptionKeyMode::Local ? "Local" : "Remote (Alt)"); }
// The Super key is what this keyboard has where the modes speak of a
// command key: it reaches the remote as Ctrl or as its Windows (Meta) key.
std::string label(CommandKeyMode mode) {
  return tr(mode == CommandKeyMode::Control ? "Ctrl" : "Windows key (Meta)");
}

// Keeps a pointer to the defaults, which must therefore outlive this object. Registration comes
// before the bind because the bind already reads these keys.
Settings::Settings(CommandLineOptions cli, UserDefaults &defaults) : cli_(std::move(cli)), defaults_(&defaults) {
  using V = UserDefaults::Value;
  defaults_->register_defaults({
      {"connectionAdaptiveResolution", V(true)},
      {"connectionPlayback", V(true)},
      {"connectionQuality", V(std::string("smooth"))},
      // Linux conventions: Super is the remote's Windows key, Ctrl+click
      // stays a Ctrl+click.
      {"keyboardCommandKeyMode", V(std::string("meta"))},
      {"keyboardOptionKeyMode", V(std::string("alt"))},
      {"mouseControlClickAsRightClick", V(false)},
  });
  bind(nullptr);
}

// The defaults pointer stays null, which makes bind return at once and persist do nothing.
Settings::Settings(Placeholder) : suppress_persistence_(true) {}

// One instance, created on first use and shared by all callers: a value set on it is seen by each
// of them.
Settings &Settings::undefined() {
  static Settings placeholder{Placeholder{}};
  return placeholder;
}

// No value removes the key instead of storing an empty one.
void Settings::persist(const char *key, std::optional<UserDefaults::Value> value) {
  if (suppress_persistence_ || !defaults_) return;
  if (value) {
    defaults_->set(key, std::move(*value));
  } else {
    defaults_->remove(key);
  }
}

void Settings::bind(const ConnectionConfig *config) {
  if (!defaults_) return;
  // Copied, so the caller's object need not outlive the call; null drops the previous connection
  // and its tokens. This has to precede the layered lookups and the scaling key, which read the
  // copy.
  config_ = config ? std::optional<ConnectionConfig>(*config) : std::nullopt;
  // Without this, a value given for one session would become the stored choice of all windows:
  // with high pixel density on at the command line and off in the store, the window shows on and
  // the store must stay off.
  suppress_persistence_ = true;
  const UserDefaults &d = *defaults_;
  set_command_key_mode(
      settings_stored_mode(kCommandKeyModeTexts, d.string("keyboardCommandKeyMode"), CommandKeyMode::Meta));
  set_control_click_as_right_click(d.boolean("mouseControlClickAsRightClick"));
  set_echo_cancellation(d.boolean("audioEchoCancellation"));
  set_enhanced_avsync(d.boolean("connectionAccurateAudioVideoSync"));
  // What counts is whether a value is present, not whether it is true: an explicit false on the
  // command line beats a true from the connection.
  auto layered = [&](std::optional<bool> cli, std::optional<bool> ConnectionConfig::*field, const char *key) {
    if (cli) return *cli;
    if (config_ && config_.value().*field) return *(config_.value().*field);
    return d.boolean(key);
  };
  set_high_color_accuracy(layered(cli_.enable_high_color_accuracy, &ConnectionConfig::enable_high_color_accuracy,
                                  "connectionHighColorAccuracy"));
  set_high_pixel_density(layered(cli_.enable_high_pixel_density, &ConnectionConfig::enable_high_pixel_density,
                                 "connectionHighPixelDensity"));
  set_microphone(d.boolean("connectionMicrophone"));
  set_option_key_mode(settings_stored_mode(kOptionKeyModeTexts, d.string("keyboardOptionKeyMode"), OptionKeyMode::Alt));
  set_playback(d.boolean("connectionPlayback"));
  Resolution resolution = Resolution::automatic();
  // The stored size counts only while adaptive resolution is off; a text that does not parse, or a
  // zero width or height, falls back to automatic.
  if (!d.boolean("connectionAdaptiveResolution")) {
    const auto pair = Pair::from_text(d.string("connectionResolution"));
    if (pair && pair->first != 0 && pair->second != 0) resolution = Resolution::fixed(pair->first, pair->second);
  }
  set_resolution(resolution);
  set_smartcard(d.boolean("connectionSmartcardRedirection"));
  set_streaming_mode(settings_stored_mode(kStreamingModeTexts, d.string("connectionQuality"), StreamingMode::Smooth));
  set_timezone_redirection(
      layered(cli_.enable_timezone_redirection, &ConnectionConfig::redirect_timezone, "connectionTimezoneRedirection"));
  set_webcam(d.string("connectionWebcam"));
  const auto key = scale_to_fit_key();
  // Scaling is on unless a stored value says otherwise. No default is registered for these
  // per-connection keys, hence the separate test for presence.
  set_scale_to_fit(key.empty() || !d.contains(key) || d.boolean(key));
  suppress_persistence_ = false;
}

// Host "my desk" with port 8443 gives "displayScaleToFit@my_desk:8443"; a connection without a
// port uses 0.
std::string Settings::scale_to_fit_key() const {
  if (!config_ || config_->host.empty()) return {};
  // Host and port apart: two servers on one address keep their own choice.
  // Characters the key file gives a meaning to become "_".
  std::string key = "displayScaleToFit@" + config_->host + ":" + std::to_string(config_->port.value_or(0));
  for (char &c : key)
    if (c == '=' || c == '[' || c == ']' || c == '\n' || c == '\r' || c == '#' || c == ' ') c = '_';
  return key;
}

void Settings::set_scale_to_fit(bool value) {
  scale_to_fit_.set(value);
  const auto key = scale_to_fit_key();
  // With no host bound, the value changes for this window but is not stored.
  if (!key.empty()) persist(key.c_str(), value);
}

// Looked up afresh on each call and never written to the user defaults.
std::optional<std::string> Settings::auth_token() const {
  if (cli_.auth_token) return cli_.auth_token;
  return config_ ? config_->auth_token : std::nullopt;
}

std::optional<std::string> Settings::extension_data() const {
  if (cli_.extension_data) return cli_.extension_data;
  return config_ ? config_->extension_data : std::nullopt;
}

// Asks by default; an explicit false from either source turns it off, the command line first.
bool Settings::prompt_reconnect() const {
  if (cli_.enable_prompt_reconnect) return *cli_.enable_prompt_reconnect;
  if (config_ && config_->prompt_reconnect) return *config_->prompt_reconnect;
  return true;
}

void Settings::set_command_key_mode(CommandKeyMode value) {
  command_key_mode_.set(value);
  persist("keyboardCommandKeyMode", std::string(raw_value(value)));
}
void Settings::set_control_click_as_right_click(bool value) {
  control_click_as_right_click_.set(value);
  persist("mouseControlClickAsRightClick", value);
}
void Settings::set_echo_cancellation(bool value) {
  echo_cancellation_.set(value);
  persist("audioEchoCancellation", value);
}
void Settings::set_enhanced_avsync(bool value) {
  enhanced_avsync_.set(value);
  persist("connectionAccurateAudioVideoSync", value);
}
void Settings::set_high_color_accuracy(bool value) {
  high_color_accuracy_.set(value);
  persist("connectionHighColorAccuracy", value);
}
void Settings::set_high_pixel_density(bool value) {
  high_pixel_density_.set(value);
  persist("connectionHighPixelDensity", value);
}
void Settings::set_microphone(bool value) {
  microphone_.set(value);
  persist("connectionMicrophone", value);
}
void Settings::set_option_key_mode(OptionKeyMode value) {
  option_key_mode_.set(value);
  persist("keyboardOptionKeyMode", std::string(raw_value(value)));
}
void Settings::set_playback(bool value) {
  playback_.set(value);
  persist("connectionPlayback", value);
}
void Settings::set_resolution(Resolution value) {
  resolution_.set(value);
  // Automatic sets only the flag, leaving the last fixed size in the store. A current size matches
  // neither branch, so the stored choice remains what it was.
  if (std::holds_alternative<Resolution::Auto>(value.value)) {
    persist("connectionAdaptiveResolution", true);
  } else if (const auto *p = std::get_if<Pair>(&value.value)) {
    persist("connectionAdaptiveResolution", false);
    persist("connectionResolution", p->description());
  }
}
void Settings::set_smartcard(bool value) {
  smartcard_.set(value);
  persist("connectionSmartcardRedirection", value);
}
void Settings::set_streaming_mode(StreamingMode value) {
  streaming_mode_.set(value);
  persist("connectionQuality", std::string(raw_value(value)));
}
void Settings::set_timezone_redirection(bool value) {
  timezone_redirection_.set(value);
  persist("connectionTimezoneRedirection", value);
}
void Settings::set_webcam(std::optional<std::string> value) {
  webcam_.set(value);
  // Choosing no camera deletes the key, so no earlier choice is left in the store for the next
  // bind.
  persist("connectionWebcam", value ? std::optional<UserDefaults::Value>(*value) : std::nullopt);
}

}  // namespace zul::viewer
