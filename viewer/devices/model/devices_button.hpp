// The Devices toolbar button's rules and the forbidden USB row's copy
// gesture, without a toolkit.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "devices/model/usb_devices.hpp"
#include "platform/main_loop.hpp"

namespace zul::viewer::devices {

// The framework's streaming status of each local feature (0 not available,
// 1 busy, 6 active).
struct DeviceStatuses {
  std::uint32_t audio = 0, mic = 0, cam = 0, smartcard = 0;
};

struct DevicesButtonState {
  bool enabled = false;
  bool activity_dot = false;
  bool show_speakers = false, show_microphone = false, show_camera = false, show_smartcard = false, show_usb = false;
  bool smartcard_busy = false;
  bool microphone_dot = false;
};
// Disabled exactly when the popover would be empty; the dot tells that a
// camera is in use, the microphone is active or a USB device is changing.
DevicesButtonState devices_button_state(const DeviceStatuses &status, const UsbDevices &usb, bool webcam_in_use);

// A forbidden device's row: a release within 10 points of the press copies
// its allow-list entry and marks the row "copied" for one second (each copy
// schedules its own reset).
class ForbiddenRowCopy {
 public:
  static constexpr double kDragLimit = 10.0;
  static constexpr std::chrono::milliseconds kMark{1000};
  ForbiddenRowCopy(MainLoop &loop, std::function<void()> copy, std::function<void()> changed = {});
  ~ForbiddenRowCopy();
  void press();
  // The gesture's end with its total translation.
  void release(double dx, double dy);
  bool pressed() const { return pressed_; }
  bool copied() const { return copied_; }
  const char *icon() const { return copied_ ? "doc.on.clipboard" : "doc.on.doc"; }

 private:
  MainLoop &loop_;
  std::function<void()> copy_, changed_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool pressed_ = false, copied_ = false;
  // Each copy's reset, held until it ran: a timer whose handle is dropped
  // never runs on GLib's loop.
  std::map<std::uint64_t, std::shared_ptr<Timer>> resets_;
  std::uint64_t next_reset_ = 0;
};

}  // namespace zul::viewer::devices
