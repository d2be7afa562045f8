// What the session toolbars' buttons and popovers show, worked out from the
// window's models without a toolkit: the session button's badges, rows and
// sections, the collaborator and notification rows, the display popover's
// rows with its locks and tooltips, the input popover's sections, the
// multi-monitor button's rows, the shared icon column of a popover section,
// and the controls of the full-screen and seamless toolbars.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/notifications.hpp"
#include "flow/flow_client.hpp"
#include "model/settings.hpp"
#include "toolbar/model/menu_actions.hpp"

namespace zul::viewer::toolbar {

// The icon column of a group of labels: the widest natural icon width (0
// for none); a stored width of 0 or less (or not a number) frames nothing.
double icon_column_width(const std::vector<double> &natural_widths);
std::optional<double> icon_frame_width(double stored);

// The collaborators the session button lists: everyone but the local user,
// whose own entry stays when it stands for other connections (2 or more).
std::vector<Collaborator> others(const std::vector<Collaborator> &collaborators,
                                 const std::optional<std::string> &username);
// The other client connections of the session.
std::int64_t otherClients(const std::vector<Collaborator> &collaborators, const std::optional<std::string> &username);

enum class DotColour { None, Red, Orange, Blue, Accent };
DotColour notification_dot(const Notifications &notifications);

struct CommandRow {
  std::string label;
  std::string symbol;
  std::optional<std::string> shortcut_label;
  bool enabled = true;
  bool destructive = false;
};
// The session button's command section: Disconnect; Send Ctrl+Alt+Del and
// Lock OS Session while their feature exists (enabled while active, 6).
std::vector<CommandRow> session_command_rows(const MenuActions &actions, std::uint32_t sas, std::uint32_t lock_session,
                                             const KeyOverrides &overrides = {});

inline constexpr std::size_t kCollaboratorRowsShown = 50;

struct CollaboratorRowModel {
  std::string username;
  std::int64_t count = 0;
  bool show_disconnect = false;
  std::optional<std::string> caption;  // "N clients" from 2
};
CollaboratorRowModel collaborator_row(const Collaborator &c, const std::optional<std::string> &username, bool is_owner);

struct NotificationRowModel {
  std::string symbol;  // of the severity
  DotColour colour = DotColour::Blue;
  std::string title, message;
  enum class Command { None, ShowInFolder, Reset } command = Command::None;
  std::string command_symbol, command_help;
  bool dismissible = false;
  bool tap_opens = false;  // a trusted download opens on a tap
};
NotificationRowModel notification_row(const NotificationEntry &entry);

struct SessionPopoverModel {
  std::optional<std::string> username;
  std::string role;  // "Owner" / "Collaborator"
  std::vector<CommandRow> commands;
  std::vector<NotificationEntry> pinned;
  std::vector<NotificationEntry> unpinned;  // newest first
  bool clear_all = false;                   // 2 or more unpinned
  // The first kCollaboratorRowsShown of the others; `more_collaborators`
  // says how many more there are ("and K more"): a list is as long as the
  // server makes it, and a row is several widgets.
  std::vector<CollaboratorRowModel> collaborators;
  std::size_t more_collaborators = 0;
  std::string more_collaborators_text;  // "" when none
  bool disconnect_all = false;  // owner with 2 or more others
  std::int64_t badge = 0;       // otherClients, shown from 1
  DotColour dot = DotColour::None;
  bool notifications_section() const { return !pinned.empty() || !unpinned.empty(); }
};
struct SessionFacts {
  std::optional<std::string> username;
  bool is_owner = false;
  std::vector<Collaborator> collaborators;
  std::uint32_t sas = 0, lock_session = 0;
};
SessionPopoverModel session_popover(const SessionFacts &facts, const Notifications &notifications,
                                    const MenuActions &actions, const KeyOverrides &overrides = {});

// The display popover.
struct DisplayPopoverModel {
  bool form_enabled = false;
  std::string form_tooltip;  // "" while streaming
  bool resolution_picker = false;
  bool picker_enabled = false;
  std::string picker_tooltip;
  struct Row {
    std::string text;
    Resolution value;
  };
  std::vector<Row> rows;          // Auto, current, then the fixed ones
  std::optional<std::size_t> divider_before;  // index of the first fixed row
  bool high_color_accuracy = false;
  // High Pixel Density: usable only where it changes what the window shows
  // or asks for; the subtitle says what it does here, or why it cannot.
  bool high_pixel_density_enabled = true;
  std::string high_pixel_density_subtitle;
};
struct DisplayFacts {
  std::uint32_t status = 5;
  bool supports_resize = false, supports_reconfigure = false, is_exclusive = true;
  std::optional<Resolution> current_resolution;
  std::vector<Resolution> fixed_resolutions;
  // The window's scale (device pixels per point) and the highest of the
  // computer's monitors; whether the resolution is Auto.
  double window_scale = 1, highest_monitor_scale = 1;
  bool resolution_auto = true;
};
DisplayPopoverModel display_popover(const DisplayFacts &facts);

// The input popover.
struct InputPopoverModel {
  bool keyboard_section = true;
  bool relative_mode_toggle = false;
  std::string relative_mode_title;
};
InputPopoverModel input_popover(const std::optional<ServerInfo> &server, bool relative_mode_supported,
                                const MenuActions &actions);

// The multi-monitor button's two rows: Monitor Selection… (false) and All
// Monitors (true).
struct MultiMonitorRow {
  std::string label, symbol;
  std::optional<std::string> shortcut_label;  // none or empty: not shown
  bool select_all = false;
};
std::vector<MultiMonitorRow> multi_monitor_rows(const MenuActions &actions, const KeyOverrides &overrides = {});

// The toolbars' controls in order.
enum class ToolbarControl { TrafficLights, Settings, MultiMonitor, Filestorage, Devices, Display, Input, Printer, Dashboard, Session };
std::vector<ToolbarControl> fullscreen_toolbar_controls(bool is_start, bool is_connected, bool filestorage);
std::vector<ToolbarControl> seamless_toolbar_controls(bool filestorage);
// The windowed header bar: the full-screen toolbar's controls without its
// window buttons (the header bar has the desktop's own); with two screens
// or more, a connected session's bar begins with "Multi Monitor".
std::vector<ToolbarControl> window_toolbar_controls(bool is_start, bool is_connected, bool filestorage,
                                                    int monitors = 1);
// The seamless row's height: the measured one, else 38 points.
double seamless_row_height(double toolbar_height);

}  // namespace zul::viewer::toolbar
