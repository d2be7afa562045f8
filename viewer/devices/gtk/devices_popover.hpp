// The Devices button of the session toolbars and its popover in gtkmm:
// speakers, the microphone with its live level and echo cancellation, the
// camera with its choice and preview, the smart card, and the removable
// USB devices (a switch per shareable device, the forbidden ones in a
// collapsible list whose rows copy their allow-list entry). The rules come
// from the toolkit-free models; every choice goes to the window's settings
// or to the USB actions given in the context.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/enums.h>
#include <gtkmm/image.h>
#include <gtkmm/levelbar.h>
#include <gtkmm/overlay.h>
#include <gtkmm/picture.h>
#include <gtkmm/spinner.h>
#include <gtkmm/switch.h>
#include <gtkmm/widget.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/model/devices_button.hpp"
#include "devices/model/mic_monitor.hpp"
#include "devices/model/usb_devices.hpp"
#include "devices/model/webcam_preview.hpp"
#include "flow/session_status.hpp"
#include "model/settings.hpp"
#include "platform/main_loop.hpp"
#include "platform/reread.hpp"
#include "toolbar/gtk/toolbar_buttons.hpp"
#include "ui/gtk/common.hpp"

namespace zul::viewer::devices {

struct DevicesContext {
  Settings *settings = nullptr;
  std::shared_ptr<SessionStatus> status;
  UsbDevices *usb = nullptr;
  MainLoop *loop = nullptr;
  // Whether any session window streams its camera.
  std::function<bool()> webcam_in_use;
  std::function<void(const UsbDevice &, bool on)> share;
  std::function<void(bool on, const UsbDevice &)> set_auto_connect;
  std::function<void(const UsbDevice &)> copy_filter;
  // Opens a camera for the preview, frames going into the picture (none:
  // the camera of that name through GStreamer).
  std::function<std::unique_ptr<WebcamSession>(const std::string &, Gtk::Picture &, std::function<void(bool)>)>
      open_webcam;
  // The microphone level's source as a pipeline description (empty: the
  // system's first audio input).
  std::string mic_source;
};

// One shareable USB device: name, busy dot, "Automatically connect" and the
// switch. Neither control keeps a value of its own: the row is rebuilt
// from the model.
class ShareableDeviceRow : public Gtk::Box {
 public:
  ShareableDeviceRow(const UsbDevice &device, bool auto_share, std::function<void(bool)> on_share,
                     std::function<void(bool)> on_auto_share);
  Gtk::Switch &share_switch() { return switch_; }
  Gtk::CheckButton *auto_connect() { return auto_.get(); }

 private:
  Gtk::Switch switch_;
  std::unique_ptr<Gtk::CheckButton> auto_;
  bool settling_ = false;
};

// One forbidden device: a press released within 10 points copies its
// allow-list entry; the icon shows the copy for a second, cross-fading.
// For the keyboard and assistive technologies the row is one button named
// by the device (Tab reaches it, Return or Space copies); the pointer's
// presses go to the row itself, which judges their travel.
class ForbiddenDeviceRow : public Gtk::Box {
 public:
  ForbiddenDeviceRow(const UsbDevice &device, MainLoop &loop, std::function<void()> on_copy);
  ForbiddenRowCopy &copy() { return copy_; }
  ui::SymbolSwap &icon() { return icon_; }

 private:
  void sync();
  Gtk::Button button_;
  Gtk::Box inside_{Gtk::Orientation::HORIZONTAL, 6};
  ui::SymbolSwap icon_{"doc.on.doc", ui::Tint::Secondary};
  ForbiddenRowCopy copy_;
};

// The camera preview: frames in a picture, a turning progress indicator
// over it while the camera opens, "Camera unavailable" over it
// once the camera failed; a late answer for a camera no longer shown is
// dropped.
class WebcamPreviewView : public Gtk::Overlay {
 public:
  WebcamPreviewView(const DevicesContext &context, const std::string &camera);
  ~WebcamPreviewView() override;
  Gtk::Picture &picture() { return picture_; }
  WebcamState state() const { return state_; }

 private:
  void show_state(WebcamState state);
  Gtk::Picture picture_;
  Gtk::Box failed_{Gtk::Orientation::VERTICAL};
  Gtk::Spinner loading_;
  WebcamState state_ = WebcamState::Loading;
  std::unique_ptr<WebcamPreviewSwitch> switch_;
};

// The popover's form, rebuilt from the models by `refresh`.
class DevicesContent : public Gtk::Box {
 public:
  // `forbidden_expanded` belongs to the button: the list reopens as left.
  DevicesContent(const DevicesContext &context, bool &forbidden_expanded);
  ~DevicesContent() override;
  void refresh();
  // What the tests read.
  Gtk::LevelBar *input_level() const { return level_; }
  WebcamPreviewView *preview() const { return preview_.get(); }
  bool forbidden_expanded() const { return forbidden_expanded_; }
  void set_forbidden_expanded(bool expanded);

 private:
  void build();
  const DevicesContext &c_;
  bool &forbidden_expanded_;
  bool building_ = false;
  std::unique_ptr<Gtk::Box> form_;
  Gtk::LevelBar *level_ = nullptr;
  std::unique_ptr<MicMonitor> mic_;
  std::unique_ptr<WebcamPreviewView> preview_;
  std::optional<std::string> preview_camera_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The toolbar button: disabled when the popover would be empty, a dot
// while a camera streams, the microphone is active or a USB device is
// changing. The popover's content lives while it is open.
class DevicesButton final : public toolbar::PopoverButton {
 public:
  DevicesButton(const DevicesContext &context, session::PopoverTracker *tracker);
  ~DevicesButton() override;
  void refresh() override;
  DevicesContent *content() const { return content_.get(); }
  bool dot_shown() const { return dot_ != nullptr; }

 private:
  void watch();
  const DevicesContext &c_;
  std::unique_ptr<DevicesContent> content_;
  Gtk::Widget *dot_ = nullptr;
  bool forbidden_expanded_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Reread reread_{[this] { refresh(); }};
};

// The camera of that exact display name through GStreamer's device
// monitor at its smallest format and rate, frames into `picture` as memory
// textures; `done` says whether frames flow (on the default main context).
std::unique_ptr<WebcamSession> open_gst_webcam(const std::string &name, Gtk::Picture &picture,
                                               std::function<void(bool)> done);

}  // namespace zul::viewer::devices
