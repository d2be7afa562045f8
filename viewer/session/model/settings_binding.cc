/*
 * Passes the values of a window's settings to the connected client, and turns a setting off in the
 * window when the device or local service behind it is lost. bindSettings, bindLayoutSettings and
 * bindSmartcardSettings register Follow observations whose handlers call SessionControls or the
 * Session callbacks, and unbind ends them. Sound and smart card wishes go through an asynchronous
 * check first. A counter per device marks the latest wish, so an answer to an older one is
 * dropped, and a good answer starts a timer that asks again. The client, is_exclusive and
 * smartcard_status callbacks are called without a test and so must be set.
 */
#include "session/model/settings_binding.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <utility>

#include "platform/i18n.hpp"
#include "zul/log.hpp"

namespace zul::viewer::session {

namespace {
constexpr const char *kBindingLog = "ZUL:viewer";
constexpr std::int32_t kBindingMacServer = 3;
}  // namespace

// Observations are appended without clearing earlier ones, so unbind has to run before a second
// client is bound; otherwise the handlers of both calls stay active. A null client binds nothing.
void SettingsBinding::bindSettings(const std::shared_ptr<SessionControls> &client) {
  if (!client) return;
  std::weak_ptr<SessionControls> weak_client = client;
  std::weak_ptr<bool> alive = alive_;
  // A handler that holds the client weakly and sends it one message.
  const auto to_client = [&](auto &property, bool initial, auto send) {
    using T = std::decay_t<decltype(property.get())>;
    // With `initial` true, Follow runs the handler inside this call, so the client has the stored
    // value before binding goes on. Once the client is gone the lock fails and later changes are
    // dropped.
    settings_observations_.push_back(Follow::property<T>(property, initial, loop_, [weak_client, send](const T &v) {
      if (auto c = weak_client.lock()) send(*c, v);
    }));
  };
  // A handler that holds the coordinator (this binding) weakly.
  const auto to_session = [&](auto &property, auto act) {
    using T = std::decay_t<decltype(property.get())>;
    // The handler keeps a raw `this`, so `alive` is tested before anything is reached through it.
    // The weak pointer expires when the binding, sole owner of alive_, is destroyed.
    settings_observations_.push_back(Follow::property<T>(property, false, loop_, [this, alive, act](const T &v) {
      if (!alive.expired()) act(*this, v);
    }));
  };

  // For this server family both key modes are fixed and their settings are not followed, so
  // changing them during such a session sends nothing to the client.
  if (client->server_os_family() == kBindingMacServer) {
    client->set_command_key_mode(sdk_mode(CommandKeyMode::Meta));
    client->set_option_key_mode(sdk_mode(OptionKeyMode::Local));
  } else {
    to_client(settings_.command_key_mode(), true,
              [](SessionControls &c, CommandKeyMode m) { c.set_command_key_mode(sdk_mode(m)); });
    to_client(settings_.option_key_mode(), true,
              [](SessionControls &c, OptionKeyMode m) { c.set_option_key_mode(sdk_mode(m)); });
  }
  to_client(settings_.control_click_as_right_click(), true,
            [](SessionControls &c, bool v) { c.set_control_click_as_right_click(v); });
  to_client(settings_.timezone_redirection(), true, [](SessionControls &c, bool v) { c.set_timezone_redirection(v); });
  to_client(settings_.streaming_mode(), true,
            [](SessionControls &c, StreamingMode m) { c.set_streaming_mode(sdk_mode(m)); });
  to_client(settings_.enhanced_avsync(), true, [](SessionControls &c, bool v) { c.set_enhanced_avsync(v); });
  follow_audio(client, false);
  follow_audio(client, true);
  // Not sent while binding: the stored echo cancellation reaches the client through
  // restoreMicrophone, and this observation carries later changes.
  to_client(settings_.echo_cancellation(), false, [](SessionControls &c, bool v) { c.set_echo_cancellation(v); });
  to_client(settings_.relative_mode(), false,
            [](SessionControls &c, bool v) { c.set_prefers_relative_position(v); });
  // Cleared before the list is followed, so the immediate first run below can record that the
  // camera is listed but cannot report an unplug left over from an earlier session.
  webcam_listed_ = false;
  to_session(settings_.webcam(), [](SettingsBinding &self, const std::optional<std::string> &v) {
    self.handleWebcamDeviceChange(v);
    // The camera chosen now is the one whose going is watched for.
    if (self.s_.webcams != nullptr) self.webcamsChanged(self.s_.webcams->get());
  });
  if (s_.webcams != nullptr) {
    std::weak_ptr<bool> alive = alive_;
    settings_observations_.push_back(Follow::property<std::vector<std::string>>(
        *s_.webcams, true, loop_, [this, alive](const std::vector<std::string> &names) {
          if (!alive.expired()) webcamsChanged(names);
        }));
  }
  to_session(settings_.high_pixel_density(), [](SettingsBinding &self, bool v) {
    if (auto *c = self.s_.client()) c->set_image_scaling(v ? 1 : 0);
    // With several monitors requested, checking their topology takes the place of rebuilding the
    // views and scheduling a layout.
    if (self.s_.multi_monitor_requested && self.s_.multi_monitor_requested()) {
      if (self.s_.verify_multi_monitor_topology) self.s_.verify_multi_monitor_topology();
      return;
    }
    if (self.s_.rebuild_display_views) self.s_.rebuild_display_views();
    if (self.s_.schedule_layout_if_auto) self.s_.schedule_layout_if_auto();
  });
  to_session(settings_.high_color_accuracy(), [](SettingsBinding &self, bool v) {
    if (auto *c = self.s_.client()) c->request_configuration(v);
  });
}

// Meant to be called again as the exclusive state changes: leaving it drops the observation,
// entering it registers one, and a repeated call while exclusive does nothing, not even a layout.
void SettingsBinding::bindLayoutSettings() {
  if (!s_.is_exclusive()) {
    for (auto &token : layout_observations_) token->cancel();
    layout_observations_.clear();
    return;
  }
  if (!layout_observations_.empty()) return;
  std::weak_ptr<bool> alive = alive_;
  layout_observations_.push_back(
      Follow::property<Resolution>(settings_.resolution(), false, loop_, [this, alive](const Resolution &value) {
        if (alive.expired()) return;
        // Choosing a resolution that holds a Pair leaves multi-monitor mode first, and the layout
        // is scheduled after that. Other kinds of resolution only schedule the layout.
        if (std::holds_alternative<Pair>(value.value) && s_.multi_monitor_requested && s_.multi_monitor_requested() &&
            s_.exit_multi_monitor)
          s_.exit_multi_monitor();
        if (s_.schedule_layout) s_.schedule_layout();
      }));
  // The observation above was registered without an initial run, so the first rebuild and layout
  // are started here.
  if (s_.rebuild_display_views) s_.rebuild_display_views();
  if (s_.schedule_layout) s_.schedule_layout();
}

SmartcardFailure smartcard_service_failure(std::uint32_t rv) {
  constexpr std::uint32_t kNoService = 0x8010001D;
  // Padded to eight digits, so 0x1D would read 0x0000001D.
  const std::string code = fmt::format("0x{:08X}", rv);
  SmartcardFailure f;
  f.title = tr("Smartcard Not Shared");
  // The translated text is parsed as a format string at run time, so a translation must keep its
  // placeholder valid; fmt throws on a malformed one. The same holds for the other messages built
  // here.
  if (rv == kNoService)
    f.text = fmt::format(fmt::runtime(tr("The smart card service of this computer (pcscd) is not running: establishing "
                                         "a context failed ({}). Start it, for example with \"sudo systemctl start "
                                         "pcscd.socket\", then turn on Connection > Devices > Smartcard again.")),
                         code);
  else
    f.text = fmt::format(fmt::runtime(tr("The smart card service of this computer (pcscd) gave no context: "
                                         "establishing a context failed ({}). Check that pcscd runs and sees its "
                                         "readers, then turn on Connection > Devices > Smartcard again.")),
                         code);
  return f;
}

void SettingsBinding::bindSmartcardSettings() {
  // Status 0 ends the observation. Raising the wish also invalidates a question still under way
  // and makes the running watch stop at its next tick.
  if (s_.smartcard_status() == 0) {
    if (smartcard_observation_) smartcard_observation_->cancel();
    smartcard_observation_.reset();
    ++smartcard_wish_;
    return;
  }
  if (smartcard_observation_) return;
  std::weak_ptr<bool> alive = alive_;
  // The first run happens inside this call, before smartcard_observation_ is assigned. The
  // service's answer tests that member, so it has to arrive later through the loop, not from
  // within the check itself.
  smartcard_observation_ = Follow::property<bool>(settings_.smartcard(), true, loop_, [this, alive](bool on) {
    if (alive.expired()) return;
    ++smartcard_wish_;
    if (on) {
      attach_smartcard_if_served();
    } else if (auto *c = s_.client()) {
      c->smartcard_detach();
    }
  });
}

// The readers are attached only once the local service gives a context:
// attached without one, the server's calls all fail with "no service"
// while the menu says the readers are shared. Without it the setting shows
// off (not stored: the user's choice stays for when pcscd runs) and the
// user is told what failed and what to do.
void SettingsBinding::attach_smartcard_if_served() {
  // Without a check function the readers are attached directly and no watch is started.
  if (!s_.check_smartcard_service) {
    if (auto *c = s_.client()) c->smartcard_attach();
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  const std::uint64_t wish = smartcard_wish_;
  s_.check_smartcard_service([this, alive, wish](std::uint32_t rv) {
    // The setting alone is not enough to judge an answer. Stored on, then switched off and on
    // again gives wishes 1, 2 and 3: the answer to 1 finds the setting on, but 1 != 3, so only the
    // answer to 3 attaches.
    if (alive.expired() || wish != smartcard_wish_ || !smartcard_observation_ || !settings_.smartcard().get()) return;
    if (rv == 0) {
      if (auto *c = s_.client()) c->smartcard_attach();
      watch_smartcard(wish, 0);
      return;
    }
    smartcard_lost(rv);
  });
}

void SettingsBinding::smartcard_lost(std::uint32_t rv) {
  ZUL_LOG_WARN(kBindingLog, "Smartcard not attached: establishing a context failed: 0x{:08X}", rv);
  // Shown off, which the observation passes on: the readers are detached.
  settings_.show_smartcard_off();
  if (s_.smartcard_unavailable) s_.smartcard_unavailable(rv);
}

void SettingsBinding::watch_smartcard(std::uint64_t wish, int failures) {
  // Dropping the previous timer leaves one watch at a time. The next timer is started from an
  // answer, so a slow service does not collect overlapping questions.
  if (smartcard_watch_) smartcard_watch_->invalidate();
  std::weak_ptr<bool> alive = alive_;
  smartcard_watch_ = loop_.start_timer(kAudioWatchInterval, [this, alive, wish, failures] {
    const auto current = [this, alive, wish] {
      return !alive.expired() && wish == smartcard_wish_ && smartcard_observation_ && settings_.smartcard().get();
    };
    // Tested before asking and again when the answer comes, because the setting, the wish or the
    // binding itself may change in between.
    if (!current() || !s_.check_smartcard_service) return;
    s_.check_smartcard_service([this, current, wish, failures](std::uint32_t rv) {
      if (!current()) return;
      if (rv == 0) return watch_smartcard(wish, 0);
      // With failures at 0 the first failed answer gives 1 < 2 and asks again; the second gives 2
      // and the readers are given up. At a 3000 ms interval that takes roughly 3 to 6 seconds plus
      // the time of the answers. A good answer in between sets the count back to 0.
      if (failures + 1 < 2) return watch_smartcard(wish, failures + 1);
      ZUL_LOG_INFO(kBindingLog, "The smart card service went away during the session");
      smartcard_lost(rv);
    });
  });
}

// The speakers and the microphone are switched on only once the sound
// server opens them: the player (or the capture) otherwise fails to start
// while the menu says the sound is shared. A new client plays the speakers
// and records nothing: the first look at the stored choice turns the
// speakers off when they are stored off (they played while the menu said
// they were off), and otherwise only asks the server and switches them off
// when it does not answer; the stored microphone is given to the client by
// `restoreMicrophone`, once its channel can take it. Each later wish asks
// again (the user's way to try once the server runs).
void SettingsBinding::follow_audio(const std::shared_ptr<SessionControls> &client, bool capture) {
  std::weak_ptr<SessionControls> weak_client = client;
  std::weak_ptr<bool> alive = alive_;
  const Observable<bool> &property = capture ? settings_.microphone() : settings_.playback();
  // The two directions are switched differently: the microphone has its own switch, while the
  // speakers are silenced by volume 0.0 and restored by 1.0.
  const auto send = [weak_client, capture](bool on) {
    if (auto c = weak_client.lock()) {
      if (capture)
        c->set_microphone(on);
      else
        c->set_playback_volume(on ? 1.0 : 0.0);
    }
  };
  // Shared, because the handler is a const callable that may be copied; the copies must agree on
  // whether the first run has happened.
  auto first = std::make_shared<bool>(true);
  settings_observations_.push_back(
      Follow::property<bool>(property, true, loop_, [this, alive, capture, send, first, &property](bool on) {
        if (alive.expired()) return;
        const bool initial = std::exchange(*first, false);
        std::uint64_t &wish = capture ? microphone_wish_ : playback_wish_;
        // Raised for off as well as on, so switching off also ends a running watch and discards an
        // answer still expected.
        ++wish;
        if (!on || !s_.check_audio_service) {
          // On the first run only stored-off speakers are sent, as volume 0.0. Stored-on speakers
          // already play, and the microphone waits for restoreMicrophone. Every later change is
          // sent.
          if (!initial || (!on && !capture)) send(on);
          return;
        }
        const std::uint64_t asked = wish;
        s_.check_audio_service(capture, [this, alive, capture, send, initial, asked, &property](std::string failure) {
          if (alive.expired() || asked != (capture ? microphone_wish_ : playback_wish_) || !property.get()) return;
          if (failure.empty()) {
            if (!initial) send(true);
            watch_audio(capture, asked, 0);
            return;
          }
          // A failure on the first run is reported as not asked for, since the value came from the
          // stored setting and not from a change just made.
          audio_lost(capture, failure, !initial);
        });
      }));
}

void SettingsBinding::restoreMicrophone() {
  if (auto *c = s_.client()) c->set_echo_cancellation(settings_.echo_cancellation().get());
  if (!settings_.microphone().get()) return;
  // Replaces the wish made by follow_audio's first run, so its pending answer or its watch lapses
  // and the one started here takes over.
  const std::uint64_t asked = ++microphone_wish_;
  const auto on = [this, asked] {
    if (auto *c = s_.client()) c->set_microphone(true);
    watch_audio(true, asked, 0);
  };
  // Without a check function the microphone goes on directly; the timer that `on` starts then
  // returns at its first tick without asking.
  if (!s_.check_audio_service) return on();
  std::weak_ptr<bool> alive = alive_;
  s_.check_audio_service(true, [this, alive, asked, on](std::string failure) {
    if (alive.expired() || asked != microphone_wish_ || !settings_.microphone().get()) return;
    if (failure.empty()) return on();
    audio_lost(true, failure);
  });
}

void SettingsBinding::restoreWebcam(bool in_use_elsewhere) {
  const std::optional<std::string> name = settings_.webcam().get();
  if (!name || in_use_elsewhere) return;
  // Also false when there is no list to look in, so the code past the next test can use s_.webcams
  // without checking it again.
  const bool listed = s_.webcams != nullptr && std::find(s_.webcams->get().begin(), s_.webcams->get().end(), *name) !=
                                                   s_.webcams->get().end();
  if (!listed) {
    settings_.show_webcam_off();
    return;
  }
  ZUL_LOG_INFO(kBindingLog, "Auto-attaching webcam: {}", *name);
  // Called directly because the setting keeps its value here, so its observation would not run.
  handleWebcamDeviceChange(name);
  // The camera attached now is the one whose going is watched for.
  webcamsChanged(s_.webcams->get());
}

// Turning the setting off makes the follow_audio handler raise the wish and send off to the
// client, which also ends the watch. `asked` is only handed on to the callback.
void SettingsBinding::audio_lost(bool capture, const std::string &failure, bool asked) {
  // The window warns of it, with what to do, once: a second warning here
  // printed the same failure again.
  ZUL_LOG_INFO(kBindingLog, "{} not shared: {}", capture ? "Microphone" : "Speakers", failure);
  // Shown off, which the observation passes on: the client lets go.
  if (capture)
    settings_.show_microphone_off();
  else
    settings_.show_playback_off();
  if (s_.audio_unavailable) s_.audio_unavailable(capture, failure, asked);
}

void SettingsBinding::watch_audio(bool capture, std::uint64_t wish, int failures) {
  // Speakers and microphone have a timer each, so restarting one watch leaves the other running.
  std::shared_ptr<Timer> &watch = capture ? microphone_watch_ : playback_watch_;
  if (watch) watch->invalidate();
  std::weak_ptr<bool> alive = alive_;
  watch = loop_.start_timer(kAudioWatchInterval, [this, alive, capture, wish, failures] {
    const auto current = [this, alive, capture, wish] {
      if (alive.expired() || wish != (capture ? microphone_wish_ : playback_wish_)) return false;
      return (capture ? settings_.microphone() : settings_.playback()).get();
    };
    if (!current() || !s_.check_audio_service) return;
    s_.check_audio_service(capture, [this, current, capture, wish, failures](std::string failure) {
      if (!current()) return;
      if (failure.empty()) return watch_audio(capture, wish, 0);
      if (failures + 1 < 2) return watch_audio(capture, wish, failures + 1);
      ZUL_LOG_INFO(kBindingLog, "The sound server went away during the session");
      audio_lost(capture, failure);
    });
  });
}

// `failure` is inserted as an argument, so braces inside it are printed as they are and not read
// as placeholders.
AudioFailure audio_service_failure(bool capture, const std::string &failure) {
  AudioFailure f;
  if (capture) {
    f.title = tr("Microphone Not Shared");
    f.text = fmt::format(fmt::runtime(tr("The sound server of this computer (PulseAudio or PipeWire) gave no "
                                         "microphone input: {}. Start it, for example with \"systemctl --user start "
                                         "pipewire-pulse\" or \"pulseaudio --start\", then turn on Connection > "
                                         "Devices > Microphone again.")),
                         failure);
  } else {
    f.title = tr("Speakers Not Shared");
    f.text = fmt::format(fmt::runtime(tr("The sound server of this computer (PulseAudio or PipeWire) did not take "
                                         "the speakers' sound: {}. Start it, for example with \"systemctl --user "
                                         "start pipewire-pulse\" or \"pulseaudio --start\", then turn on "
                                         "Connection > Devices > Speakers again.")),
                         failure);
  }
  return f;
}

// Uses AudioFailure merely as a pair of title and text.
AudioFailure webcam_unplugged_failure(const std::string &name) {
  AudioFailure f;
  f.title = tr("Camera Not Shared");
  f.text = fmt::format(fmt::runtime(tr("The camera \"{}\" was disconnected from this computer, and the remote "
                                       "session no longer receives its picture. Connect it again, then choose it in "
                                       "Connection > Devices > Camera.")),
                       name);
  return f;
}

void SettingsBinding::handleWebcamDeviceChange(const std::optional<std::string> &name) {
  SessionControls *client = s_.client();
  // Detached before anything else, so changing cameras does not leave the old one attached, even
  // when the new name is not found.
  if (client) client->webcam_detach();
  if (!name) {
    ZUL_LOG_INFO(kBindingLog, "Detaching webcam");
    return;
  }
  // The name must match an entry of the client's own device list exactly. With no client the code
  // falls through to the same warning, and the setting stays as chosen.
  if (client)
    for (const auto &device : client->webcam_devices())
      if (device == *name) {
        ZUL_LOG_INFO(kBindingLog, "Attaching webcam: {}", *name);
        client->webcam_attach(device);
        return;
      }
  ZUL_LOG_WARN(kBindingLog, "Webcam device not found: {}", *name);
}

void SettingsBinding::webcamsChanged(const std::vector<std::string> &names) {
  const auto &chosen = settings_.webcam().get();
  const bool listed = chosen && std::find(names.begin(), names.end(), *chosen) != names.end();
  const bool connected = !s_.connected || s_.connected();
  // Uses webcam_listed_ from the previous list, so it must come before the next line overwrites
  // it. With "A" chosen, the list {A} sets the flag, an empty list then reports the unplug and
  // clears it, and a second empty list reports nothing.
  const bool unplugged = connected && chosen && webcam_listed_ && !listed;
  // Stays false while not connected, so after a reconnect the camera has to be seen in the list
  // again before its absence counts as an unplug.
  webcam_listed_ = connected && listed;
  if (!unplugged) return;
  // Copied before the setting is turned off, because `chosen` may refer to the setting's own
  // value, and the name is still needed for the callback.
  const std::string name = *chosen;
  ZUL_LOG_WARN(kBindingLog, "Webcam unplugged: {}", name);
  // Shown as none, which the observation passes on (a detach of a camera
  // the component already let go); choosing it again attaches it.
  settings_.show_webcam_off();
  if (s_.webcam_unplugged) s_.webcam_unplugged(name);
}

void SettingsBinding::unbind() {
  for (auto &token : settings_observations_) token->cancel();
  settings_observations_.clear();
  for (auto &token : layout_observations_) token->cancel();
  layout_observations_.clear();
  if (smartcard_observation_) smartcard_observation_->cancel();
  smartcard_observation_.reset();
  // The binding can outlive the session, in which case alive_ does not expire. Raising the
  // counters is what makes answers still on their way count for nothing.
  ++smartcard_wish_;
  ++playback_wish_;
  ++microphone_wish_;
  for (auto *watch : {&playback_watch_, &microphone_watch_, &smartcard_watch_})
    if (*watch) {
      (*watch)->invalidate();
      watch->reset();
    }
}

}  // namespace zul::viewer::session
