// The menu bar model as a table of situations: which items exist, which are
// enabled, and what they run, with and without a focused window.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "menubar/model/menu_bar.hpp"
#include "model/settings.hpp"
#include "support/temp_dir.h"

namespace zul::viewer {
namespace {

struct MenuCase {
  const char *name;
  std::function<void(MenuInputs &)> given;
  std::function<void(const std::vector<Menu> &, std::vector<std::string> &calls)> check;
};

// Looks at one level of items and does not descend into children. A divider becomes "-" whatever
// its id, so an expected list can state where the divider stands.
std::vector<std::string> MenuIds(const std::vector<MenuItem> &items) {
  std::vector<std::string> out;
  for (const auto &i : items) out.push_back(i.kind == MenuItem::Kind::Divider ? "-" : i.id);
  return out;
}

// Returns a reference, so a missing id has to throw: there is nothing to refer to. GoogleTest
// reports the exception as a failure of the whole test, and later table rows then do not run. The
// reference points into the bar, which must outlive it.
const MenuItem &Item(const std::vector<Menu> &bar, const std::string &id) {
  const auto *item = find_menu_item(bar, id);
  if (!item) throw std::runtime_error("no item " + id);
  return *item;
}

// Serves the checks that an item is absent, where Item would throw.
bool Has(const std::vector<Menu> &bar, const std::string &id) { return find_menu_item(bar, id) != nullptr; }

// The baseline for rows with a running session. Assigning it replaces the whole of the inputs, so
// a row must set its own values after it. The statuses sas, lock_session and screenshot stay 0
// here, which leaves those commands greyed until a row raises them.
MenuInputs Connected() {
  MenuInputs in;
  in.has_window = true;
  in.flow = MenuInputs::Flow::Connected;
  in.client_status = 3;
  // A 2 is enough for the speakers, microphone, camera and smartcard items to be enabled, whereas
  // a screenshot status of 2 is expected to grey its item as not ready. The statuses therefore do
  // not share one threshold.
  in.audio = in.mic = in.cam = 2;
  in.smartcard = 2;
  return in;
}

TEST(MenuBar, TheEdgeTable) {
  const MenuCase cases[] = {
      {"no session window",
       [](MenuInputs &in) {
         in = MenuInputs{};
         // These flags default to false, which greys the Help items, so they are turned on to show
         // that Help works without a window.
         in.help_welcome = in.help_troubleshooting = in.help_release_notes = true;
       },
       [](const std::vector<Menu> &bar, std::vector<std::string> &calls) {
         EXPECT_TRUE(Has(bar, "connection.connect"));
         EXPECT_FALSE(Item(bar, "connection.connect").enabled);
         for (const char *id : {"connection.send-sas", "connection.lock-session", "connection.save-as",
                                "connection.devices", "connection.display", "connection.keyboard", "connection.mouse",
                                "connection.timezone", "view.dashboard"}) {
           EXPECT_FALSE(Item(bar, id).enabled) << id;
         }
         EXPECT_FALSE(Has(bar, "view.file-storage"));
         EXPECT_TRUE(Item(bar, "view.full-screen").enabled);
         EXPECT_TRUE(Item(bar, "app.settings").enabled);
         // Both commands are wired to record a call, and so is bring_to_front. The empty list
         // below therefore shows that the items stop before running anything when no window is
         // focused.
         Item(bar, "view.full-screen").activate();
         Item(bar, "app.settings").activate();
         EXPECT_TRUE(calls.empty());  // enabled, but nothing to act on
         Item(bar, "file.new-window").activate();
         Item(bar, "app.about").activate();
         Item(bar, "help.troubleshooting").activate();
         Item(bar, "view.metrics-in-toolbar").set(true);
         // None of these four brings a window to the front, so no "front" appears. The metrics
         // toggle writes a preference rather than a window's setting, and works without a window
         // too.
         EXPECT_EQ(calls, (std::vector<std::string>{"newWindow", "about", "troubleshooting", "metricsInToolbar=1"}));
       }},
      {"the user guide without addresses", [](MenuInputs &in) { in = Connected(); in.help_troubleshooting = true; },
       [](const std::vector<Menu> &bar, std::vector<std::string> &calls) {
         // A page with no address cannot be opened: its item is greyed,
         // not a click that does nothing.
         EXPECT_FALSE(Item(bar, "help.welcome").enabled);
         EXPECT_TRUE(Item(bar, "help.troubleshooting").enabled);
         EXPECT_FALSE(Item(bar, "help.release-notes").enabled);
         Item(bar, "help.troubleshooting").activate();
         // A window is focused here, yet no "front" comes before the call: a help page does not
         // act on the session window.
         EXPECT_EQ(calls, (std::vector<std::string>{"troubleshooting"}));
       }},
      {"the server decides the time zone", [](MenuInputs &in) { in = Connected(); },
       [](const std::vector<Menu> &, std::vector<std::string> &) {
         // The person's setting (off, then on) is not what the session
         // does: the item is greyed, and says so when the server keeps
         // the redirection on.
         for (bool own : {false, true}) {
           // The row's own bar has room for one set of inputs, so the four combinations of the
           // person's setting and the server's are built here instead. Empty commands will do, as
           // nothing is activated.
           for (std::uint32_t setting : {0u, 1u}) {
             MenuInputs in = Connected();
             in.timezone_redirection = own;
             in.timezone_setting = setting;
             const auto bar = build_menu_bar(in, MenuCommands{});
             const MenuItem &item = Item(bar, "connection.timezone");
             EXPECT_FALSE(item.enabled) << setting;
             // The check mark follows the server and not the person's setting. With own false and
             // setting 1 the item is checked; with own true and setting 0 it is not.
             EXPECT_EQ(item.checked, setting == 1) << setting;
             EXPECT_EQ(item.title, setting == 1 ? "Time Zone: Redirected" : "Time Zone Redirection");
           }
           MenuInputs in = Connected();
           in.timezone_redirection = own;
           in.timezone_setting = 2;  // the person's choice
           const auto bar = build_menu_bar(in, MenuCommands{});
           EXPECT_TRUE(Item(bar, "connection.timezone").enabled);
           EXPECT_EQ(Item(bar, "connection.timezone").checked, own);
           EXPECT_EQ(Item(bar, "connection.timezone").title, "Time Zone Redirection");
         }
       }},
      {"an address of spaces and tabs", [](MenuInputs &in) { in.has_window = true; in.url_text = " \t "; },
       [](const std::vector<Menu> &bar, std::vector<std::string> &) {
         // Tabs and spaces alone count as no address, although the text is not empty.
         EXPECT_FALSE(Item(bar, "connection.connect").enabled);
       }},
      {"an address keeps its spaces", [](MenuInputs &in) { in.has_window = true; in.url_text = "  desk.example "; },
       [](const std::vector<Menu> &bar, std::vector<std::string> &calls) {
         ASSERT_TRUE(Item(bar, "connection.connect").enabled);
         Item(bar, "connection.connect").activate();
         // Blanks matter for enabling the item but are not cut from what is passed on: both
         // leading spaces and the trailing one reach the connect command. The window comes to the
         // front before the command runs.
         EXPECT_EQ(calls, (std::vector<std::string>{"front", "connect '  desk.example '"}));
       }},
      {"a sheet on the start screen",
       [](MenuInputs &in) { in.has_window = true; in.url_text = "desk"; in.has_sheet = true; },
       [](const std::vector<Menu> &bar, std::vector<std::string> &) {
         // The address "desk" would be enough to enable the item, so the open sheet is what greys
         // it.
         EXPECT_FALSE(Item(bar, "connection.connect").enabled);
       }},
      {"connecting or prompting", [](MenuInputs &in) { in.has_window = true; in.flow = MenuInputs::Flow::Other; },
       [](const std::vector<Menu> &bar, std::vector<std::string> &calls) {
         EXPECT_FALSE(Has(bar, "connection.connect"));
         EXPECT_FALSE(Has(bar, "connection.disconnect"));
         Item(bar, "connection.cancel").activate();
         // Cancel runs the same disconnect command as the Disconnect item; the two differ in id
         // and in the flow that shows them.
         EXPECT_EQ(calls, (std::vector<std::string>{"front", "disconnect"}));
         // Settings are greyed as soon as the flow leaves Start. Without a window the same item
         // stays enabled but does nothing, as the first row checks.
         EXPECT_FALSE(Item(bar, "app.settings").enabled);
       }},
      {"connected", [](MenuInputs &in) { in = Connected(); in.sas = 6; },
       [](const std::vector<Menu> &bar, std::vector<std::string> &) {
         EXPECT_TRUE(Has(bar, "connection.disconnect"));
         // Shown, not bound: the session's keyboard acts on it.
         EXPECT_EQ(Item(bar, "connection.disconnect").shown_key, "<Shift><Control>d");
         EXPECT_EQ(Item(bar, "connection.disconnect").accel, "");
         EXPECT_TRUE(Item(bar, "connection.send-sas").enabled);
         // lock_session is still 0 from the baseline while this row raises sas to 6, which shows
         // that the two items follow separate statuses.
         EXPECT_FALSE(Item(bar, "connection.lock-session").enabled);
         EXPECT_TRUE(Item(bar, "connection.display").enabled);
         EXPECT_TRUE(Item(bar, "view.dashboard").enabled);
       }},
      {"high pixel density where it does nothing", [](MenuInputs &in) { in = Connected(); in.high_pixel_density_usable = false; },
       [](const std::vector<Menu> &bar, std::vector<std::string> &) {
         EXPECT_FALSE(Item(bar, "display.high-pixel-density").enabled);
         // A neighbour in the same submenu stays enabled, so the greying is the item's own and not
         // the whole submenu's.
         EXPECT_TRUE(Item(bar, "display.avsync").enabled);
       }},
      {"in full screen", [](MenuInputs &in) { in = Connected(); in.full_screen = true; in.monitor_count = 2; },
       [](const std::vector<Menu> &bar, std::vector<std::string> &) {
         // Full screen takes precedence over the number of monitors: with two monitors the item
         // would otherwise be a submenu, but here it is gone altogether.
         EXPECT_FALSE(Has(bar, "view.full-screen"));
       }},
      {"two monitors and a session", [](MenuInputs &in) { in = Connected(); in.monitor_count = 2; },
       [](const std::vector<Menu> &bar, std::vector<std::string> &calls) {
         const auto &full = Item(bar, "view.full-screen");
         ASSERT_EQ(full.kind, MenuItem::Kind::Submenu);
         EXPECT_EQ(MenuIds(full.children), (std::vector<std::string>{"view.full-screen.current",
                                                                      "view.full-screen.selection",
                                                                      "view.full-screen.all"}));
         Item(bar, "view.full-screen.all").activate();
         // The callback receives true for all monitors and false for a selection, and the recorder
         // turns that into "all" or "choose".
         EXPECT_EQ(calls, (std::vector<std::string>{"front", "multiMonitor all"}));
       }},
      {"two monitors before the session", [](MenuInputs &in) { in.has_window = true; in.monitor_count = 2; },
       [](const std::vector<Menu> &bar, std::vector<std::string> &) {
         // Two monitors are not enough for the submenu. The flow is still Start, so the item stays
         // a plain action.
         EXPECT_EQ(Item(bar, "view.full-screen").kind, MenuItem::Kind::Action);
       }},
      {"a camera in use elsewhere", [](MenuInputs &in) { in = Connected(); in.webcam_in_use = true; in.webcams = {"A"}; },
       [](const std::vector<Menu> &bar, std::vector<std::string> &) {
         const auto &camera = Item(bar, "devices.camera");
         EXPECT_FALSE(camera.enabled);
         // The two options are "None" and the camera "A". They are built even though the camera is
         // greyed, and "None" is checked because no webcam is set. The size is asserted first
         // because the next lines index into the list.
         ASSERT_EQ(camera.children.size(), 2u);
         EXPECT_EQ(camera.children[0].title, "None");
         EXPECT_TRUE(camera.children[0].checked);
       }},
      {"no camera connected", [](MenuInputs &in) { in = Connected(); in.cam = 2; },
       [](const std::vector<Menu> &bar, std::vector<std::string> &) {
         // With an empty webcam list the submenu has another id, devices.no-camera, and holds one
         // greyed label. Code that looks for devices.camera must allow for its absence.
         const auto &camera = Item(bar, "devices.no-camera");
         EXPECT_EQ(camera.kind, MenuItem::Kind::Submenu);
         ASSERT_EQ(camera.children.size(), 1u);
         EXPECT_EQ(camera.children[0].kind, MenuItem::Kind::Label);
         EXPECT_EQ(camera.children[0].title, "No camera connected");
         EXPECT_FALSE(camera.children[0].enabled);
       }},
      {"a macOS server", [](MenuInputs &in) { in = Connected(); in.server_os_family = 3; },
       [](const std::vector<Menu> &bar, std::vector<std::string> &) {
         // For this server family the submenu keeps its place but holds a single placeholder
         // instead of the option-key and command-key choices.
         EXPECT_EQ(MenuIds(Item(bar, "connection.keyboard").children),
                   (std::vector<std::string>{"keyboard.not-applicable"}));
       }},
      {"no USB service", [](MenuInputs &in) { in = Connected(); in.usb_service_status = 1; },
       [](const std::vector<Menu> &bar, std::vector<std::string> &) {
         // Without a usb_problem to report, the list ends at the smartcard: no removable devices
         // entry and no divider left hanging after it.
         EXPECT_EQ(MenuIds(Item(bar, "connection.devices").children).back(), "devices.smartcard");
       }},
      {"no USB service where the session offers USB: two greyed lines say so and what to do",
       [](MenuInputs &in) {
         in = Connected();
         in.usb_service_status = 0;
         in.usb_problem = MenuInputs::UsbProblem{"USB service isn't installed", "Install it."};
       },
       [](const std::vector<Menu> &bar, std::vector<std::string> &) {
         const auto ids = MenuIds(Item(bar, "connection.devices").children);
         // Guards the slice below: with fewer than three ids, ids.end() - 3 would point before the
         // start of the vector, which is undefined behaviour.
         ASSERT_GE(ids.size(), 3u);
         EXPECT_EQ(std::vector<std::string>(ids.end() - 3, ids.end()),
                   (std::vector<std::string>{"-", "devices.removable.unavailable", "devices.removable.todo"}));
         EXPECT_EQ(Item(bar, "devices.removable.unavailable").title, "Removable devices: USB service isn't installed");
         EXPECT_EQ(Item(bar, "devices.removable.todo").title, "Install it.");
         EXPECT_FALSE(Item(bar, "devices.removable.todo").enabled);
       }},
      {"greyed items say why; enabled ones do not",
       [](MenuInputs &in) {
         in = Connected();
         in.filestorage = true;
         in.storage_list_status = 0;
         in.high_pixel_density_usable = false;
         in.high_pixel_density_why_not = "no effect at scale 1";
       },
       [](const std::vector<Menu> &bar, std::vector<std::string> &) {
         // The reason depends on the session too. The same status of 0 gives "not offered by this
         // server" here, but "connect first" on the start screen.
         EXPECT_EQ(Item(bar, "view.file-storage").title, "File Storage\u2026 (not offered by this server)");
         EXPECT_FALSE(Item(bar, "view.file-storage").enabled);
         EXPECT_EQ(Item(bar, "display.high-pixel-density").title, "High Pixel Density (no effect at scale 1)");
       }},
      {"the start view's greyed items say to connect first",
       [](MenuInputs &in) {
         in = MenuInputs{};
         in.has_window = true;
         in.filestorage = in.screenshot_enabled = true;
       },
       [](const std::vector<Menu> &bar, std::vector<std::string> &) {
         // On the start screen the missing session is the reason given, ahead of any server
         // status, most of which are still 0 here. Connect asks for an address instead, and
         // Connection Settings has no suffix because this is the state in which it can be used.
         const std::pair<const char *, const char *> titles[] = {
             {"connection.connect", "Connect (type an address first)"},
             {"view.dashboard", "Dashboard\u2026 (connect first)"},
             {"view.file-storage", "File Storage\u2026 (connect first)"},
             {"connection.send-sas", "Send Ctrl+Alt+Del (connect first)"},
             {"connection.lock-session", "Lock OS Session (connect first)"},
             {"connection.save-as", "Save As\u2026 (connect first)"},
             {"connection.screenshot", "Save Screenshot\u2026 (connect first)"},
             {"connection.devices", "Devices (connect first)"},
             {"connection.display", "Display (connect first)"},
             {"connection.keyboard", "Keyboard (connect first)"},
             {"connection.mouse", "Mouse (connect first)"},
             {"connection.timezone", "Time Zone Redirection (connect first)"},
             {"app.settings", "Connection Settings\u2026"},
         };
         for (const auto &[id, title] : titles) EXPECT_EQ(Item(bar, id).title, title) << id;
       }},
      {"a session's greyed items say why (the server's statuses)",
       [](MenuInputs &in) {
         in = Connected();
         in.screenshot_enabled = true;
         in.sas = 0;
         in.lock_session = 1;
         in.screenshot = 2;
         in.audio = in.mic = in.cam = 0;
         in.smartcard = 1;
         in.webcams = {"Cam"};
         // The service status is 2 but usb_sharing_allowed stays false, so the removable devices
         // entry exists and is greyed. Its device d1 is still listed inside, greyed for its own
         // reason, being busy.
         in.usb_service_status = 2;
         in.devices = {{"d1", "Disk", false, true, true}};
       },
       [](const std::vector<Menu> &bar, std::vector<std::string> &) {
         const std::pair<const char *, const char *> titles[] = {
             {"app.settings", "Connection Settings\u2026 (only before connecting)"},
             {"view.dashboard", "Dashboard\u2026"},
             {"connection.send-sas", "Send Ctrl+Alt+Del (not offered by this server)"},
             {"connection.lock-session", "Lock OS Session (busy on the remote computer)"},
             {"connection.screenshot", "Save Screenshot\u2026 (not ready on the remote computer)"},
             {"connection.save-as", "Save As\u2026"},
             {"devices.speakers", "Speakers (not offered by this server)"},
             {"devices.microphone", "Microphone (not offered by this server)"},
             {"devices.camera", "Camera (not offered by this server)"},
             {"devices.smartcard", "Smartcard (busy on the remote computer)"},
             {"devices.removable", "Removable devices (not allowed by this server)"},
             {"usb.d1", "Disk (in use)"},
             {"display.resolution", "Resolution (this server keeps its size)"},
             {"display.high-color-accuracy", "High Color Accuracy (not offered by this server)"},
             {"connection.devices", "Devices"},
             {"connection.display", "Display"},
         };
         for (const auto &[id, title] : titles) {
           EXPECT_EQ(Item(bar, id).title, title) << id;
           // Said only where it is greyed.
           EXPECT_EQ(Item(bar, id).enabled, std::string(title).find(" (") == std::string::npos) << id;
         }
       }},
      {"a session shared with other viewers",
       [](MenuInputs &in) {
         in = Connected();
         // With resizing supported, "this server keeps its size" cannot be the reason, which
         // leaves sharing as the one to be reported.
         in.supports_resize = true;
         in.is_exclusive = false;
         in.seamless_ui = true;
       },
       [](const std::vector<Menu> &bar, std::vector<std::string> &) {
         EXPECT_EQ(Item(bar, "display.resolution").title, "Resolution (shared with other viewers)");
         EXPECT_EQ(Item(bar, "display.seamless").title, "Switch to Native Application Mode (shared with other viewers)");
       }},
      {"enabled items without a reason",
       [](MenuInputs &in) {
         in = Connected();
         in.filestorage = true;
         in.storage_list_status = 2;
         // The reason is filled in while high_pixel_density_usable keeps its default of true, so
         // the title must ignore the text. The flag decides, not the presence of a reason.
         in.high_pixel_density_why_not = "no effect at scale 1";
       },
       [](const std::vector<Menu> &bar, std::vector<std::string> &) {
         EXPECT_EQ(Item(bar, "view.file-storage").title, "File Storage\u2026");
         EXPECT_EQ(Item(bar, "display.high-pixel-density").title, "High Pixel Density");
       }},
      {"USB service, no device", [](MenuInputs &in) { in = Connected(); in.usb_service_status = 2; },
       [](const std::vector<Menu> &bar, std::vector<std::string> &) {
         // An empty device list gives one placeholder item rather than an empty submenu.
         EXPECT_EQ(MenuIds(Item(bar, "devices.removable").children), (std::vector<std::string>{"usb.none"}));
       }},
      {"USB devices, one busy and one forbidden",
       [](MenuInputs &in) {
         in = Connected();
         in.usb_service_status = 2;
         in.usb_sharing_allowed = true;
         in.devices = {{"d1", "Key", true, false, true}, {"d2", "Disk", false, true, true}, {"d3", "Hub", false, false, false}};
       },
       [](const std::vector<Menu> &bar, std::vector<std::string> &calls) {
         // The busy device d2 stays among the ordinary ones, merely greyed. The device that may
         // not be shared, d3, moves behind the divider into a submenu of its own.
         EXPECT_EQ(MenuIds(Item(bar, "devices.removable").children),
                   (std::vector<std::string>{"usb.d1", "usb.d2", "-", "usb.not-shareable"}));
         EXPECT_TRUE(Item(bar, "usb.d1").checked);
         EXPECT_FALSE(Item(bar, "usb.d2").enabled);
         Item(bar, "usb.d1").set(false);
         // This item sits one level below the children listed above and is found because the
         // lookup searches the whole bar. Activating it copies a filter for the device instead of
         // sharing it, and its id carries "forbidden" before the device's id.
         Item(bar, "usb.forbidden.d3").activate();
         // Device commands bring the window to the front first, each time. Writes to settings do
         // not: the resolution row records its key and value alone.
         EXPECT_EQ(calls, (std::vector<std::string>{"front", "unshare d1", "front", "copyFilter d3"}));
       }},
      {"screenshot and file storage off", [](MenuInputs &in) { in = Connected(); in.screenshot = 6; },
       [](const std::vector<Menu> &bar, std::vector<std::string> &) {
         // A screenshot status of 6 is not enough: with the preference off the item is left out,
         // not greyed.
         EXPECT_FALSE(Has(bar, "connection.screenshot"));
         EXPECT_FALSE(Has(bar, "view.file-storage"));
       }},
      {"screenshot and file storage on",
       [](MenuInputs &in) {
         in = Connected();
         in.screenshot = 6;
         in.screenshot_enabled = in.filestorage = true;
       },
       [](const std::vector<Menu> &bar, std::vector<std::string> &) {
         EXPECT_TRUE(Item(bar, "connection.screenshot").enabled);
         // The preference puts the item in the menu, and the listing's status enables it. That
         // status is still 0 here; another row expects the item enabled at 2.
         EXPECT_FALSE(Item(bar, "view.file-storage").enabled);  // no listing yet
       }},
      {"resolutions", [](MenuInputs &in) {
         in = Connected();
         in.supports_resize = true;
         in.current_resolution = "Current (1280x720)";
         in.fixed_resolutions = {{1920, 1080}};
         in.resolution = "1920x1080";
       },
       [](const std::vector<Menu> &bar, std::vector<std::string> &calls) {
         const auto &menu = Item(bar, "display.resolution");
         std::vector<std::string> titles;
         for (const auto &i : menu.children) titles.push_back(i.kind == MenuItem::Kind::Divider ? "-" : i.title);
         // The fixed sizes come after the divider, and each pair is turned into text: {1920, 1080}
         // becomes "1920x1080". That equals the chosen resolution, so this option is the checked
         // one.
         EXPECT_EQ(titles, (std::vector<std::string>{"Auto", "Current (1280x720)", "-", "1920x1080"}));
         EXPECT_TRUE(menu.children.back().checked);
         menu.children.front().activate();
         EXPECT_EQ(calls, (std::vector<std::string>{"resolution=auto"}));
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh list for each row, so recorded commands do not carry over. The callbacks below hold
    // a reference to it.
    std::vector<std::string> calls;
    MenuInputs in;
    in.shortcut = [](const std::string &action) -> std::optional<std::string> {
      if (action == "disconnect") return std::string("<Shift><Control>d");
      return std::nullopt;
    };
    // Many rows assign a whole new MenuInputs, which would drop the shortcut function. It is kept
    // here and put back after the row has filled in its values.
    auto shortcut = in.shortcut;
    c.given(in);
    in.shortcut = shortcut;
    MenuCommands commands;
    commands.bring_to_front = [&] { calls.push_back("front"); };
    commands.new_window = [&] { calls.push_back("newWindow"); };
    commands.show_about = [&] { calls.push_back("about"); };
    commands.open_troubleshooting = [&] { calls.push_back("troubleshooting"); };
    commands.enter_full_screen = [&] { calls.push_back("fullScreen"); };
    commands.show_settings = [&] { calls.push_back("settings"); };
    commands.disconnect = [&] { calls.push_back("disconnect"); };
    // The quotes make leading and trailing spaces visible in the recorded call.
    commands.connect = [&](const std::string &t) { calls.push_back("connect '" + t + "'"); };
    commands.enter_multi_monitor = [&](bool all) { calls.push_back(all ? "multiMonitor all" : "multiMonitor choose"); };
    commands.usb_share = [&](const std::string &id, bool on) { calls.push_back((on ? "share " : "unshare ") + id); };
    commands.usb_copy_filter = [&](const std::string &id) { calls.push_back("copyFilter " + id); };
    commands.set_flag = [&](const std::string &k, bool v) { calls.push_back(k + "=" + (v ? "1" : "0")); };
    commands.set_choice = [&](const std::string &k, const std::string &v) { calls.push_back(k + "=" + v); };
    const auto bar = build_menu_bar(in, commands);
    // Asserted rather than expected, because the next line reads bar[3], which must exist. A
    // failure here ends the whole test, not just this row.
    ASSERT_EQ(bar.size(), 5u);
    EXPECT_EQ(bar[3].title, "Connection");
    c.check(bar, calls);
  }
}

// Each toggle and choice of the Connection menu, run through the bar as the
// program wires it, changes the window's settings (which the session
// follows), and the bar built again shows the change.
// Each item whose command has a connection's shortcut shows that key and
// binds none (bound, a key would act twice: once by the session's keyboard,
// once by the menu); Full Screen shows F11 without one of its own.
TEST(MenuBar, ConnectionShortcutsShownBesideTheirItems) {
  // The keys are those of the connection, not built-in ones: Full Screen gets "<Shift>F11", so an
  // item that showed its default F11 regardless would fail.
  const std::map<std::string, std::string> keys{{"sendSAS", "<Control><Alt>End"},
                                                {"lockSession", "<Shift>F9"},
                                                {"fullScreenCurrentMonitor", "<Shift>F11"},
                                                {"allMonitors", "<Shift>F12"},
                                                {"relativeMode", "<Shift><Control>F8"}};
  struct Case {
    const char *what;
    int monitors;
    bool with_keys;
    // An empty key means that nothing may be shown beside the item.
    std::vector<std::pair<const char *, const char *>> shown;  // item, key
  } cases[] = {
      {"one monitor", 1, true,
       {{"connection.send-sas", "<Control><Alt>End"},
        {"connection.lock-session", "<Shift>F9"},
        {"view.full-screen", "<Shift>F11"},
        {"mouse.relative", "<Shift><Control>F8"}}},
      {"two monitors", 2, true,
       {{"view.full-screen.current", "<Shift>F11"}, {"view.full-screen.all", "<Shift>F12"}}},
      {"no shortcut acts", 2, false,
       {{"connection.send-sas", ""},
        {"connection.lock-session", ""},
        {"view.full-screen.current", "F11"},
        {"view.full-screen.all", ""},
        {"mouse.relative", ""}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    MenuInputs in = Connected();
    in.monitor_count = c.monitors;
    in.relative_mode_available = true;
    // Without keys, in.shortcut remains an empty std::function. Calling one throws
    // std::bad_function_call, so build_menu_bar has to test it before use.
    if (c.with_keys)
      in.shortcut = [&keys](const std::string &action) -> std::optional<std::string> {
        const auto found = keys.find(action);
        return found == keys.end() ? std::nullopt : std::optional<std::string>(found->second);
      };
    const auto bar = build_menu_bar(in, MenuCommands{});
    for (const auto &[id, key] : c.shown) {
      SCOPED_TRACE(id);
      // With no shortcut, the fallback F11 belongs to full screen on the current monitor alone;
      // the item for all monitors shows nothing.
      EXPECT_EQ(Item(bar, id).shown_key, key);
      EXPECT_EQ(Item(bar, id).accel, "");
    }
  }
}

// For each row the test builds a bar from stored settings, runs the item, checks the setting it
// should have changed, then builds a second bar and checks that the mark has flipped. This catches
// a key that the item and the settings code spell differently, as well as a value that is written
// but not read back.
TEST(MenuBar, SettingsItemsChangeTheWindowsSettings) {
  struct Row {
    const char *item;  // a toggle, or a choice's option
    std::function<bool(const Settings &)> changed;
  };
  // Each row names a state that must not hold at the start, which is asserted before the item
  // runs. The speakers are the reversed case: playback starts on, so the change to look for is
  // off. The 0 that ends a keyboard id picks the first option in the list of modes.
  const Row rows[] = {
      {"devices.speakers", [](const Settings &s) { return !s.playback().get(); }},
      {"devices.microphone", [](const Settings &s) { return s.microphone().get(); }},
      {"devices.camera.Cam A", [](const Settings &s) { return s.webcam().get() == std::optional<std::string>("Cam A"); }},
      {"devices.smartcard", [](const Settings &s) { return s.smartcard().get(); }},
      {"display.resolution.1920x1080",
       [](const Settings &s) { return s.resolution().get() == Resolution::fixed(1920, 1080); }},
      {"display.high-pixel-density", [](const Settings &s) { return s.high_pixel_density().get(); }},
      {"display.high-color-accuracy", [](const Settings &s) { return s.high_color_accuracy().get(); }},
      {"display.avsync", [](const Settings &s) { return s.enhanced_avsync().get(); }},
      {"display.streaming-mode.sharp", [](const Settings &s) { return s.streaming_mode().get() == StreamingMode::Sharp; }},
      {"keyboard.option-key.0", [](const Settings &s) { return s.option_key_mode().get() == OptionKeyMode::Local; }},
      {"keyboard.command-key.0",
       [](const Settings &s) { return s.command_key_mode().get() == CommandKeyMode::Control; }},
      {"mouse.relative", [](const Settings &s) { return s.relative_mode().get(); }},
      {"mouse.control-click", [](const Settings &s) { return s.control_click_as_right_click().get(); }},
      {"connection.timezone", [](const Settings &s) { return s.timezone_redirection().get(); }},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.item);
    // A new directory for each row keeps one row's stored values out of the next. Settings is
    // built over defaults, which names a file in dir, and the reverse order of destruction takes
    // them down from the user to what it uses.
    zul::test::TempDir dir;
    UserDefaults defaults{dir / "defaults.ini"};
    Settings settings({}, defaults);
    settings.bind(nullptr);  // the stored values, as a window binds
    auto bar_now = [&] {
      MenuInputs in = Connected();
      // These are the server's side of the inputs. Without them the resolution, color accuracy and
      // relative mouse items would be greyed and the assertion on enabled would fail.
      in.supports_resize = in.supports_reconfigure = in.relative_mode_available = true;
      in.timezone_setting = 2;  // the server leaves the time zone to the person
      // An option's id is made from its value, so this size has to be offered for
      // display.resolution.1920x1080 to exist, just as the webcam below is needed for
      // devices.camera.Cam A.
      in.fixed_resolutions = {{1920, 1080}};
      in.webcams = {"Cam A"};
      read_menu_settings(settings, in);
      MenuCommands c;
      // The lambda holds the settings by reference, so the bar returned from here may be used as
      // long as they live. An unknown key fails at this spot, with the key in the message.
      c.set_flag = [&](const std::string &k, bool on) { EXPECT_TRUE(apply_menu_flag(settings, k, on)) << k; };
      c.set_choice = [&](const std::string &k, const std::string &v) {
        EXPECT_TRUE(apply_menu_choice(settings, k, v)) << k << "=" << v;
      };
      return build_menu_bar(in, c);
    };
    // Kept in a variable because item refers into it and its callback is run below.
    const auto before = bar_now();
    const MenuItem &item = Item(before, row.item);
    ASSERT_TRUE(item.enabled);
    ASSERT_FALSE(row.changed(settings));
    const bool was = item.checked;
    // A toggle has set filled in, while an option of a choice has activate. That tells the two
    // kinds of row apart.
    if (item.set) {
      item.set(!was);
    } else {
      // Picking an option that is already checked would change nothing, so the row would prove
      // nothing.
      ASSERT_FALSE(was);
      item.activate();
    }
    EXPECT_TRUE(row.changed(settings));
    // Works in both directions: the speakers go from checked to unchecked, the other rows from
    // unchecked to checked. The temporary bar lives until the end of this statement, long enough
    // for the reference into it.
    EXPECT_NE(Item(bar_now(), row.item).checked, was);
  }
}

TEST(MenuBar, UnknownSettingKeysAreRefused) {
  zul::test::TempDir dir;
  UserDefaults defaults{dir / "defaults.ini"};
  Settings settings({}, defaults);
  EXPECT_FALSE(apply_menu_flag(settings, "metricsInToolbar", true));  // a preference, not the window's
  EXPECT_FALSE(apply_menu_choice(settings, "nothing", "1"));
  // A size needs two positive numbers and nothing after them. "0x768" has a zero width, "1024x"
  // lacks the height and "1024x768x2" has a tail, so reading just the part that parses is not
  // enough.
  for (const char *bad : {"x", "0x768", "1024x", "1024x768x2", "big"}) {
    EXPECT_FALSE(apply_menu_choice(settings, "resolution", bad)) << bad;
    // A refused value must leave the setting as it was, not half written.
    EXPECT_EQ(settings.resolution().get(), Resolution::automatic()) << bad;
  }
}

}  // namespace
TEST(MenuLabelsTest, UnderscoresOfTheTitleShow) {
  EXPECT_EQ(menu_label_text("my_desk"), "my__desk");
  // Two underscores become four: a pair is not taken as already escaped. Applying the function
  // twice therefore doubles again, turning "my_desk" into "my____desk", so it belongs at one place
  // on the way to GTK.
  EXPECT_EQ(menu_label_text("__"), "____");
  EXPECT_EQ(menu_label_text("Plain"), "Plain");
  EXPECT_EQ(menu_label_text("_x"), "__x");
  EXPECT_EQ(menu_label_text("x_y_"), "x__y__");
}

}  // namespace zul::viewer
