// The notification centre stand-in: a main-thread table of observers.
#include <zul/cocoa/platform/notifications.hpp>

#include <map>
#include <utility>
#include <vector>

namespace zul::cocoa::platform {

namespace {
struct NotificationsObserver {
  std::string name;
  std::function<void(const std::string &)> block;
};
std::map<ObserverToken, NotificationsObserver> &notifications_table() {
  static std::map<ObserverToken, NotificationsObserver> table;
  return table;
}
ObserverToken notifications_next_token = 1;
bool notifications_app_active = false;
}  // namespace

ObserverToken observe(const std::string &name, std::function<void(const std::string &)> block) {
  ObserverToken t = notifications_next_token++;
  notifications_table().emplace(t, NotificationsObserver{name, std::move(block)});
  return t;
}

void remove_observer(ObserverToken token) { notifications_table().erase(token); }

void post(const std::string &name) {
  std::vector<std::function<void(const std::string &)>> blocks;
  for (auto &[t, o] : notifications_table())
    if (o.name == name) blocks.push_back(o.block);
  for (auto &b : blocks) b(name);
}

bool application_is_active() { return notifications_app_active; }
void set_application_active(bool active) { notifications_app_active = active; }

}  // namespace zul::cocoa::platform
