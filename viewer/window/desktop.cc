#include "window/desktop.hpp"

#include "toolbar/gtk/head_windows.hpp"

#include "platform/i18n.hpp"
#include "zul/log.hpp"

namespace zul::viewer {

namespace {

constexpr const char *kDesktopLog = "ZUL:viewer";

void desktop_open_uri(const std::string &uri) {
  GError *error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    ZUL_LOG_WARN(kDesktopLog, "Failed to open {}: {}", uri, error ? error->message : "?");
    g_clear_error(&error);
  }
}

std::string desktop_uri_of(const std::string &path) {
  GFile *file = g_file_new_for_path(path.c_str());
  char *uri = g_file_get_uri(file);
  std::string out = uri ? uri : "";
  g_free(uri);
  g_object_unref(file);
  return out;
}

}  // namespace

std::vector<session::Screen> desktop_screens(GdkDisplay *display) { return toolbar::gdk_screens(display); }

// GIO's notification back-ends talk over the application's own D-Bus
// connection and print criticals when it has none (no session bus, or a
// standalone instance that never registered on it): the notice then only
// stays in the window.
bool notifications_reach_desktop(GApplication *app) {
  if (g_application_get_dbus_connection(app)) return true;
  static bool said = false;
  if (!said) {
    said = true;
    ZUL_LOG_INFO("ZUL:viewer", "Desktop notifications are off: the program is not on a session bus");
  }
  return false;
}

void GioNotificationCenter::post(const SystemNotice &notice) {
  PostedNotificationCenter::post(notice);
  if (!notifications_reach_desktop(app_)) return;
  GNotification *n = g_notification_new(notice.title.c_str());
  std::string body = notice.subtitle.empty() ? notice.body : notice.subtitle + "\n" + notice.body;
  g_notification_set_body(n, body.c_str());
  const auto path = notice.user_info.find(kDownloadedFilePathKey);
  if (notice.category == std::optional<std::string>(kIdleWarningCategory)) {
    g_notification_add_button_with_target(n, tr("Reset").c_str(), "app.reset-idle", "s", notice.id.c_str());
  } else if (notice.category && path != notice.user_info.end()) {
    g_notification_add_button_with_target(n, tr("Show in Folder").c_str(), "app.show-in-folder", "s",
                                          path->second.c_str());
    g_notification_set_default_action_and_target(n, "app.open-download", "(ss)", path->second.c_str(),
                                                 notice.category->c_str());
  }
  g_application_send_notification(app_, notice.id.c_str(), n);
  g_object_unref(n);
}

void GioNotificationCenter::withdraw(const std::vector<std::string> &ids) {
  PostedNotificationCenter::withdraw(ids);
  if (!g_application_get_dbus_connection(app_)) return;
  for (const auto &id : ids) g_application_withdraw_notification(app_, id.c_str());
}

void desktop_show_in_folder(const std::string &path) {
  const std::string uri = desktop_uri_of(path);
  GError *error = nullptr;
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus) {
    const char *uris[] = {uri.c_str(), nullptr};
    GVariant *reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (reply) {
      g_variant_unref(reply);
      return;
    }
  }
  ZUL_LOG_INFO(kDesktopLog, "No file manager to show {}: {}", path, error ? error->message : "?");
  g_clear_error(&error);
  GFile *file = g_file_new_for_path(path.c_str());
  GFile *parent = g_file_get_parent(file);
  if (parent) {
    char *parent_uri = g_file_get_uri(parent);
    desktop_open_uri(parent_uri ? parent_uri : "");
    g_free(parent_uri);
    g_object_unref(parent);
  }
  g_object_unref(file);
}

void desktop_open_file(const std::string &path) { desktop_open_uri(desktop_uri_of(path)); }

}  // namespace zul::viewer
