/*
 * Derives what the views show about local USB devices from observable state, and maintains the
 * automatic-sharing enrolment and the share requests in flight. Enrolment changes go through
 * `set_enrolled`, which merges with the stored list before publishing. A pending share maps a
 * device id to whether that device has been seen busy since the request. `reconcile` settles these
 * entries against the current device list, so it has to run after a new list is set.
 */
#include "devices/model/usb_devices.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/i18n.hpp"

namespace zul::viewer::devices {

UsbDevices::UsbDevices(UserDefaults &defaults) : defaults_(defaults) { enrolled_.set(stored_enrolment()); }

// The enrolment list is kept as a JSON array of texts; anything else reads
// as empty.
std::set<std::string> UsbDevices::stored_enrolment() const {
  std::set<std::string> out;
  auto text = defaults_.string(kUsbEnrolledKey);
  if (!text) return out;
  // With exceptions turned off, malformed text parses to a discarded value, which fails the array
  // test below.
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (!parsed.is_array()) return out;
  for (const auto &e : parsed)
    if (e.is_string()) out.insert(e.get<std::string>());
  return out;
}

std::vector<UsbDevice> UsbDevices::shareable_devices() const {
  std::vector<UsbDevice> out;
  for (const auto &d : devices())
    if (d.status() != 0) out.push_back(d);
  return out;
}

std::vector<UsbDevice> UsbDevices::forbidden_devices() const {
  std::vector<UsbDevice> out;
  for (const auto &d : devices())
    if (d.status() == 0) out.push_back(d);
  return out;
}

std::optional<UsbDevices::ServiceProblem> UsbDevices::service_problem() const {
  // The status matters only while sharing is unavailable, and one without a case below, such as 3,
  // gives no problem even then.
  if (sharing_available()) return std::nullopt;
  switch (service_status()) {
    case 0:
      return ServiceProblem{tr("USB service isn't installed"),
                            tr("Install it with \"sudo ivousbd-IOUSBHost install\".")};
    case 1:
      return ServiceProblem{tr("USB service isn't responding"),
                            fmt::format(fmt::runtime(tr("Start it with \"sudo systemctl start {}.service\".")),
                                        ZUL_USB_SERVICE_LABEL)};
    case 2:
      return ServiceProblem{tr("USB service is only available to the signed-in user"),
                            tr("Sign in at this computer's own screen, or ask its administrator to add you to the "
                               "\"_zulusb\" group.")};
    case 4:
      return ServiceProblem{tr("USB service is in use by another session"),
                            tr("Stop sharing devices in the other session, then try again.")};
    default:
      return std::nullopt;
  }
}

std::optional<std::string> UsbDevices::unavailable_reason() const {
  if (service_status() == 0) return std::nullopt;
  const auto problem = service_problem();
  if (!problem) return std::nullopt;
  return problem->what + ". " + problem->todo;
}

bool UsbDevices::set_enrolled(bool enrol, const UsbDevice &device) {
  const std::string &key = device.raw_item.auto_share_key;
  if (key.empty()) return false;
  // Only enrolling needs the device's support; a key already stored can still be removed.
  if (enrol && !device.raw_item.supports_auto_share) return false;
  // Starts from the stored list, not from `enrolled_`, to keep keys saved by another window. With
  // {A} in memory, {A, B} stored and C enrolled, the result is {A, B, C}.
  std::set<std::string> stored = stored_enrolment();
  std::set<std::string> next = stored;
  if (enrol)
    next.insert(key);
  else
    next.erase(key);
  if (next != stored) defaults_.set(kUsbEnrolledKey, nlohmann::json(next).dump());
  // Compared apart from the stored set: a key that another window already saved needs no write,
  // yet is new here and returns true.
  if (next == enrolled()) return false;
  enrolled_.set(std::move(next));
  return true;
}

void UsbDevices::share_requested(const UsbDevice &device) {
  auto pending = pending_shares();
  pending[device.id()] = false;
  set_pending_shares(std::move(pending));
}

void UsbDevices::share_failed(const UsbDevice &device) {
  auto pending = pending_shares();
  pending.erase(device.id());
  set_pending_shares(std::move(pending));
}

void UsbDevices::reconcile(const std::function<void(const UsbDevice &)> &remembered) {
  std::map<std::string, bool> next;
  std::vector<UsbDevice> now_shared;
  for (const auto &[id, seen] : pending_shares()) {
    const UsbDevice *device = nullptr;
    for (const auto &d : devices())
      if (d.id() == id) device = &d;
    if (!device) continue;
    if (device->status() == 3) {
      now_shared.push_back(*device);
      continue;
    }
    if (device->is_busy()) {
      next[id] = true;
      continue;
    }
    // Neither shared nor busy: a request not yet seen busy is still waiting and stays, while one
    // that was busy has fallen back and is dropped. Statuses 1, 4, 1 give false, true, then no
    // entry.
    if (!seen) next[id] = false;
  }
  // Published before enrolling, so `remembered` already sees the settled requests.
  set_pending_shares(std::move(next));
  for (const auto &d : now_shared)
    if (set_enrolled(true, d) && remembered) remembered(d);
}

bool UsbDevices::auto_share_switched(bool on, const UsbDevice &device) {
  // Switching off also ends a pending share; otherwise the device would be enrolled again on
  // reaching status 3.
  if (!on) share_failed(device);
  return set_enrolled(on, device);
}

}  // namespace zul::viewer::devices
