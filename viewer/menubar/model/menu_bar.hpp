// The viewer's menu bar as a toolkit-free model over the focused session
// window: which menus and items exist, which are enabled or checked, and what
// each runs. It is rebuilt whenever a value it reads changes; the gtkmm side
// renders it as a GMenu with GActions. Every command about a session acts on
// the focused window (brought to the front first) and does nothing without
// one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zul::viewer {

class Settings;

struct MenuItem {
  enum class Kind { Action, Toggle, Choice, Submenu, Divider, Label };
  Kind kind = Kind::Action;
  std::string id;     // unique within the bar ("connection.connect", ...)
  std::string title;
  std::string icon;   // a symbol name, may be empty
  std::string accel;  // a shortcut text ("<Control>comma"), may be empty
  // A key the window acts on by itself ("F11"), shown beside the item as
  // its shortcut and bound to nothing: bound as the item's accelerator too,
  // it would act twice.
  std::string shown_key;
  bool enabled = true;
  bool checked = false;                    // toggles and choices
  std::vector<MenuItem> children;          // submenus; a choice's options
  std::function<void()> activate;          // actions, options
  std::function<void(bool)> set;           // toggles
};

struct Menu {
  std::string title;  // "" for the application menu
  std::vector<MenuItem> items;
};

// Everything the menus read, as plain values (the focused window's models,
// the preferences, the registry).
struct MenuInputs {
  bool has_window = false;
  enum class Flow { Start, Connected, Other };
  Flow flow = Flow::Start;
  std::string url_text;
  bool has_sheet = false;
  bool full_screen = false;
  bool multi_monitor = false;
  int monitor_count = 1;
  bool webcam_in_use = false;  // another window's camera is active

  // Session status values (feature statuses: 0 not available ... 6 active).
  std::uint32_t client_status = 5;
  std::uint32_t sas = 0, lock_session = 0, screenshot = 0, audio = 0, mic = 0, cam = 0, smartcard = 0;
  bool usb_sharing_allowed = false, supports_resize = false, supports_reconfigure = false, is_exclusive = true,
       relative_mode_available = false, seamless_active = false;
  std::optional<std::int32_t> server_os_family;
  std::vector<std::string> webcams;
  std::optional<std::string> current_resolution;  // its label
  std::vector<std::pair<int, int>> fixed_resolutions;
  std::uint32_t storage_list_status = 0;
  // The server's say over the time zone's redirection: 0 always off, 1
  // always on, 2 the person's choice.
  std::uint32_t timezone_setting = 0;

  // The user guide's pages that have an address (the Help items; one
  // without an address is disabled: clicking it could open nothing).
  bool help_welcome = false, help_troubleshooting = false, help_release_notes = false;

  // Preferences.
  bool metrics_in_toolbar = false, filestorage = false, screenshot_enabled = false, seamless_ui = false;

  // The window's settings.
  bool playback = false, microphone = false, smartcard_on = false, timezone_redirection = false,
       high_pixel_density = false, high_color_accuracy = false, enhanced_avsync = false, relative_mode = false,
       control_click_right = false;
  // Whether High Pixel Density can act in this window (its screen's scale,
  // a remote that follows the window): greyed where not.
  bool high_pixel_density_usable = true;
  std::string high_pixel_density_why_not;  // short, for the greyed item's label
  std::optional<std::string> webcam;
  std::string streaming_mode = "smooth";  // or "sharp"
  std::string resolution = "auto";
  std::vector<std::string> option_key_modes, command_key_modes;  // labels, in their order
  int option_key_mode = 0, command_key_mode = 0;

  // Removable devices: service status 0 not installed, 1 not running.
  std::uint32_t usb_service_status = 0;
  // With the service not installed, not running, refusing this user or
  // held by another session while the session offers sharing: what is
  // wrong ("USB service isn't installed") and what to do, shown in place of
  // the devices (Removable devices was left out, and a person never learnt
  // that the server offered it, or said "No devices connected").
  struct UsbProblem {
    std::string what, todo;
  };
  std::optional<UsbProblem> usb_problem;
  struct Device {
    std::string id, name;
    bool on = false, busy = false, shareable = true;
  };
  std::vector<Device> devices;

  // The focused window's shortcut for a menu action ("sendSAS",
  // "lockSession", "fullScreenCurrentMonitor", ...) in the toolkit's
  // accelerator text, while it acts in that window; shown beside the item
  // and bound to nothing (the session's keyboard acts on it).
  std::function<std::optional<std::string>(const std::string &action)> shortcut;
};

// What the items run; a command left empty does nothing.
struct MenuCommands {
  std::function<void()> show_about, new_window, open_file, close_window, open_welcome, open_troubleshooting,
      open_release_notes;
  // Window commands: run on the focused window after it was brought to the
  // front; none of them is run without a focused window.
  std::function<void()> bring_to_front, show_settings, show_dashboard, show_filestorage, enter_full_screen,
      disconnect, send_sas, lock_session, save_as, take_screenshot, toggle_seamless;
  std::function<void(bool select_all)> enter_multi_monitor;
  std::function<void(const std::string &)> connect;
  std::function<void(const std::string &device_id, bool share)> usb_share;
  std::function<void(const std::string &device_id)> usb_copy_filter;
  // Writes to the preferences and to the window's settings, by key
  // ("metricsInToolbar", "playback", "webcam", "resolution", ...).
  std::function<void(const std::string &key, bool)> set_flag;
  std::function<void(const std::string &key, const std::string &)> set_choice;
};

std::vector<Menu> build_menu_bar(const MenuInputs &in, const MenuCommands &commands);

// A title as GTK's menus are given it: they read an underscore as the mark
// of the letter after it (the Alt key's letter) and show it not, so each
// underscore of the title's own is doubled ("my_desk" showed "mydesk").
std::string menu_label_text(const std::string &title);

// The window's settings as the menus show them (the "The window's
// settings" part of `in`).
void read_menu_settings(const Settings &settings, MenuInputs &in);
// A menu's toggle or choice, by the key the items name ("playback",
// "resolution", ...), written into the window's settings, which the session
// follows; false for a key that is no setting of the window.
bool apply_menu_flag(Settings &settings, const std::string &key, bool on);
bool apply_menu_choice(Settings &settings, const std::string &key, const std::string &value);

// Finds an item by id anywhere in the bar (tests and the renderer).
const MenuItem *find_menu_item(const std::vector<Menu> &bar, const std::string &id);

}  // namespace zul::viewer
