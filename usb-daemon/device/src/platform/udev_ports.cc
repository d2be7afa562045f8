#include <libudev.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "ivo/dispatch_source_group.hpp"
#include "ivo/log.hpp"
#include "ivo/usb_ports.hpp"

namespace ivo {

namespace {

// One device's event from its sysfs directory; nullopt when it is to be
// left out (not a device, or no locationID can hold its place).
std::optional<PortEvent> udev_event_of(const std::string &syspath, std::set<std::string> &loggedOnce) {
  PortEvent e;
  e.attach = true;
  e.sysfsPath = syspath;
  if (fillPnPInfoFromSysfs(e.info, syspath) != 0) {
    if (loggedOnce.insert(syspath).second)
      log::message(log::kWarning, "{}: not listed: its bus position does not fit a locationID", syspath);
    return std::nullopt;
  }
  e.locationID = static_cast<std::uint32_t>(e.info.locationID);
  e.portPath = syspath.substr(syspath.rfind('/') + 1);
  e.onVirtualController = isOnVirtualController(syspath);
  return e;
}

class UdevPortSource final : public UsbPortSource {
 public:
  ~UdevPortSource() override { stop(); }

  bool start(BatchHandler handler) override {
    handler_ = std::move(handler);
    udev_ = udev_new();
    if (!udev_) {
      log::message(log::kError, "udev_new() failed");
      return false;
    }
    monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    if (monitor_) {
      udev_monitor_filter_add_match_subsystem_devtype(monitor_, "usb", "usb_device");
      if (udev_monitor_enable_receiving(monitor_) < 0) {
        log::message(log::kError, "udev monitor: cannot receive; hot-plug is not seen");
        udev_monitor_unref(monitor_);
        monitor_ = nullptr;
      }
    } else {
      log::message(log::kError, "udev monitor: cannot be created; hot-plug is not seen");
    }
    // The present devices, before the monitor's events are read.
    std::vector<PortEvent> batch;
    if (udev_enumerate *en = udev_enumerate_new(udev_)) {
      udev_enumerate_add_match_subsystem(en, "usb");
      udev_enumerate_add_match_property(en, "DEVTYPE", "usb_device");
      udev_enumerate_scan_devices(en);
      udev_list_entry *entry;
      udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en)) {
        std::string path = udev_list_entry_get_name(entry);
        if (auto e = udev_event_of(path, loggedOnce_)) {
          known_[path] = {e->locationID, e->portPath};
          batch.push_back(std::move(*e));
        }
      }
      udev_enumerate_unref(en);
    }
    handler_(std::move(batch));
    if (monitor_) {
      group_ = std::make_unique<DispatchSourceGroup>("udev-monitor");
      if (group_->addSource(DispatchSourceGroup::SourceType::Read,
                            static_cast<std::uint64_t>(udev_monitor_get_fd(monitor_)), [this] { onReadable(); }) != 0 ||
          group_->resumeAll() != 0)
        log::message(log::kError, "udev monitor: cannot watch its descriptor; hot-plug is not seen");
    }
    return true;
  }

  void stop() override {
    group_.reset();
    if (monitor_) udev_monitor_unref(monitor_);
    monitor_ = nullptr;
    if (udev_) udev_unref(udev_);
    udev_ = nullptr;
  }

 private:
  void onReadable() {
    std::vector<PortEvent> batch;
    while (udev_device *dev = udev_monitor_receive_device(monitor_)) {
      const char *action = udev_device_get_action(dev);
      const char *sys = udev_device_get_syspath(dev);
      std::string path = sys ? sys : "";
      std::string act = action ? action : "";
      if (act == "add") {
        if (auto e = udev_event_of(path, loggedOnce_)) {
          known_[path] = {e->locationID, e->portPath};
          batch.push_back(std::move(*e));
        }
      } else if (act == "remove") {
        // sysfs is gone by now: the place comes from what was seen.
        if (auto it = known_.find(path); it != known_.end()) {
          PortEvent e;
          e.attach = false;
          e.locationID = it->second.first;
          e.portPath = it->second.second;
          batch.push_back(std::move(e));
          known_.erase(it);
        }
      }
      udev_device_unref(dev);
    }
    if (!batch.empty()) handler_(std::move(batch));
  }

  BatchHandler handler_;
  udev *udev_ = nullptr;
  udev_monitor *monitor_ = nullptr;
  std::unique_ptr<DispatchSourceGroup> group_;
  std::map<std::string, std::pair<std::uint32_t, std::string>> known_;
  std::set<std::string> loggedOnce_;
};

}  // namespace

std::unique_ptr<UsbPortSource> makeUdevPortSource() { return std::make_unique<UdevPortSource>(); }

}  // namespace ivo
