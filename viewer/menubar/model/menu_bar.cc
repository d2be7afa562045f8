#include "menubar/model/menu_bar.hpp"

#include <fmt/format.h>

#include <charconv>

#include "platform/constants.hpp"
#include "model/settings.hpp"
#include "platform/i18n.hpp"

namespace zul::viewer {
namespace {

MenuItem menu_action(std::string id, std::string title, std::string icon, bool enabled, std::function<void()> run,
                     std::string accel = {}) {
  MenuItem item;
  item.kind = MenuItem::Kind::Action;
  item.id = std::move(id);
  item.title = std::move(title);
  item.icon = std::move(icon);
  item.enabled = enabled;
  item.activate = std::move(run);
  item.accel = std::move(accel);
  return item;
}

// A key that does what the item does, shown beside it and bound to
// nothing: the window or the session's keyboard acts on it already, and
// bound to the item as well it would act twice.
MenuItem with_shown_key(MenuItem item, std::string key) {
  item.shown_key = std::move(key);
  return item;
}

// F11 puts the session window full screen and back, whatever has the
// keyboard in it: the item that does the same says so, unless the
// connection's own full-screen shortcut acts now (one key is shown).
MenuItem full_screen_key(MenuItem item, std::string connection_key) {
  return with_shown_key(std::move(item), connection_key.empty() ? "F11" : std::move(connection_key));
}

MenuItem menu_toggle(std::string id, std::string title, std::string icon, bool enabled, bool on,
                     std::function<void(bool)> set, std::string accel = {}) {
  MenuItem item;
  item.kind = MenuItem::Kind::Toggle;
  item.id = std::move(id);
  item.title = std::move(title);
  item.icon = std::move(icon);
  item.enabled = enabled;
  item.checked = on;
  item.set = std::move(set);
  item.accel = std::move(accel);
  return item;
}

MenuItem menu_divider() {
  MenuItem item;
  item.kind = MenuItem::Kind::Divider;
  return item;
}

MenuItem menu_submenu(std::string id, std::string title, std::string icon, bool enabled,
                      std::vector<MenuItem> children) {
  MenuItem item;
  item.kind = MenuItem::Kind::Submenu;
  item.id = std::move(id);
  item.title = std::move(title);
  item.icon = std::move(icon);
  item.enabled = enabled;
  item.children = std::move(children);
  return item;
}

MenuItem menu_label(std::string id, std::string title, std::string icon = {}) {
  MenuItem item;
  item.kind = MenuItem::Kind::Label;
  item.id = std::move(id);
  item.title = std::move(title);
  item.icon = std::move(icon);
  item.enabled = false;
  return item;
}

// A picker: one option per value, the current one checked.
MenuItem menu_choice(std::string id, std::string title, std::string icon, bool enabled,
                     const std::vector<std::pair<std::string, std::string>> &options, const std::string &current,
                     std::function<void(const std::string &)> choose) {
  MenuItem item;
  item.kind = MenuItem::Kind::Choice;
  item.id = id;
  item.title = std::move(title);
  item.icon = std::move(icon);
  item.enabled = enabled;
  for (const auto &[value, label] : options) {
    MenuItem option = menu_action(id + "." + value, label, {}, enabled, [choose, value = value] {
      if (choose) choose(value);
    });
    option.checked = value == current;
    item.children.push_back(std::move(option));
  }
  return item;
}

// A greyed item's label with why it is greyed ("High Pixel Density (no
// effect at scale 1)"): a GMenu item shows no tooltip, and greyed alone it
// left a person guessing. Enabled, or with no reason known, the title alone.
std::string why_greyed(std::string title, bool enabled, const std::string &why_not) {
  if (enabled || why_not.empty()) return title;
  return fmt::format("{} ({})", title, why_not);
}

// Why a session's feature is greyed, from the status the server gives it
// (0 not offered, 1 busy, 6 active; the states between on the way).
std::string feature_why_not(std::uint32_t status) {
  if (status == 0) return tr("not offered by this server");
  if (status == 1) return tr("busy on the remote computer");
  return tr("not ready on the remote computer");
}

bool menu_trimmed_empty(const std::string &text) {
  for (char c : text)
    if (c != ' ' && c != '\t') return false;
  return true;
}

}  // namespace

std::vector<Menu> build_menu_bar(const MenuInputs &in, const MenuCommands &c) {
  const bool connected = in.flow == MenuInputs::Flow::Connected;
  const bool start = in.flow == MenuInputs::Flow::Start;
  // An item of the session greyed on the start view says what to do first.
  // While the window connects or reconnects it says nothing more: the
  // window says what goes on, and a submenu's title that came and went
  // with each reconnection would rebuild its menu under the pointer.
  const std::string no_session = start ? tr("connect first") : std::string();
  // Greyed in a session by the server's status of the feature; before one,
  // for want of a session.
  auto feature = [&](std::uint32_t status) { return connected ? feature_why_not(status) : no_session; };
  const std::string not_offered = feature(0);
  auto window = [&in, &c](std::function<void()> run) -> std::function<void()> {
    return [has = in.has_window, front = c.bring_to_front, run] {
      if (!has) return;
      if (front) front();
      if (run) run();
    };
  };
  auto call = [](const std::function<void()> &f) -> std::function<void()> {
    return [f] {
      if (f) f();
    };
  };
  auto flag = [&c](std::string key) -> std::function<void(bool)> {
    return [set = c.set_flag, key = std::move(key)](bool on) {
      if (set) set(key, on);
    };
  };
  auto window_flag = [&in, &c](std::string key) -> std::function<void(bool)> {
    return [has = in.has_window, set = c.set_flag, key = std::move(key)](bool on) {
      if (has && set) set(key, on);
    };
  };
  auto window_choice = [&in, &c](std::string key) -> std::function<void(const std::string &)> {
    return [has = in.has_window, set = c.set_choice, key = std::move(key)](const std::string &v) {
      if (has && set) set(key, v);
    };
  };
  auto key = [&in](const char *action) -> std::string {
    if (!in.shortcut) return {};
    return in.shortcut(action).value_or("");
  };

  std::vector<Menu> bar;

  Menu app{"", {}};
  app.items.push_back(
      menu_action("app.about", fmt::format("About {}\u2026", app_name()), "info.circle", true, call(c.show_about)));
  // Connection Settings are what the next connection takes: changed
  // during a session they would act on nothing.
  app.items.push_back(menu_action("app.settings",
                                  why_greyed(tr("Connection Settings\u2026"), start || !in.has_window,
                                             tr("only before connecting")),
                                  "gear", start, window(c.show_settings), "<Control>comma"));
  bar.push_back(std::move(app));

  Menu file{tr("File"), {}};
  file.items.push_back(menu_action("file.new-window", tr("New Window"), "plus.rectangle", true, call(c.new_window)));
  // A connection file chosen in the file chooser, as the command line opens
  // one: a desktop has no other way to reach a file it did not associate.
  file.items.push_back(
      menu_action("file.open", tr("Open\u2026"), "folder", true, call(c.open_file), "<Control>o"));
  file.items.push_back(menu_action("file.close-window", tr("Close Window"), "xmark", true,
                                   [has = in.has_window, close = c.close_window] {
                                     if (has && close) close();
                                   }));
  bar.push_back(std::move(file));

  Menu view{tr("View"), {}};
  view.items.push_back(menu_toggle("view.metrics-in-toolbar", tr("Metrics in Toolbar"), "", true,
                                   in.metrics_in_toolbar, flag("metricsInToolbar")));
  view.items.push_back(menu_divider());
  view.items.push_back(
      menu_action("view.dashboard", why_greyed(tr("Dashboard\u2026"), connected, no_session), "info.circle", connected,
                  window(c.show_dashboard)));
  if (in.filestorage) {
    // Connected to a server that lists no files: the item says so.
    const bool listed = in.storage_list_status != 0;
    view.items.push_back(menu_action("view.file-storage",
                                     why_greyed(tr("File Storage\u2026"), connected && listed,
                                                connected ? tr("not offered by this server") : no_session),
                                     "externaldrive", connected && listed, window(c.show_filestorage)));
  }
  view.items.push_back(menu_divider());
  if (!in.full_screen) {
    const char *full_icon = "arrow.up.left.and.arrow.down.right.rectangle";
    if (in.monitor_count > 1 && connected) {
      const bool several = in.multi_monitor || in.monitor_count >= 2;
      auto select = [run = c.enter_multi_monitor](bool all) {
        return [run, all] {
          if (run) run(all);
        };
      };
      view.items.push_back(menu_submenu(
          "view.full-screen", tr("Full Screen"), full_icon, true,
          {full_screen_key(menu_action("view.full-screen.current", tr("Current Monitor"), full_icon, true,
                                       window(c.enter_full_screen)),
                           key("fullScreenCurrentMonitor")),
           menu_action("view.full-screen.selection", tr("Monitor Selection\u2026"), "rectangle.3.group", several,
                       window(select(false))),
           with_shown_key(menu_action("view.full-screen.all", tr("All Monitors"), "rectangle.grid.1x2", several,
                                      window(select(true))),
                          key("allMonitors"))}));
    } else {
      view.items.push_back(full_screen_key(
          menu_action("view.full-screen", tr("Full Screen"), full_icon, true, window(c.enter_full_screen)),
          key("fullScreenCurrentMonitor")));
    }
  }
  bar.push_back(std::move(view));

  Menu connection{tr("Connection"), {}};
  if (start) {
    connection.items.push_back(menu_action(
        "connection.connect",
        why_greyed(tr("Connect"), !menu_trimmed_empty(in.url_text) || in.has_sheet, tr("type an address first")), "",
        !menu_trimmed_empty(in.url_text) && !in.has_sheet,
        window([run = c.connect, text = in.url_text] {
          if (run) run(text);
        })));
  } else if (connected) {
    connection.items.push_back(with_shown_key(
        menu_action("connection.disconnect", tr("Disconnect"), "person.slash", true, window(c.disconnect)),
        key("disconnect")));
  } else {
    connection.items.push_back(menu_action("connection.cancel", tr("Cancel"), "", true, window(c.disconnect)));
  }
  connection.items.push_back(with_shown_key(
      menu_action("connection.send-sas", why_greyed(tr("Send Ctrl+Alt+Del"), in.sas == 6, feature(in.sas)), "key",
                  in.sas == 6, window(c.send_sas)),
      key("sendSAS")));
  connection.items.push_back(with_shown_key(menu_action("connection.lock-session",
                                                        why_greyed(tr("Lock OS Session"), in.lock_session == 6,
                                                                   feature(in.lock_session)),
                                                        "lock", in.lock_session == 6, window(c.lock_session)),
                                            key("lockSession")));
  connection.items.push_back(menu_divider());
  connection.items.push_back(
      menu_action("connection.save-as", why_greyed(tr("Save As\u2026"), connected, no_session), "square.and.arrow.down",
                  connected, window(c.save_as)));
  if (in.screenshot_enabled) {
    const bool can = connected && in.screenshot == 6;
    connection.items.push_back(menu_action("connection.screenshot",
                                           why_greyed(tr("Save Screenshot\u2026"), can, feature(in.screenshot)),
                                           "camera", can, window(c.take_screenshot)));
  }
  connection.items.push_back(menu_divider());

  // Devices.
  std::vector<MenuItem> devices;
  devices.push_back(menu_toggle("devices.speakers", why_greyed(tr("Speakers"), in.audio != 0, not_offered),
                                "speaker.wave.2", in.audio != 0, in.playback, window_flag("playback")));
  devices.push_back(menu_toggle("devices.microphone", why_greyed(tr("Microphone"), in.mic != 0, not_offered),
                                "mic", in.mic != 0, in.microphone, window_flag("microphone")));
  devices.push_back(menu_divider());
  if (in.webcams.empty()) {
    // With no camera the submenu says so, as Removable devices does (it
    // offered a greyed "None" alone, which told nothing).
    // An item of its own: the picker's radio action is never turned into
    // a plain one (the kinds under one name, swapped as a camera came,
    // corrupted the heap now and then).
    devices.push_back(menu_submenu("devices.no-camera", tr("Camera"), "web.camera", true,
                                   {menu_label("devices.no-camera.label", tr("No camera connected"))}));
  } else {
    std::vector<std::pair<std::string, std::string>> cameras{{"", tr("None")}};
    for (const auto &name : in.webcams) cameras.emplace_back(name, name);
    const std::string camera_why = in.cam == 0 ? not_offered : tr("in use");
    devices.push_back(menu_choice("devices.camera", why_greyed(tr("Camera"), !in.webcam_in_use && in.cam != 0, camera_why),
                                  "web.camera", !in.webcam_in_use && in.cam != 0, cameras, in.webcam.value_or(""),
                                  window_choice("webcam")));
  }
  devices.push_back(menu_divider());
  const bool smartcard = in.smartcard != 0 && in.smartcard != 1;
  devices.push_back(menu_toggle("devices.smartcard", why_greyed(tr("Smartcard"), smartcard, feature(in.smartcard)),
                                "", smartcard, in.smartcard_on, window_flag("smartcard")));
  if (in.usb_problem) {
    // Greyed lines: a GMenu item shows no tooltip, and a submenu's title
    // cannot be greyed.
    devices.push_back(menu_divider());
    devices.push_back(
        menu_label("devices.removable.unavailable", fmt::format("{}: {}", tr("Removable devices"), in.usb_problem->what)));
    devices.push_back(menu_label("devices.removable.todo", in.usb_problem->todo));
  } else if (in.usb_service_status != 0 && in.usb_service_status != 1) {
    devices.push_back(menu_divider());
    std::vector<MenuItem> usb;
    std::vector<const MenuInputs::Device *> forbidden;
    for (const auto &d : in.devices) {
      if (!d.shareable) {
        forbidden.push_back(&d);
        continue;
      }
      usb.push_back(menu_toggle("usb." + d.id, why_greyed(d.name, !d.busy, tr("in use")), "", !d.busy, d.on,
                                [has = in.has_window, front = c.bring_to_front, share = c.usb_share, id = d.id](bool on) {
                                  if (!has) return;
                                  if (front) front();
                                  if (share) share(id, on);
                                }));
    }
    if (in.devices.empty()) usb.push_back(menu_label("usb.none", tr("No devices connected")));
    if (!forbidden.empty()) {
      usb.push_back(menu_divider());
      std::vector<MenuItem> not_shareable;
      for (const auto *d : forbidden) {
        not_shareable.push_back(menu_action("usb.forbidden." + d->id, d->name, "", true,
                                            window([copy = c.usb_copy_filter, id = d->id] {
                                              if (copy) copy(id);
                                            })));
      }
      usb.push_back(menu_submenu("usb.not-shareable", tr("Not shareable"), "", true, std::move(not_shareable)));
    }
    devices.push_back(
        menu_submenu("devices.removable",
                     why_greyed(tr("Removable devices"), in.usb_sharing_allowed, tr("not allowed by this server")), "",
                     in.usb_sharing_allowed, std::move(usb)));
  }
  connection.items.push_back(menu_submenu("connection.devices", why_greyed(tr("Devices"), connected, no_session),
                                          "switch.2", connected, std::move(devices)));
  connection.items.push_back(menu_divider());

  // Display.
  std::vector<MenuItem> display;
  std::vector<std::pair<std::string, std::string>> resolutions{{"auto", tr("Auto")}};
  if (in.current_resolution) resolutions.emplace_back("current", *in.current_resolution);
  {
    // One choice, so that the resolution in use shows its mark: Auto, the
    // session's current size, then (after a divider) the built-in sizes.
    const bool can = in.supports_resize && in.is_exclusive;
    const std::string why = !in.supports_resize ? tr("this server keeps its size") : tr("shared with other viewers");
    MenuItem choice = menu_choice("display.resolution", why_greyed(tr("Resolution"), can, why), "", can, resolutions,
                                  in.resolution, window_choice("resolution"));
    if (!in.fixed_resolutions.empty()) {
      choice.children.push_back(menu_divider());
      for (const auto &[w, h] : in.fixed_resolutions) {
        const std::string value = fmt::format("{}x{}", w, h);
        MenuItem option = menu_action("display.resolution." + value, value, "", can,
                                      [set = window_choice("resolution"), value] { set(value); });
        option.checked = in.resolution == value;
        choice.children.push_back(std::move(option));
      }
    }
    display.push_back(std::move(choice));
  }
  display.push_back(menu_toggle("display.high-pixel-density",
                                why_greyed(tr("High Pixel Density"), in.high_pixel_density_usable, in.high_pixel_density_why_not),
                                "", in.high_pixel_density_usable,
                                in.high_pixel_density, window_flag("highPixelDensity")));
  display.push_back(menu_toggle("display.high-color-accuracy",
                                why_greyed(tr("High Color Accuracy"), in.supports_reconfigure, not_offered), "",
                                in.supports_reconfigure, in.high_color_accuracy, window_flag("highColorAccuracy")));
  display.push_back(menu_toggle("display.avsync", tr("Accurate Audio/Video Synchronization"), "", true,
                                in.enhanced_avsync, window_flag("enhancedAvsync")));
  display.push_back(menu_divider());
  display.push_back(menu_choice("display.streaming-mode", tr("Optimize Streaming For"), "", true,
                                {{"smooth", tr("Responsiveness")}, {"sharp", tr("Image Quality")}}, in.streaming_mode,
                                window_choice("streamingMode")));
  if (in.seamless_ui) {
    display.push_back(menu_divider());
    display.push_back(menu_action(
        "display.seamless",
        why_greyed(in.seamless_active ? tr("Switch to Classic Mode") : tr("Switch to Native Application Mode"),
                   in.is_exclusive, tr("shared with other viewers")),
        "", in.is_exclusive, window(c.toggle_seamless)));
  }
  // Greyed while the session's display is set up (its first layout on the
  // way), without a word: a title that changed then rebuilt the menu's
  // section under a pointer resting on it.
  connection.items.push_back(menu_submenu("connection.display", why_greyed(tr("Display"), !start, no_session), "display",
                                          connected && in.client_status == 3, std::move(display)));

  // Keyboard.
  std::vector<MenuItem> keyboard;
  if (in.server_os_family && *in.server_os_family == 3) {
    keyboard.push_back(menu_label("keyboard.not-applicable", tr("Not applicable to macOS server"), "info.circle"));
  } else {
    std::vector<std::pair<std::string, std::string>> options, commands;
    for (std::size_t i = 0; i < in.option_key_modes.size(); ++i) options.emplace_back(std::to_string(i), in.option_key_modes[i]);
    for (std::size_t i = 0; i < in.command_key_modes.size(); ++i) commands.emplace_back(std::to_string(i), in.command_key_modes[i]);
    keyboard.push_back(menu_choice("keyboard.option-key", tr("Alt Key"), "", true, options,
                                   std::to_string(in.option_key_mode), window_choice("optionKeyMode")));
    keyboard.push_back(menu_choice("keyboard.command-key", tr("Super Key on the Remote"), "", true, commands,
                                   std::to_string(in.command_key_mode), window_choice("commandKeyMode")));
  }
  connection.items.push_back(
      menu_submenu("connection.keyboard", why_greyed(tr("Keyboard"), connected, no_session), "keyboard", connected,
                   std::move(keyboard)));

  // Mouse.
  std::vector<MenuItem> mouse;
  if (in.relative_mode_available) {
    mouse.push_back(with_shown_key(
        menu_toggle("mouse.relative", tr("Relative Mode"), "", true, in.relative_mode, window_flag("relativeMode")),
        key("relativeMode")));
  }
  mouse.push_back(menu_toggle("mouse.control-click", tr("Ctrl + Left Click as Right Click"), "", true,
                              in.control_click_right, window_flag("controlClickAsRightClick")));
  connection.items.push_back(menu_submenu("connection.mouse", why_greyed(tr("Mouse"), connected, no_session),
                                          "computermouse", connected, std::move(mouse)));
  // In a session the server decides whether the time zone is redirected:
  // the switch is the person's only while the server leaves it to them.
  // A server that keeps it off (or never offers it) has the item greyed,
  // as for the other features a server lacks; one that keeps it on has it
  // greyed and saying so, as a greyed check mark is not drawn and the
  // person's own setting, shown instead, would be untrue. Neither label is
  // wider than the switch's, so the menu and its submenus keep their
  // places.
  const bool timezone_chosen_here = !connected || in.timezone_setting == 2;
  const bool timezone_forced_on = connected && in.timezone_setting == 1;
  connection.items.push_back(menu_toggle(
      "connection.timezone",
      timezone_forced_on ? tr("Time Zone: Redirected")
                         : why_greyed(tr("Time Zone Redirection"), connected, no_session),
      "",
      connected && timezone_chosen_here, timezone_chosen_here ? in.timezone_redirection : timezone_forced_on,
      window_flag("timezoneRedirection")));
  bar.push_back(std::move(connection));

  Menu help{tr("Help"), {}};
  help.items.push_back(menu_action("help.welcome", tr("Welcome"), "", in.help_welcome, call(c.open_welcome)));
  help.items.push_back(menu_action("help.troubleshooting", tr("Troubleshooting"), "", in.help_troubleshooting,
                                   call(c.open_troubleshooting)));
  help.items.push_back(menu_action("help.release-notes", tr("Release Notes"), "", in.help_release_notes,
                                   call(c.open_release_notes)));
  bar.push_back(std::move(help));
  return bar;
}

void read_menu_settings(const Settings &s, MenuInputs &in) {
  in.playback = s.playback().get();
  in.microphone = s.microphone().get();
  in.smartcard_on = s.smartcard().get();
  in.timezone_redirection = s.timezone_redirection().get();
  in.high_pixel_density = s.high_pixel_density().get();
  in.high_color_accuracy = s.high_color_accuracy().get();
  in.enhanced_avsync = s.enhanced_avsync().get();
  in.relative_mode = s.relative_mode().get();
  in.control_click_right = s.control_click_as_right_click().get();
  in.webcam = s.webcam().get();
  in.streaming_mode = std::string(raw_value(s.streaming_mode().get()));
  const Resolution &r = s.resolution().get();
  if (std::holds_alternative<Resolution::Auto>(r.value)) {
    in.resolution = "auto";
  } else if (const auto *c = std::get_if<Resolution::Current>(&r.value)) {
    in.resolution = "current";
    in.current_resolution = c->label;
  } else {
    in.resolution = r.description();
  }
  // The choices' values are their places in these lists.
  in.option_key_modes = {label(OptionKeyMode::Local), label(OptionKeyMode::Alt)};
  in.command_key_modes = {label(CommandKeyMode::Control), label(CommandKeyMode::Meta)};
  in.option_key_mode = s.option_key_mode().get() == OptionKeyMode::Alt ? 1 : 0;
  in.command_key_mode = s.command_key_mode().get() == CommandKeyMode::Meta ? 1 : 0;
}

bool apply_menu_flag(Settings &s, const std::string &key, bool on) {
  using Setter = void (Settings::*)(bool);
  static const std::pair<const char *, Setter> kFlags[] = {
      {"playback", &Settings::set_playback},
      {"microphone", &Settings::set_microphone},
      {"smartcard", &Settings::set_smartcard},
      {"timezoneRedirection", &Settings::set_timezone_redirection},
      {"highPixelDensity", &Settings::set_high_pixel_density},
      {"highColorAccuracy", &Settings::set_high_color_accuracy},
      {"enhancedAvsync", &Settings::set_enhanced_avsync},
      {"relativeMode", &Settings::set_relative_mode},
      {"controlClickAsRightClick", &Settings::set_control_click_as_right_click},
  };
  for (const auto &[name, set] : kFlags) {
    if (key == name) {
      (s.*set)(on);
      return true;
    }
  }
  return false;
}

namespace {

// "WxH" with both numbers above 0.
std::optional<Resolution> menu_fixed_resolution(const std::string &text) {
  const auto x = text.find('x');
  if (x == std::string::npos) return std::nullopt;
  std::uint32_t w = 0, h = 0;
  const char *end = text.data() + text.size();
  const auto [pw, ew] = std::from_chars(text.data(), text.data() + x, w);
  const auto [ph, eh] = std::from_chars(text.data() + x + 1, end, h);
  if (ew != std::errc() || eh != std::errc() || pw != text.data() + x || ph != end || w == 0 || h == 0)
    return std::nullopt;
  return Resolution::fixed(w, h);
}

}  // namespace

bool apply_menu_choice(Settings &s, const std::string &key, const std::string &value) {
  if (key == "webcam") {
    s.set_webcam(value.empty() ? std::nullopt : std::optional<std::string>(value));
  } else if (key == "streamingMode") {
    s.set_streaming_mode(value == "sharp" ? StreamingMode::Sharp : StreamingMode::Smooth);
  } else if (key == "optionKeyMode") {
    s.set_option_key_mode(value == "1" ? OptionKeyMode::Alt : OptionKeyMode::Local);
  } else if (key == "commandKeyMode") {
    s.set_command_key_mode(value == "1" ? CommandKeyMode::Meta : CommandKeyMode::Control);
  } else if (key == "resolution") {
    // "current" is the size the session has: nothing to change.
    if (value == "auto") {
      s.set_resolution(Resolution::automatic());
    } else if (auto fixed = menu_fixed_resolution(value)) {
      s.set_resolution(*fixed);
    } else {
      return value == "current";
    }
  } else {
    return false;
  }
  return true;
}

namespace {

const MenuItem *menu_find_in(const std::vector<MenuItem> &items, const std::string &id) {
  for (const auto &item : items) {
    if (item.id == id && item.kind != MenuItem::Kind::Divider) return &item;
    if (const auto *found = menu_find_in(item.children, id)) return found;
  }
  return nullptr;
}

}  // namespace

const MenuItem *find_menu_item(const std::vector<Menu> &bar, const std::string &id) {
  for (const auto &menu : bar) {
    if (const auto *found = menu_find_in(menu.items, id)) return found;
  }
  return nullptr;
}

std::string menu_label_text(const std::string &title) {
  std::string out;
  out.reserve(title.size());
  for (char c : title) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

}  // namespace zul::viewer
