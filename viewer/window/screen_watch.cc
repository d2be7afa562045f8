#include "window/screen_watch.hpp"

#include <vector>

namespace zul::viewer {

namespace {

// The monitor list's signal and one geometry signal per listed monitor,
// attached again whenever the list changes.
class GdkScreenWatch {
 public:
  GdkScreenWatch(GdkDisplay *display, std::function<void()> changed)
      : monitors_(G_LIST_MODEL(g_object_ref(gdk_display_get_monitors(display)))), changed_(std::move(changed)) {
    items_ = g_signal_connect(monitors_, "items-changed", G_CALLBACK(&GdkScreenWatch::on_items), this);
    watch_geometries();
  }
  ~GdkScreenWatch() {
    unwatch_geometries();
    g_signal_handler_disconnect(monitors_, items_);
    g_object_unref(monitors_);
  }
  GdkScreenWatch(const GdkScreenWatch &) = delete;
  GdkScreenWatch &operator=(const GdkScreenWatch &) = delete;

 private:
  static void on_items(GListModel *, guint, guint, guint, gpointer self) {
    auto *watch = static_cast<GdkScreenWatch *>(self);
    watch->unwatch_geometries();
    watch->watch_geometries();
    watch->changed_();
  }
  static void on_geometry(GObject *, GParamSpec *, gpointer self) { static_cast<GdkScreenWatch *>(self)->changed_(); }

  void watch_geometries() {
    const guint n = g_list_model_get_n_items(monitors_);
    for (guint i = 0; i < n; ++i) {
      auto *monitor = static_cast<GObject *>(g_list_model_get_item(monitors_, i));  // a reference
      geometry_.push_back({monitor, g_signal_connect(monitor, "notify::geometry",
                                                     G_CALLBACK(&GdkScreenWatch::on_geometry), this)});
    }
  }
  void unwatch_geometries() {
    for (auto &[monitor, id] : geometry_) {
      g_signal_handler_disconnect(monitor, id);
      g_object_unref(monitor);
    }
    geometry_.clear();
  }

  GListModel *monitors_;
  std::function<void()> changed_;
  gulong items_ = 0;
  std::vector<std::pair<GObject *, gulong>> geometry_;
};

}  // namespace

int gdk_screen_count(GdkDisplay *display) {
  return display ? static_cast<int>(g_list_model_get_n_items(gdk_display_get_monitors(display))) : 0;
}

std::shared_ptr<void> watch_gdk_screens(GdkDisplay *display, std::function<void()> changed) {
  if (!display || !changed) return nullptr;
  return std::make_shared<GdkScreenWatch>(display, std::move(changed));
}

SessionRegistry::Platform gdk_registry_platform(GdkDisplay *display) {
  if (!display) display = gdk_display_get_default();
  SessionRegistry::Platform platform;
  if (!display) return platform;
  g_object_ref(display);
  auto held = std::shared_ptr<GdkDisplay>(display, [](GdkDisplay *d) { g_object_unref(d); });
  platform.screen_count = [held] { return gdk_screen_count(held.get()); };
  platform.watch_screens = [held](std::function<void()> changed) {
    return watch_gdk_screens(held.get(), std::move(changed));
  };
  return platform;
}

}  // namespace zul::viewer
