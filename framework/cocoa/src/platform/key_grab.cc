// The key grab over gdk_toplevel_inhibit_system_shortcuts.
#include <zul/cocoa/platform/key_grab.hpp>

#include <mutex>

#include <gtk/gtk.h>

namespace zul::cocoa::platform {

namespace {
std::mutex key_grab_lock;
KeyGrabFactory &key_grab_factory() {
  static KeyGrabFactory factory;
  return factory;
}

class ToplevelKeyGrab final : public KeyGrab {
 public:
  explicit ToplevelKeyGrab(GdkToplevel *toplevel) : toplevel_(GDK_TOPLEVEL(g_object_ref(toplevel))) {
    handler_ = g_signal_connect(toplevel_, "notify::shortcuts-inhibited", G_CALLBACK(&ToplevelKeyGrab::on_notify), this);
  }
  ~ToplevelKeyGrab() override {
    g_signal_handler_disconnect(toplevel_, handler_);
    if (active_) gdk_toplevel_restore_system_shortcuts(toplevel_);
    g_object_unref(toplevel_);
  }
  bool start() override {
    gdk_toplevel_inhibit_system_shortcuts(toplevel_, nullptr);
    active_ = true;
    return true;
  }
  void stop() override {
    if (!active_) return;
    active_ = false;
    gdk_toplevel_restore_system_shortcuts(toplevel_);
  }
  void set_lost_handler(std::function<void()> handler) override { lost_ = std::move(handler); }

 private:
  static void on_notify(GObject *, GParamSpec *, gpointer data) {
    auto *self = static_cast<ToplevelKeyGrab *>(data);
    gboolean inhibited = FALSE;
    g_object_get(self->toplevel_, "shortcuts-inhibited", &inhibited, nullptr);
    if (!inhibited && self->active_) {
      self->active_ = false;
      if (self->lost_) self->lost_();
    }
  }
  GdkToplevel *toplevel_;
  gulong handler_ = 0;
  bool active_ = false;
  std::function<void()> lost_;
};
}  // namespace

void set_key_grab_factory(KeyGrabFactory factory) {
  std::lock_guard lock(key_grab_lock);
  key_grab_factory() = std::move(factory);
}

std::unique_ptr<KeyGrab> make_key_grab() {
  KeyGrabFactory factory;
  {
    std::lock_guard lock(key_grab_lock);
    factory = key_grab_factory();
  }
  return factory ? factory() : nullptr;
}

std::unique_ptr<KeyGrab> toplevel_key_grab(GdkToplevel *toplevel) { return std::make_unique<ToplevelKeyGrab>(toplevel); }

}  // namespace zul::cocoa::platform
