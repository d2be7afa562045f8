// What the desktop offers the program: its monitors (from GdkDisplay), its
// notification service (GNotification) and the file manager's "show this
// file" call.
#pragma once

#include <gtkmm/widget.h>

#include "app/notifications.hpp"
#include "session/model/monitor.hpp"

namespace zul::viewer {

// The display's monitors in its own order; geometry in logical pixels.
std::vector<session::Screen> desktop_screens(GdkDisplay *display);

// Notices through GNotification. The service cannot list what it shows, so
// what was posted and not withdrawn counts as delivered. Buttons call the
// application's "show-in-folder" (target: the file path) and "reset-idle"
// (target: the notice id) actions; a click on a download notice calls
// "open-download" with the path and the category.
class GioNotificationCenter final : public PostedNotificationCenter {
 public:
  explicit GioNotificationCenter(GApplication *app) : app_(app) {}
  void post(const SystemNotice &notice) override;
  void withdraw(const std::vector<std::string> &ids) override;

 private:
  GApplication *app_;
};

// Selects the file in a file manager window (FileManager1 ShowItems on the
// session bus); falls back to opening the folder that holds it.
void desktop_show_in_folder(const std::string &path);
// Opens the file with its default application.
void desktop_open_file(const std::string &path);

}  // namespace zul::viewer
