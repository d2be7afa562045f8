#include "devices/model/devices_button.hpp"

#include <cmath>

namespace zul::viewer::devices {

DevicesButtonState devices_button_state(const DeviceStatuses &status, const UsbDevices &usb, bool webcam_in_use) {
  DevicesButtonState s;
  s.show_speakers = status.audio != 0;
  s.show_microphone = status.mic != 0;
  s.show_camera = status.cam != 0;
  s.show_smartcard = status.smartcard != 0;
  // Shown whenever the session offers USB: with the service missing or
  // not answering the section says so and what to do (it was left out, or
  // said "No devices connected" of devices nobody could list).
  s.show_usb = usb.session_allows_sharing();
  s.enabled = s.show_speakers || s.show_microphone || s.show_camera || s.show_smartcard || s.show_usb;
  s.smartcard_busy = status.smartcard == 1;
  s.microphone_dot = status.mic == 6;
  if (webcam_in_use || status.mic == 6) {
    s.activity_dot = true;
  } else {
    for (const auto &d : usb.shareable_devices())
      if (d.is_busy()) {
        s.activity_dot = true;
        break;
      }
  }
  return s;
}

ForbiddenRowCopy::ForbiddenRowCopy(MainLoop &loop, std::function<void()> copy, std::function<void()> changed)
    : loop_(loop), copy_(std::move(copy)), changed_(std::move(changed)) {}

ForbiddenRowCopy::~ForbiddenRowCopy() { *alive_ = false; }

void ForbiddenRowCopy::press() { pressed_ = true; }

void ForbiddenRowCopy::release(double dx, double dy) {
  pressed_ = false;
  if (!(std::fabs(dx) < kDragLimit && std::fabs(dy) < kDragLimit)) {
    if (changed_) changed_();
    return;
  }
  if (copy_) copy_();
  copied_ = true;
  if (changed_) changed_();
  std::weak_ptr<bool> alive = alive_;
  const std::uint64_t key = next_reset_++;
  resets_[key] = loop_.start_timer(kMark, [this, alive, key] {
    if (alive.expired()) return;
    resets_.erase(key);
    copied_ = false;
    if (changed_) changed_();
  });
}

}  // namespace zul::viewer::devices
