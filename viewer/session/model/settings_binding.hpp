// Keeps a connected client in step with its window's settings: every
// setting the user may change during a session is followed and pushed to
// the framework object that applies it; the webcam and the smart card are
// attached and detached as their settings change. Observations live until
// `unbind` (the session's end).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/settings.hpp"
#include "platform/main_loop.hpp"
#include "platform/observable.hpp"

namespace zul::viewer::session {

// What the settings reach of the framework client.
class SessionControls {
 public:
  virtual ~SessionControls() = default;
  virtual std::int32_t server_os_family() = 0;  // 3: macOS
  virtual void set_command_key_mode(std::uint32_t mode) = 0;
  virtual void set_option_key_mode(std::uint32_t mode) = 0;
  virtual void set_control_click_as_right_click(bool on) = 0;
  virtual void set_timezone_redirection(bool on) = 0;
  virtual void set_streaming_mode(std::uint32_t mode) = 0;
  virtual void set_enhanced_avsync(bool on) = 0;
  virtual void set_playback_volume(double volume) = 0;
  virtual void set_microphone(bool on) = 0;
  virtual void set_echo_cancellation(bool on) = 0;
  virtual void set_prefers_relative_position(bool on) = 0;
  virtual void set_image_scaling(std::int32_t scaling) = 0;
  virtual void request_configuration(bool high_color_accuracy) = 0;
  virtual std::vector<std::string> webcam_devices() = 0;
  virtual void webcam_attach(const std::string &device) = 0;
  virtual void webcam_detach() = 0;
  virtual void smartcard_attach() = 0;
  virtual void smartcard_detach() = 0;
};

// A lasting observation of one property: the handler runs on the loop each
// time the value differs from the last one it saw (and once at once when
// `initial`). Cancelled by releasing or by `cancel`.
class Follow {
 public:
  template <class T>
  static std::shared_ptr<Follow> property(const Observable<T> &property, bool initial, MainLoop &loop,
                                          std::function<void(const T &)> handler);
  void cancel() { *live_ = false; }
  ~Follow() { cancel(); }

 private:
  std::shared_ptr<bool> live_ = std::make_shared<bool>(true);
};

template <class T>
std::shared_ptr<Follow> Follow::property(const Observable<T> &property, bool initial, MainLoop &loop,
                                         std::function<void(const T &)> handler) {
  auto follow = std::make_shared<Follow>();
  struct State {
    const Observable<T> *property;
    MainLoop *loop;
    std::function<void(const T &)> handler;
    std::weak_ptr<bool> live;
    T last;
    void arm(const std::shared_ptr<State> &self) {
      property->track([self] {
        if (self->live.expired() || !*self->live.lock()) return;
        self->loop->post([self] { self->step(self); });
      });
    }
    void step(const std::shared_ptr<State> &self) {
      auto live = self->live.lock();
      if (!live || !*live) return;
      const T value = property->get();
      arm(self);
      if (value == last) return;
      last = value;
      handler(value);
    }
  };
  auto state = std::make_shared<State>(State{&property, &loop, std::move(handler), follow->live_, property.get()});
  state->arm(state);
  if (initial) state->handler(state->last);
  return follow;
}

// What the user is told when the card readers cannot be shared: the
// local PC/SC service did not give a context (its result code).
struct SmartcardFailure {
  std::string title, text;
};
SmartcardFailure smartcard_service_failure(std::uint32_t rv);

// What the user is told when the speakers (capture false) or the
// microphone (capture true) cannot be shared: the sound server did not
// open them (`failure`: what failed).
struct AudioFailure {
  std::string title, text;
};
AudioFailure audio_service_failure(bool capture, const std::string &failure);
// What the user is told when the camera shared with the session was
// unplugged (`name`: the camera's).
AudioFailure webcam_unplugged_failure(const std::string &name);

class SettingsBinding {
 public:
  struct Session {
    std::function<SessionControls *()> client;  // null: no client now
    std::function<bool()> multi_monitor_requested;
    std::function<void()> verify_multi_monitor_topology;
    std::function<void()> exit_multi_monitor;
    std::function<void()> rebuild_display_views;
    std::function<void()> schedule_layout_if_auto;
    std::function<void()> schedule_layout;
    std::function<bool()> is_exclusive;
    std::function<std::uint32_t()> smartcard_status;
    // Asks this machine's PC/SC service whether it answers (off the main
    // thread) and hands its result code to `done` on the loop (0: it
    // answers). None: the readers are attached without asking.
    std::function<void(std::function<void(std::uint32_t)> done)> check_smartcard_service;
    // The service did not answer: the readers were not attached.
    std::function<void(std::uint32_t rv)> smartcard_unavailable;
    // Asks this machine's sound server whether it opens the speakers'
    // output (capture false) or the microphone's input (off the main
    // thread) and hands what failed to `done` on the loop (empty: it
    // opens). None: both are switched on without asking.
    std::function<void(bool capture, std::function<void(std::string failure)> done)> check_audio_service;
    // The sound server did not open them: they were switched off.
    // `asked`: the person switched it on just now (not the session's start
    // nor the watch of a sound server that went).
    std::function<void(bool capture, const std::string &failure, bool asked)> audio_unavailable;
    // The names of this computer's cameras, as the session lists them
    // (none: not followed).
    const Observable<std::vector<std::string>> *webcams = nullptr;
    // The chosen camera, listed before, left the list during the session
    // (unplugged): it was shown as no camera.
    std::function<void(const std::string &name)> webcam_unplugged;
    // Whether the session is connected (none: taken as connected): the
    // list emptied as a session ends is no unplug.
    std::function<bool()> connected;
  };
  // How often the sound server is asked again while the speakers or the
  // microphone are on, and the smart card service while the readers are
  // attached.
  static constexpr std::chrono::milliseconds kAudioWatchInterval{3000};
  SettingsBinding(Settings &settings, MainLoop &loop, Session session)
      : settings_(settings), loop_(loop), s_(std::move(session)) {}

