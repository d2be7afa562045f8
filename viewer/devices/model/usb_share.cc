/*
 * Connects the USB model to the attached remote USB object: share requests and enrolled keys go
 * out, device lists and availability come in. A share is recorded in the model before it is sent.
 * Its callback reports only failure; success is recognised in `devices_changed`, when the device
 * is listed with status 3. With nothing attached, no request or key is sent, but incoming changes
 * still reach the model.
 */
#include "devices/model/usb_share.hpp"

#include "platform/i18n.hpp"
#include "zul/log.hpp"

namespace zul::viewer::devices {

namespace {
constexpr const char *kUsbShareLogTarget = "ZUL:viewer";
}

UsbShareCoordinator::UsbShareCoordinator(UsbDevices &model,
                                         std::function<void(const std::string &, const std::string &)> failure)
    : model_(model), failure_(std::move(failure)) {}

void UsbShareCoordinator::send_enrolled() {
  if (!usb_) return;
  usb_->set_auto_share_enrolled(std::vector<std::string>(model_.enrolled().begin(), model_.enrolled().end()));
}

void UsbShareCoordinator::share(const UsbDevice &device) {
  if (!usb_) return;
  ZUL_LOG_INFO(kUsbShareLogTarget, "Sharing USB device: {}", device.name());
  // Recorded before the call, so that a failure delivered at once finds the entry it has to erase.
  model_.share_requested(device);
  std::weak_ptr<UsbShareCoordinator> self = weak_from_this();
  usb_->share(device.raw_item, [self, device](std::optional<std::string> error) {
    auto me = self.lock();
    // A call that ends without an error leaves the pending entry in place for `reconcile` to
    // settle.
    if (!me || !error) return;
    me->model_.share_failed(device);
    if (me->failure_) me->failure_(tr("Share ") + device.name() + tr(" failed"), *error);
  });
}

void UsbShareCoordinator::unshare(const UsbDevice &device) {
  if (!usb_) return;
  ZUL_LOG_INFO(kUsbShareLogTarget, "Unsharing USB device: {}", device.name());
  model_.share_failed(device);  // the request, if any, ends here
  std::weak_ptr<UsbShareCoordinator> self = weak_from_this();
  usb_->unshare(device.raw_item, [self, device](std::optional<std::string> error) {
    auto me = self.lock();
    if (!me || !error) return;
    if (me->failure_) me->failure_(tr("Unshare ") + device.name() + tr(" failed"), *error);
  });
}

void UsbShareCoordinator::devices_changed(const std::vector<UsbDeviceInfo> &devices) {
  std::vector<UsbDevice> rows;
  rows.reserve(devices.size());
  for (const auto &d : devices) rows.emplace_back(d);
  // The new rows must be in the model first, because `reconcile` looks up the pending ids among
  // them.
  model_.set_devices(std::move(rows));
  model_.reconcile([this](const UsbDevice &d) {
    ZUL_LOG_INFO(kUsbShareLogTarget, "Remembering USB device for automatic sharing: {}", d.name());
    send_enrolled();
  });
}

void UsbShareCoordinator::sharing_available_changed(bool available) {
  model_.set_sharing_available(available);
  if (available) send_enrolled();
}

void UsbShareCoordinator::auto_share_switched(bool on, const UsbDevice &device) {
  // A switch that leaves the enrolment as it was, such as one for a device without a key, sends
  // nothing.
  if (!model_.auto_share_switched(on, device)) return;
  if (on)
    ZUL_LOG_INFO(kUsbShareLogTarget, "Remembering USB device for automatic sharing: {}", device.name());
  else
    ZUL_LOG_INFO(kUsbShareLogTarget, "Forgetting USB device for automatic sharing: {}", device.name());
  send_enrolled();
}

}  // namespace zul::viewer::devices
