/*
 * Turns session facts, collaborators, notifications and server capabilities into plain rows and
 * flags for the toolbar's popovers, and picks which controls each kind of toolbar shows. The
 * functions keep no state, so a result is a snapshot to be rebuilt when its inputs change.
 * session_popover draws most of the helpers together, and its rows and badge share one rule: the
 * user's own current client is not counted.
 */
#include "toolbar/model/toolbar_buttons.hpp"

#include <algorithm>
#include <cmath>

#include "platform/i18n.hpp"
#include "session/model/display_views.hpp"

namespace zul::viewer::toolbar {

namespace {

// Fills the first placeholder of the translated text; a translation without one is returned as it
// is.
std::string buttons_format_count(const char *key, std::int64_t n) {
  std::string text = tr(key);
  if (const auto at = text.find("%lld"); at != std::string::npos) text.replace(at, 4, std::to_string(n));
  return text;
}

}  // namespace

// Starting from zero means an empty list gives 0, and negative or NaN widths are passed over.
double icon_column_width(const std::vector<double> &natural_widths) {
  double widest = 0;
  for (const double w : natural_widths)
    if (w > widest) widest = w;
  return widest;
}

// Zero and negative widths also count as nothing stored.
std::optional<double> icon_frame_width(double stored) {
  if (!(stored > 0)) return std::nullopt;  // also NaN
  return stored;
}

// The user's own entry stays when it has two or more clients, since at least one of them is
// another device or window. Without a username nobody can be told apart, so the list is returned
// whole.
std::vector<Collaborator> others(const std::vector<Collaborator> &collaborators,
                                 const std::optional<std::string> &username) {
  if (!username) return collaborators;
  std::vector<Collaborator> out;
  for (const auto &c : collaborators)
    if (c.username != *username || c.num_clients >= 2) out.push_back(c);
  return out;
}

std::int64_t otherClients(const std::vector<Collaborator> &collaborators, const std::optional<std::string> &username) {
  std::int64_t sum = 0;
  for (const auto &c : others(collaborators, username)) {
    sum += c.num_clients;
    // Takes off this client. With the user on 3 clients and one other person on 1, the sum is 3 -
    // 1 + 1 = 3.
    if (username && c.username == *username) sum -= 1;
  }
  return sum;
}

// The most severe kind present decides the colour, so the order of the tests matters.
DotColour notification_dot(const Notifications &n) {
  if (n.hasErrors()) return DotColour::Red;
  if (n.hasWarnings()) return DotColour::Orange;
  if (!n.isEmpty()) return DotColour::Blue;
  return DotColour::None;
}

// For sas and lock, 0 leaves the row out, 6 shows it enabled and any other value shows it
// disabled. Disconnect comes first and is there in every case.
std::vector<CommandRow> session_command_rows(const MenuActions &actions, std::uint32_t sas, std::uint32_t lock,
                                             const KeyOverrides &overrides) {
  std::vector<CommandRow> rows;
  const auto row = [&](const MenuAction &a, const char *symbol, bool enabled, bool destructive) {
    rows.push_back({a.label, symbol, a.shortcutLabel(overrides), enabled, destructive});
  };
  row(actions.disconnect(), "person.slash", true, true);
  if (sas != 0) row(actions.sendSAS(), "key", sas == 6, false);
  if (lock != 0) row(actions.lockSession(), "lock", lock == 6, false);
  return rows;
}

CollaboratorRowModel collaborator_row(const Collaborator &c, const std::optional<std::string> &username,
                                      bool is_owner) {
  CollaboratorRowModel row;
  row.username = c.username;
  row.count = static_cast<std::int64_t>(c.num_clients) - (username && c.username == *username ? 1 : 0);
  row.show_disconnect = is_owner;
  // The caption goes by the reduced count: the user's own entry with 2 clients has count 1 and
  // gets none.
  if (row.count >= 2) row.caption = buttons_format_count("%lld clients", row.count);
  return row;
}

NotificationRowModel notification_row(const NotificationEntry &entry) {
  NotificationRowModel row;
  switch (entry.severity) {
    case NotificationSeverity::info:
      row.symbol = "info.circle.fill", row.colour = DotColour::Blue;
      break;
    case NotificationSeverity::warning:
      row.symbol = "exclamationmark.circle.fill", row.colour = DotColour::Orange;
      break;
    case NotificationSeverity::error:
      row.symbol = "xmark.circle.fill", row.colour = DotColour::Red;
      break;
  }
  row.title = entry.title;
  row.message = entry.message;
  // An entry without an action leaves the command fields at their defaults. A download gets the
  // folder command, and every other kind of action gets Reset.
  if (entry.action) {
    if (const auto *download = std::get_if<DownloadAction>(&*entry.action)) {
      row.command = NotificationRowModel::Command::ShowInFolder;
      row.command_symbol = "folder.fill";
      row.command_help = tr("Show in Folder");
      row.tap_opens = download->trusted;
    } else {
      row.command = NotificationRowModel::Command::Reset;
      row.command_symbol = "arrow.counterclockwise.circle.fill";
      row.command_help = tr("Reset");
    }
  }
  // A pinned entry cannot be dismissed from its row.
  row.dismissible = !entry.pinned;
  return row;
}

SessionPopoverModel session_popover(const SessionFacts &f, const Notifications &notifications,
                                    const MenuActions &actions, const KeyOverrides &overrides) {
  SessionPopoverModel m;
  m.username = f.username;
  m.role = f.is_owner ? tr("Owner") : tr("Collaborator");
  m.commands = session_command_rows(actions, f.sas, f.lock_session, overrides);
  m.pinned = notifications.pinned();
  m.unpinned = notifications.unpinned();
  // Shown in the reverse of the order in which the notifications hand them over.
  std::reverse(m.unpinned.begin(), m.unpinned.end());
  // With a single entry its own row does the job, so the common command appears from two on.
  m.clear_all = m.unpinned.size() >= 2;
  const auto list = others(f.collaborators, f.username);
  for (const auto &c : list) {
    if (m.collaborators.size() == kCollaboratorRowsShown) break;
    m.collaborators.push_back(collaborator_row(c, f.username, f.is_owner));
  }
  // The rows are at most as many as the list, so this unsigned difference cannot wrap.
  m.more_collaborators = list.size() - m.collaborators.size();
  if (m.more_collaborators > 0)
    m.more_collaborators_text = buttons_format_count("and %lld more", static_cast<std::int64_t>(m.more_collaborators));
  // Counts the whole list, including collaborators past the row limit.
  m.disconnect_all = f.is_owner && list.size() >= 2;
  // Counts clients and not rows, so one collaborator with 3 clients adds 3 to the badge.
  m.badge = otherClients(f.collaborators, f.username);
  m.dot = notification_dot(notifications);
  return m;
}

// The tooltips carry the reason a part is disabled and are empty while it is enabled.
DisplayPopoverModel display_popover(const DisplayFacts &f) {
  DisplayPopoverModel m;
  const bool streaming = f.status == 3;
  m.form_enabled = streaming;
  m.form_tooltip = streaming ? std::string() : tr("Display configuration is locked.");
  m.resolution_picker = f.supports_resize;
  m.picker_enabled = f.is_exclusive;
  m.picker_tooltip = f.is_exclusive ? std::string() : tr("Not available while collaborating.");
  if (f.supports_resize) {
    m.rows.push_back({tr("Auto"), Resolution::automatic()});
    if (f.current_resolution) m.rows.push_back({f.current_resolution->description(), *f.current_resolution});
    if (!f.fixed_resolutions.empty()) {
      // Taken before the fixed rows are added, so it is the index of the first of them: 1 after
      // Auto alone, 2 when the current resolution is listed too.
      m.divider_before = m.rows.size();
      for (const auto &r : f.fixed_resolutions) m.rows.push_back({r.description(), r});
    }
  }
  m.high_color_accuracy = f.supports_reconfigure;
  // The fields are given by position and must follow the order of the struct.
  const auto density = session::high_pixel_density_use(
      {f.window_scale, f.highest_monitor_scale, f.supports_resize, f.is_exclusive, f.resolution_auto});
  m.high_pixel_density_enabled = density.enabled;
  m.high_pixel_density_subtitle = density.subtitle;
  return m;
}

InputPopoverModel input_popover(const std::optional<ServerInfo> &server, bool relative_mode_supported,
                                const MenuActions &actions) {
  InputPopoverModel m;
  // Left out only for a known server with os_family 3; while the server is unknown the section
  // shows.
  m.keyboard_section = !(server && server->os_family == 3);
  m.relative_mode_toggle = relative_mode_supported;
  m.relative_mode_title = actions.relativeMode().label;
  return m;
}

std::vector<MultiMonitorRow> multi_monitor_rows(const MenuActions &actions, const KeyOverrides &overrides) {
  const auto selection = actions.monitorSelection();
  const auto all = actions.allMonitors();
  // The selection action has no shortcut of its own, so its row shows one only through a user
  // override.
  return {{selection.label, "rectangle.3.group", selection.shortcutLabel(overrides), false},
          {all.label, "rectangle.grid.1x2", all.shortcutLabel(overrides), true}};
}

// The vector's order is the order of the controls. The two flags act separately, and with both
// false only the traffic lights remain.
std::vector<ToolbarControl> fullscreen_toolbar_controls(bool is_start, bool is_connected, bool filestorage) {
  std::vector<ToolbarControl> out{ToolbarControl::TrafficLights};
  if (is_start) out.push_back(ToolbarControl::Settings);
  if (is_connected) {
    if (filestorage) out.push_back(ToolbarControl::Filestorage);
    for (auto c : {ToolbarControl::Devices, ToolbarControl::Display, ToolbarControl::Input, ToolbarControl::Printer,
                   ToolbarControl::Dashboard, ToolbarControl::Session})
      out.push_back(c);
  }
  return out;
}

// Gives the same list as fullscreen_toolbar_controls for a connected session that is not at the
// start; a control added to one usually belongs in the other.
std::vector<ToolbarControl> seamless_toolbar_controls(bool filestorage) {
  std::vector<ToolbarControl> out{ToolbarControl::TrafficLights};
  if (filestorage) out.push_back(ToolbarControl::Filestorage);
  for (auto c : {ToolbarControl::Devices, ToolbarControl::Display, ToolbarControl::Input, ToolbarControl::Printer,
                 ToolbarControl::Dashboard, ToolbarControl::Session})
    out.push_back(c);
  return out;
}

std::vector<ToolbarControl> window_toolbar_controls(bool is_start, bool is_connected, bool filestorage,
                                                    int monitors) {
  auto out = fullscreen_toolbar_controls(is_start, is_connected, filestorage);
  // Builds on the full-screen list so the two stay in step, minus the traffic lights.
  std::erase(out, ToolbarControl::TrafficLights);
  // Goes in front of everything, even Settings, and needs both a connection and a second monitor.
  if (is_connected && monitors >= 2) out.insert(out.begin(), ToolbarControl::MultiMonitor);
  return out;
}

// A height of zero or less, as before the toolbar is measured, falls back to 38.
double seamless_row_height(double toolbar_height) { return toolbar_height > 0 ? toolbar_height : 38; }

}  // namespace zul::viewer::toolbar
