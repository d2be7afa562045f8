// The tool's one window and its application: a two-column table of the USB
// devices, "Show all", a status line and Refresh, a menu bar with Quit and
// Edit's copy, and a context menu that copies the right-clicked row. The
// window renders a DeviceListModel; the daemon query runs on the runtime's
// blocking pool and its result comes back to the main context.
#pragma once

#include <giomm/liststore.h>
#include <giomm/simpleaction.h>
#include <glibmm/refptr.h>
#include <gtkmm/application.h>
#include <gtkmm/applicationwindow.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/columnview.h>
#include <gtkmm/enums.h>
#include <gtkmm/label.h>
#include <gtkmm/popovermenu.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/singleselection.h>
#include <gtkmm/widget.h>
#include <sigc++/connection.h>

#include <memory>

#include "core/device_list_model.hpp"
#include "core/device_watch.hpp"

namespace zul::usb_devices {

class DeviceRowItem;

class DeviceListWindow : public Gtk::ApplicationWindow {
 public:
  explicit DeviceListWindow(const Glib::RefPtr<Gtk::Application> &app);
  ~DeviceListWindow() override;

  // Starts a query (the Refresh button, each time the window becomes
  // active, and when the daemon says a device came or went, or it went or
  // came back).
  void refresh();
  // The filter string of the target row to the clipboard (Edit's item, Ctrl+C
  // and the context menu).
  void copy();

  // For tests: what the window shows and its parts.
  const DeviceListModel &model() const { return model_; }
  Gtk::ColumnView &table() { return table_; }
  Gtk::CheckButton &showAllButton() { return showAll_; }
  Gtk::Label &statusLabel() { return status_; }
  Gtk::Button &refreshButton() { return refreshButton_; }
  Gtk::PopoverMenu &contextMenu() { return *contextMenu_; }
  bool copyActionEnabled() const;
  // True once the window has been inactive long enough for its next
  // activation to refresh (at launch, before the first activation, too).
  bool away() const { return away_; }
  // Selects a row of the table (-1: none), as a click would.
  void selectRow(int row);

 private:
  void buildTable();
  void applyResult(const DeviceQueryResult &result);
  void onShowAllToggled();
  void reloadTable();
  void showStatus();
  void updateCopyAction();
  void onRightClick(int row, Gtk::Widget &where, double x, double y);
  void clearClickedRow();
  // Shift+F10 and the Menu key: the context menu of the focused row.
  void openContextMenuByKey();
  void onActiveChanged();
  // A query soon: the watch's news come in bursts (a device's two
  // messages, a daemon gone and back), answered by one query.
  void refreshSoon();

  DeviceListModel model_;
  Gtk::Box content_{Gtk::Orientation::VERTICAL, 8};
  Gtk::ScrolledWindow scroll_;
  Gtk::ColumnView table_;
  Gtk::Box bottom_{Gtk::Orientation::HORIZONTAL, 12};
  Gtk::CheckButton showAll_{"Show all"};
  Gtk::Label status_;
  Gtk::Button refreshButton_{"Refresh"};
  Glib::RefPtr<Gio::ListStore<DeviceRowItem>> store_;
  Glib::RefPtr<Gtk::SingleSelection> selection_;
  Glib::RefPtr<Gio::SimpleAction> copyAction_;
  std::unique_ptr<Gtk::PopoverMenu> contextMenu_;
  bool reloading_ = false;
  bool away_ = true;
  sigc::connection awayTimer_;
  sigc::connection refreshSoon_;
  // Cleared when the window goes: a query that finishes later is dropped.
  std::shared_ptr<DeviceListWindow *> self_;
  // Made after self_, and gone before it.
  std::unique_ptr<DeviceWatch> watch_;
};

// The application: menu bar, accelerators, one window; closing the window
// or Quit ends it.
Glib::RefPtr<Gtk::Application> createDeviceListApplication();
// The application's window, once it has been activated.
DeviceListWindow *deviceListWindow(const Glib::RefPtr<Gtk::Application> &app);

}  // namespace zul::usb_devices
