#include "flow/session_registry.hpp"

#include "platform/constants.hpp"
#include "flow/flow_state.hpp"
#include "flow/session_status.hpp"

namespace zul::viewer {

namespace {
constexpr std::uint32_t kStreamingActive = 6;
}

SessionRegistry &SessionRegistry::shared() {
  static SessionRegistry registry;
  return registry;
}

SessionRegistry::SessionRegistry(Platform platform, std::string app_name)
    : platform_(std::move(platform)), app_name_(app_name.empty() ? viewer::app_name() : std::move(app_name)) {
  app_display_name_ = app_name_;
  if (platform_.screen_count) monitor_count_.set(platform_.screen_count());
  subscribe_screens();
}

SessionRegistry::~SessionRegistry() {
  *self_ = nullptr;
  screens_subscription_.reset();
}

void SessionRegistry::set_platform(Platform platform) {
  screens_subscription_.reset();
  platform_ = std::move(platform);
  screens_changed();
  subscribe_screens();
}

void SessionRegistry::subscribe_screens() {
  if (!platform_.watch_screens) return;
  std::weak_ptr<SessionRegistry *> weak = self_;
  screens_subscription_ = platform_.watch_screens([weak] {
    if (auto self = weak.lock(); self && *self) (*self)->screens_changed();
  });
}

std::shared_ptr<RegisteredWindow> SessionRegistry::focused() const {
  const void *candidate = nullptr;
  if (platform_.key_window) candidate = platform_.key_window();
  if (!candidate && platform_.main_window) candidate = platform_.main_window();
  if (!candidate && platform_.first_visible_window) candidate = platform_.first_visible_window();
  for (const auto &w : ordered_.get()) {
    if (candidate) {
      if (w->platform_window() == candidate || (w->seamless_toolbar_panel() && w->seamless_toolbar_panel() == candidate))
        return w;
    } else if (!w->seamless_toolbar_panel()) {
      return w;
    }
  }
  return ordered_.get().empty() ? nullptr : ordered_.get().front();
}

void SessionRegistry::add(std::shared_ptr<RegisteredWindow> window) {
  ordered_.modify([&](auto &list) { list.push_back(std::move(window)); });
}

void SessionRegistry::remove(const RegisteredWindow *window, bool quit_if_last) {
  auto list = ordered_.get();
  std::erase_if(list, [&](const auto &w) { return w.get() == window; });
  ordered_.set(std::move(list));
  update_webcam_in_use();
  update_dock_alias();
  if (platform_.refresh_badge) platform_.refresh_badge();
  if (quit_if_last && ordered_.get().empty() && platform_.terminate) platform_.terminate();
}

void SessionRegistry::focus(const RegisteredWindow *window) {
  auto list = ordered_.get();
  auto it = std::find_if(list.begin(), list.end(), [&](const auto &w) { return w.get() == window; });
  if (it == list.end()) return;
  auto held = *it;
  list.erase(it);
  ordered_.set(list);
  list.insert(list.begin(), std::move(held));
  ordered_.set(std::move(list));
  if (platform_.refresh_badge) platform_.refresh_badge();
}

void SessionRegistry::update_webcam_in_use() {
  bool any = false;
  for (const auto &w : ordered_.get()) any = any || w->status().cam.get() == kStreamingActive;
  webcam_in_use_.set(any);
}

std::shared_ptr<RegisteredWindow> SessionRegistry::connected_window() const {
  std::shared_ptr<RegisteredWindow> found;
  for (const auto &w : ordered_.get()) {
    if (!w->window_state().flow().get().is_connected()) continue;
    if (found) return nullptr;  // more than one
    found = w;
  }
  return found;
}

void SessionRegistry::update_dock_alias() {
  std::optional<std::string> alias;
  if (auto w = connected_window()) alias = w->dock_alias();
  const std::string name = alias ? *alias + " - " + app_name_ : app_name_;
  if (name == app_display_name_) return;
  app_display_name_ = name;
  if (platform_.set_app_display_name) platform_.set_app_display_name(name);
  if (platform_.set_dock_tile_label) platform_.set_dock_tile_label(alias);
}

void SessionRegistry::screens_changed() {
  if (platform_.screen_count) monitor_count_.set(platform_.screen_count());
}

}  // namespace zul::viewer
