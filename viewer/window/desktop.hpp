// What the desktop offers the program: its monitors (from GdkDisplay), its
// notification service and dock badge (D-Bus) and the file manager's "show this
// file" call.
#pragma once

#include <gtkmm/widget.h>

#include "app/notifications.hpp"
#include "platform/search_index.hpp"
#include "session/model/monitor.hpp"

namespace zul::viewer {

// The display's monitors in its own order; geometry in logical pixels.
std::vector<session::Screen> desktop_screens(GdkDisplay *display);

// Notices through the desktop's notification service
// (org.freedesktop.Notifications on the application's session bus): what it
// still shows is what it took and has not reported closed
// (NotificationClosed); a button or a click (ActionInvoked) is answered
// through `respond`. Bodies are escaped when the service renders markup.
// Without a bus, or when no service answers, notices are not taken
// ("unserved"), which the log says once. A service that leaves the bus
// takes the notices it showed with it.
class DesktopNotificationCenter final : public NotificationCenter {
 public:
  DesktopNotificationCenter(GApplication *app, std::function<void(const NoticeResponse &)> respond);
  ~DesktopNotificationCenter() override;
  DesktopNotificationCenter(const DesktopNotificationCenter &) = delete;
  DesktopNotificationCenter &operator=(const DesktopNotificationCenter &) = delete;
  void post(const SystemNotice &notice) override;
  void withdraw(const std::vector<std::string> &ids) override;
  void delivered(std::function<void(DeliveredNotices)> reply) override;

  struct State;

 private:
  void ask_capabilities();
  std::shared_ptr<State> state_;
};

// The dock's count badge through com.canonical.Unity.LauncherEntry (the
// signal docks and panels read on the session bus): the tile's badge as
// "count", shown while it has one. The tile's label has no such form; the
// log says so once.
void desktop_follow_dock_tile(GApplication *app, DockTile &tile);

// GNOME Shell's search of the recent connections: the application's own
// object "<its object path>/SearchProvider" serves
// org.gnome.Shell.SearchProvider2 on its session bus (the Shell finds it
// through data/com.belvar.zul.search-provider.ini). `items` gives the
// entries in list order; `activate` opens the entry of an identifier;
// `launch` brings the viewer forward for a search of its own.
class DesktopSearchProvider {
 public:
  DesktopSearchProvider(GApplication *app, std::function<std::vector<SearchItem>()> items,
                        std::function<void(const std::string &id)> activate, std::function<void()> launch);
  ~DesktopSearchProvider();
  DesktopSearchProvider(const DesktopSearchProvider &) = delete;
  DesktopSearchProvider &operator=(const DesktopSearchProvider &) = delete;

  std::function<std::vector<SearchItem>()> items;
  std::function<void(const std::string &id)> activate;
  std::function<void()> launch;

 private:
  GDBusConnection *bus_ = nullptr;
  guint registration_ = 0;
};

// Selects the file in a file manager window (FileManager1 ShowItems on the
// session bus); falls back to opening the folder that holds it.
void desktop_show_in_folder(const std::string &path);
// Opens the file with its default application.
void desktop_open_file(const std::string &path);

}  // namespace zul::viewer