  void bindSettings(const std::shared_ptr<SessionControls> &client);
  void bindLayoutSettings();
  void bindSmartcardSettings();
  // The recording status of a new connection first became available: the
  // stored microphone choice is given to its client (once the sound server
  // opens the microphone), with the echo cancellation.
  void restoreMicrophone();
  // The camera status of a new connection first became available: the
  // stored camera is attached again when the session lists it and no other
  // window uses a camera (`in_use_elsewhere`); one the session does not
  // list is shown as none (the stored choice kept).
  void restoreWebcam(bool in_use_elsewhere);
  void handleWebcamDeviceChange(const std::optional<std::string> &name);
  // The session's camera list changed: the chosen camera gone from it
  // after it was listed is an unplug.
  void webcamsChanged(const std::vector<std::string> &names);
  // The session ended: every observation stops.
  void unbind();

  std::size_t settings_observations() const { return settings_observations_.size(); }
  std::size_t layout_observations() const { return layout_observations_.size(); }
  bool smartcard_observed() const { return smartcard_observation_ != nullptr; }

 private:
  Settings &settings_;
  MainLoop &loop_;
  Session s_;
  std::vector<std::shared_ptr<Follow>> settings_observations_;
  std::vector<std::shared_ptr<Follow>> layout_observations_;
  std::shared_ptr<Follow> smartcard_observation_;
  // Whether the chosen camera was in the last list seen: the component
  // detached it as it went (and told the server) while the menu went on
  // naming it, and nothing was said.
  bool webcam_listed_ = false;
  // Each attach asks the service first; a later wish (on or off) makes an
  // answer still on its way count for nothing.
  std::uint64_t smartcard_wish_ = 0;
  void attach_smartcard_if_served();
  // While the readers are attached the service is asked again as the
  // sound server is (below): a pcscd stopped in the session otherwise left
  // Smartcard shown on with no reader behind it and nothing said.
  void watch_smartcard(std::uint64_t wish, int failures);
  void smartcard_lost(std::uint32_t rv);
  std::shared_ptr<Timer> smartcard_watch_;
  // As for the smart card: each wish for the speakers or the microphone
  // makes an answer of the sound server still on its way count for nothing.
  std::uint64_t playback_wish_ = 0, microphone_wish_ = 0;
  void follow_audio(const std::shared_ptr<SessionControls> &client, bool capture);
  // While the speakers or the microphone are on, the sound server is asked
  // again every few seconds: one that goes away in the session (stopped,
  // crashed) otherwise left them shown on, silent, with nothing said. Two
  // answers in a row must fail (a restart the player rides out is no loss).
  void watch_audio(bool capture, std::uint64_t wish, int failures);
  void audio_lost(bool capture, const std::string &failure, bool asked = false);
  std::shared_ptr<Timer> playback_watch_, microphone_watch_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zul::viewer::session
