// The session's file storage, printed files and USB devices as one window
// keeps them: the models (storage browser, transfer queue, print queue, USB
// devices), the coordinators that fill them from the connected client's
// feature objects, the "File Storage" panel, and the toolbar controls drawn
// from these models (File Storage, Devices, Printer), which the toolbars
// ask for through their context. While a transfer or print job is listed, an idle
// warning only resets the server's idle timer; the end of the session
// empties every queue.
#pragma once

#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/overlay.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/gtk/devices_popover.hpp"
#include "devices/model/print_queue.hpp"
#include "devices/model/usb_devices.hpp"
#include "devices/model/usb_share.hpp"
#include "flow/session_coordinator.hpp"
#include "platform/reread.hpp"
#include "storage/model/filestorage_view_model.hpp"
#include "storage/model/storage_browser.hpp"
#include "storage/model/storage_coordinator.hpp"
#include "toolbar/gtk/toolbar_buttons.hpp"

namespace zul::viewer {

namespace storage {
class FilestorageWindow;
}

// What a connected client offers of these features (each may be missing).
struct SessionFeatureObjects {
  std::shared_ptr<storage::RemoteFilestorage> filestorage;
  std::shared_ptr<devices::RemotePrinter> printer;
  std::shared_ptr<devices::RemoteUsb> usb;
  // Registers the printer's announcement of a file printed on the server.
  std::function<void(std::function<void(std::string)>)> register_file_printed;
  // The client's download folder (none: the user's Downloads folder).
  std::optional<std::string> download_folder;
};

// The framework client's objects (nothing for another client).
SessionFeatureObjects cocoa_session_feature_objects(const FlowClient &client);

// The toolbar's File Storage button: disabled while the session offers no
// file storage, a dot while transfers run; a click opens the panel.
class FilestorageToolbarButton final : public Gtk::Button {
 public:
  FilestorageToolbarButton(const storage::StorageBrowser &storage, const storage::StorageTransferQueue &transfers,
                           std::function<void()> open);
  ~FilestorageToolbarButton() override;
  bool dot_shown() const { return dot_ != nullptr; }
  void refresh();

 private:
  void watch();
  const storage::StorageBrowser &storage_;
  const storage::StorageTransferQueue &transfers_;
  Gtk::Overlay overlay_;
  Gtk::Image icon_;
  Gtk::Widget *dot_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Reread reread_{[this] { refresh(); }};
};

class SessionFeatures {
 public:
  struct Services {
    UserDefaults *defaults = nullptr;
    MainLoop *loop = nullptr;
    Settings *settings = nullptr;
    std::shared_ptr<WindowState> window_state;
    std::shared_ptr<SessionStatus> status;
    FlowNotifications *notifications = nullptr;
    // The client's feature objects; empty: the framework client's.
    std::function<SessionFeatureObjects(const FlowClient &)> objects_of;
    // The window the upload panel is modal over.
    std::function<Gtk::Window *()> window;
  };
  explicit SessionFeatures(Services services);
  ~SessionFeatures();
  SessionFeatures(const SessionFeatures &) = delete;
  SessionFeatures &operator=(const SessionFeatures &) = delete;

  // Fills the coordinator's hooks this part answers (the ones already set
  // there still run first).
  void install(SessionHooks &hooks);
  // The controls of the toolbar rows drawn from these models; `open_storage`
  // is what the File Storage button runs.
  std::unique_ptr<Gtk::Widget> make_control(toolbar::ToolbarControl control, session::PopoverTracker &tracker,
                                            std::function<void()> open_storage);
  // Shows the "File Storage" panel above `parent` and lists its folder
  // again.
  void show_filestorage(Gtk::Window &parent);
  // Files dropped on the session window: File Storage opens and they are
  // queued for upload into the folder it lists.
  void upload_dropped(Gtk::Window &parent, const std::vector<std::string> &local_paths);
  storage::FilestorageWindow *filestorage_panel() const { return panel_.get(); }

  // The connected client's objects (what `register_notification_handlers`
  // attaches from the client), and the client's USB device list.
  void attach_objects(SessionFeatureObjects objects, const std::string &host);
  void usb_devices_changed(const std::vector<UsbDeviceInfo> &devices);

  // An idle warning now keeps the session alive.
  bool transfers_running() const { return !transfers_.is_empty() || !print_queue_.is_empty(); }
  // The session ended: feature objects let go, every queue emptied.
  void clear();

  storage::StorageBrowser &browser() { return browser_; }
  storage::StorageTransferQueue &transfers() { return transfers_; }
  const std::shared_ptr<storage::StorageCoordinator> &storage() const { return storage_; }
  devices::PrintQueue &print_queue() { return print_queue_; }
  const std::shared_ptr<devices::PrintCoordinator> &printer() const { return printer_; }
  devices::UsbDevices &usb() { return usb_; }
  // The menu's USB items, by the device's id: what the Devices popover's
  // switch and copy button do (an id no longer listed does nothing).
  void share_usb(const std::string &device_id, bool on);
  void copy_usb_filter(const std::string &device_id);

 private:
  void attach(const std::shared_ptr<FlowClient> &client);
  void show_failure(const std::string &title, const std::string &label, const std::string &detail);
  void show_download(const storage::DownloadNotice &notice);
  std::optional<std::string> host() const;
  // The "Removable devices" notice: replaced after each change of the USB
  // service's state, shown while sharing is allowed but not available.
  void refresh_usb_notice();

  Services s_;
  storage::StorageBrowser browser_;
  storage::StorageTransferQueue transfers_;
  std::shared_ptr<storage::StorageCoordinator> storage_;
  devices::PrintQueue print_queue_;
  std::shared_ptr<devices::PrintCoordinator> printer_;
  devices::UsbDevices usb_;
  std::shared_ptr<devices::UsbShareCoordinator> usb_share_;
  std::optional<std::string> usb_notice_id_;
  // While the USB values are first read (one after the other) the notice
  // waits: the state is whole only once all three are in.
  bool usb_reading_ = false;
  devices::DevicesContext devices_context_;
  std::vector<std::unique_ptr<ClientObservation>> observations_;
  std::unique_ptr<storage::FilestorageViewModel> view_model_;
  std::unique_ptr<storage::FilestorageWindow> panel_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zul::viewer
