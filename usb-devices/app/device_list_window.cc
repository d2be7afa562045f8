#include "app/device_list_window.hpp"

#include <wuk/runtime/runtime.h>
#include <gdkmm/clipboard.h>
#include <gdkmm/rectangle.h>
#include <giomm/application.h>
#include <giomm/asyncresult.h>
#include <giomm/liststore.h>
#include <giomm/menu.h>
#include <giomm/menuitem.h>
#include <glibmm/main.h>
#include <glibmm/object.h>
#include <glibmm/refptr.h>
#include <glibmm/ustring.h>
#include <glibmm/variant.h>
#include <glibmm/wrap.h>
#include <gtkmm/application.h>
#include <gtkmm/applicationwindow.h>
#include <gtkmm/columnviewcolumn.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/gestureclick.h>
#include <gtkmm/label.h>
#include <gtkmm/listitem.h>
#include <gtkmm/object.h>
#include <gtkmm/popovermenu.h>
#include <gtkmm/shortcut.h>
#include <gtkmm/shortcutaction.h>
#include <gtkmm/shortcutcontroller.h>
#include <gtkmm/shortcuttrigger.h>
#include <gtkmm/signallistitemfactory.h>
#include <gtkmm/singleselection.h>
#include <gtkmm/stylecontext.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "core/device_query.hpp"

#ifndef ZUL_USB_DEVICES_APP_ID
#error "ZUL_USB_DEVICES_APP_ID comes from the build (the maker's prefix)"
#endif

namespace zul::usb_devices {

// One row of the table as the list store holds it.
class DeviceRowItem : public Glib::Object {
 public:
  static Glib::RefPtr<DeviceRowItem> create(const DeviceListModel::Row &row) {
    return Glib::make_refptr_for_instance<DeviceRowItem>(new DeviceRowItem(row));
  }
  const DeviceListModel::Row row;

 private:
  explicit DeviceRowItem(DeviceListModel::Row r) : row(std::move(r)) {}
};

namespace {

constexpr unsigned kDeviceWindowAwayMs = 300;
constexpr unsigned kDeviceWindowNewsMs = 150;
constexpr const char *kDeviceRowItemKey = "zul-usb-devices-list-item";

constexpr const char *kDeviceWindowCss =
    "columnview.zul-usb-devices > listview > row:nth-child(even) { background-color: alpha(currentColor, 0.04); }";

}  // namespace

DeviceListWindow::DeviceListWindow(const Glib::RefPtr<Gtk::Application> &app)
    : Gtk::ApplicationWindow(app), self_(std::make_shared<DeviceListWindow *>(this)) {
  set_title("ZUL - USB devices");
  set_default_size(740, 380);
  set_size_request(600, 240);
  set_show_menubar(true);

  copyAction_ = add_action("copy", sigc::mem_fun(*this, &DeviceListWindow::copy));

  buildTable();
  scroll_.set_child(table_);
  scroll_.set_policy(Gtk::PolicyType::AUTOMATIC, Gtk::PolicyType::ALWAYS);
  scroll_.set_has_frame(true);
  scroll_.set_vexpand(true);
  scroll_.set_hexpand(true);

  showAll_.signal_toggled().connect(sigc::mem_fun(*this, &DeviceListWindow::onShowAllToggled));
  refreshButton_.signal_clicked().connect(sigc::mem_fun(*this, &DeviceListWindow::refresh));
  // F5 and Ctrl+R wherever the focus is (the application's accelerators):
  // the list's rows are each a stop of Tab, so the button could be many
  // presses away.
  add_action("refresh", sigc::mem_fun(*this, &DeviceListWindow::refresh));
  refreshButton_.set_tooltip_text("Ask the USB service again (F5)");
  // The status gives way first when the window narrows, by wrapping onto
  // more lines: cut short at its end, a failure's reason (all a person has
  // to go on) could not be read.
  status_.set_wrap(true);
  status_.set_wrap_mode(Pango::WrapMode::WORD_CHAR);
  status_.set_natural_wrap_mode(Gtk::NaturalWrapMode::WORD);
  status_.set_xalign(0);
  status_.set_hexpand(true);
  status_.add_css_class("dim-label");
  bottom_.append(showAll_);
  bottom_.append(status_);
  bottom_.append(refreshButton_);

  content_.set_margin(12);
  content_.append(scroll_);
  content_.append(bottom_);
  set_child(content_);

  auto css = Gtk::CssProvider::create();
  css->load_from_data(kDeviceWindowCss);
  Gtk::StyleContext::add_provider_for_display(get_display(), css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  property_is_active().signal_changed().connect(sigc::mem_fun(*this, &DeviceListWindow::onActiveChanged));
  updateCopyAction();

  // The list follows the daemon while it shows: a device plugged in or
  // pulled out, or the daemon stopped, showed only after Refresh or once
  // the window had been left and come back to.
  std::weak_ptr<DeviceListWindow *> weak = self_;
  watch_ = std::make_unique<DeviceWatch>([weak] {
    Glib::MainContext::get_default()->invoke([weak] {
      if (auto self = weak.lock(); self && *self) (*self)->refreshSoon();
      return false;
    });
  });
  // A closed window is destroyed by the toolkit without being deleted
  // first: the watch ends with it there, or its thread would keep the
  // runtime, and so the program, from ending.
  signal_close_request().connect(
      [this] {
        watch_.reset();
        return false;
      },
      false);
  signal_unrealize().connect([this] { watch_.reset(); });
}

DeviceListWindow::~DeviceListWindow() {
  watch_.reset();
  *self_ = nullptr;
  awayTimer_.disconnect();
  refreshSoon_.disconnect();
  if (contextMenu_) contextMenu_->unparent();
}

void DeviceListWindow::buildTable() {
  store_ = Gio::ListStore<DeviceRowItem>::create();
  selection_ = Gtk::SingleSelection::create(store_);
  selection_->set_autoselect(false);
  selection_->set_can_unselect(true);
  selection_->signal_selection_changed().connect([this](guint, guint) {
    if (reloading_) return;
    const guint pos = selection_->get_selected();
    model_.setSelectedRow(pos == GTK_INVALID_LIST_POSITION ? -1 : static_cast<int>(pos));
    updateCopyAction();
  });
  table_.set_model(selection_);
  table_.add_css_class("zul-usb-devices");
  table_.set_reorderable(false);

  for (const DeviceListColumn &column : kDeviceListColumns) {
    auto factory = Gtk::SignalListItemFactory::create();
    factory->signal_setup().connect([this](const Glib::RefPtr<Gtk::ListItem> &item) {
      auto *label = Gtk::make_managed<Gtk::Label>();
      label->set_xalign(0);
      label->set_ellipsize(Pango::EllipsizeMode::END);
      label->set_selectable(false);
      label->set_hexpand(true);
      // A right-click on a row: that row is the one the context menu copies.
      auto click = Gtk::GestureClick::create();
      click->set_button(GDK_BUTTON_SECONDARY);
      Gtk::ListItem *list_item = item.get();
      click->signal_pressed().connect([this, list_item, label, gesture = click.get()](int, double x, double y) {
        gesture->set_state(Gtk::EventSequenceState::CLAIMED);
        const guint pos = list_item->get_position();
        onRightClick(pos == GTK_INVALID_LIST_POSITION ? -1 : static_cast<int>(pos), *label, x, y);
      });
      label->add_controller(click);
      // The row a key opens the context menu for is found from its label.
      label->set_data(kDeviceRowItemKey, list_item);
      item->set_child(*label);
    });
    const bool name_column = column.id == "name";
    factory->signal_bind().connect([name_column](const Glib::RefPtr<Gtk::ListItem> &item) {
      auto row = std::dynamic_pointer_cast<DeviceRowItem>(item->get_item());
      auto *label = dynamic_cast<Gtk::Label *>(item->get_child());
      if (row && label) label->set_text(name_column ? row->row.label : row->row.filter);
    });
    auto view_column = Gtk::ColumnViewColumn::create(Glib::ustring(column.title.data(), column.title.size()), factory);
    view_column->set_fixed_width(column.width);
    view_column->set_resizable(true);
    table_.append_column(view_column);
  }

  // A right-click below the rows: the context menu copies the selected row.
  auto empty_click = Gtk::GestureClick::create();
  empty_click->set_button(GDK_BUTTON_SECONDARY);
  empty_click->signal_pressed().connect([this](int, double x, double y) { onRightClick(-1, table_, x, y); });
  table_.add_controller(empty_click);

  // The context menu from the keyboard, as a right-click opens it: the
  // desktop's keys for a context menu did nothing, and the status line's
  // "Right-click a device" was the only way a person was told of.
  auto keys = Gtk::ShortcutController::create();
  keys->add_shortcut(Gtk::Shortcut::create(Gtk::ShortcutTrigger::parse_string("<Shift>F10|Menu"),
                                           Gtk::CallbackAction::create([this](Gtk::Widget &, const Glib::VariantBase &) {
                                             openContextMenuByKey();
                                             return true;
                                           })));
  table_.add_controller(keys);

  auto menu = Gio::Menu::create();
  auto item = Gio::MenuItem::create("Copy filter string", "win.copy");
  // The context menu's item shows no shortcut; Edit's item has Ctrl+C.
  item->set_attribute_value("accel", Glib::Variant<Glib::ustring>::create(""));
  menu->append_item(item);
  contextMenu_ = std::make_unique<Gtk::PopoverMenu>(menu);
  contextMenu_->set_parent(table_);
  contextMenu_->set_has_arrow(false);
  contextMenu_->signal_closed().connect([this] {
    // The menu closes before its item's action runs: the row is forgotten
    // once that has happened.
    Glib::signal_idle().connect_once(sigc::mem_fun(*this, &DeviceListWindow::clearClickedRow));
  });
}

void DeviceListWindow::onRightClick(int row, Gtk::Widget &where, double x, double y) {
  model_.setClickedRow(row);
  updateCopyAction();
  double tx = x, ty = y;
  if (&where != &table_) {
    if (!where.translate_coordinates(table_, x, y, tx, ty)) tx = ty = 0;
  }
  contextMenu_->set_pointing_to(Gdk::Rectangle(static_cast<int>(tx), static_cast<int>(ty), 1, 1));
  contextMenu_->popup();
}

void DeviceListWindow::openContextMenuByKey() {
  // The row with the keyboard's focus (Tab and the arrows move it without
  // selecting), else the selected one.
  Gtk::Label *label = nullptr;
  Gtk::ListItem *item = nullptr;
  for (GtkWidget *w = get_focus() ? get_focus()->gobj() : nullptr; w != nullptr && label == nullptr;
       w = gtk_widget_get_first_child(w)) {
    if (auto *found = dynamic_cast<Gtk::Label *>(Glib::wrap(w))) {
      item = static_cast<Gtk::ListItem *>(found->get_data(kDeviceRowItemKey));
      if (item) label = found;
    }
  }
  const guint pos = item ? item->get_position() : GTK_INVALID_LIST_POSITION;
  if (label && pos != GTK_INVALID_LIST_POSITION) {
    // Below the start of the row's name, where a right-click would open it.
    onRightClick(static_cast<int>(pos), *label, std::min(label->get_width() / 2, 60), label->get_height());
    return;
  }
  onRightClick(-1, table_, 0, 0);
}

void DeviceListWindow::onActiveChanged() {
  if (is_active()) {
    awayTimer_.disconnect();
    if (away_) {
      away_ = false;
      refresh();
    }
    return;
  }
  // A menu of our own takes the focus for as long as it is open, and gives
  // it back when it closes: that is not the user leaving. Only a window
  // that stays inactive for a moment counts as left.
  awayTimer_.disconnect();
  awayTimer_ = Glib::signal_timeout().connect(
      [this] {
        away_ = true;
        return false;
      },
      kDeviceWindowAwayMs);
}

void DeviceListWindow::refreshSoon() {
  if (refreshSoon_.connected()) return;
  refreshSoon_ = Glib::signal_timeout().connect(
      [this] {
        refresh();
        return false;
      },
      kDeviceWindowNewsMs);
}

void DeviceListWindow::clearClickedRow() {
  model_.setClickedRow(-1);
  updateCopyAction();
}

void DeviceListWindow::refresh() {
  model_.refreshStarted();
  showStatus();
  // Each call runs its own query; results are applied as they finish.
  std::weak_ptr<DeviceListWindow *> weak = self_;
  wuk::rt::spawn_blocking_on_runtime([weak] {
    DeviceQueryResult result = queryPluggedDevices();
    Glib::MainContext::get_default()->invoke([weak, result = std::move(result)]() {
      if (auto self = weak.lock(); self && *self) (*self)->applyResult(result);
      return false;
    });
  }).detach();
}

void DeviceListWindow::applyResult(const DeviceQueryResult &result) {
  model_.applyResult(result);
  reloadTable();
  showStatus();
}

void DeviceListWindow::onShowAllToggled() {
  model_.setShowAll(showAll_.get_active());
  reloadTable();
  showStatus();
}

void DeviceListWindow::reloadTable() {
  // The selected index survives the reload while it still names a row.
  const int selected = model_.selectedRow();
  const std::vector<DeviceListModel::Row> rows = model_.rows();
  std::vector<Glib::RefPtr<DeviceRowItem>> items;
  items.reserve(rows.size());
  for (const auto &row : rows) items.push_back(DeviceRowItem::create(row));
  reloading_ = true;
  store_->splice(0, store_->get_n_items(), items);
  if (selected >= 0 && static_cast<std::size_t>(selected) < rows.size())
    selection_->set_selected(static_cast<guint>(selected));
  else
    selection_->set_selected(GTK_INVALID_LIST_POSITION);
  reloading_ = false;
  const guint pos = selection_->get_selected();
  model_.setSelectedRow(pos == GTK_INVALID_LIST_POSITION ? -1 : static_cast<int>(pos));
  updateCopyAction();
}

void DeviceListWindow::showStatus() { status_.set_text(model_.status()); }

void DeviceListWindow::updateCopyAction() { copyAction_->set_enabled(model_.copyEnabled()); }

bool DeviceListWindow::copyActionEnabled() const { return copyAction_->get_enabled(); }

void DeviceListWindow::selectRow(int row) {
  selection_->set_selected(row < 0 ? GTK_INVALID_LIST_POSITION : static_cast<guint>(row));
}

void DeviceListWindow::copy() {
  const auto text = model_.copy();
  if (!text) return;
  get_clipboard()->set_text(*text);
  showStatus();
}

namespace {

void device_window_build_menu(const Glib::RefPtr<Gtk::Application> &app) {
  auto bar = Gio::Menu::create();
  auto app_menu = Gio::Menu::create();
  app_menu->append("Quit ZUL USB Devices", "app.quit");
  // The first menu carries the application's name, as a desktop shows it.
  bar->append_submenu("ZUL USB Devices", app_menu);
  auto edit = Gio::Menu::create();
  edit->append("Copy Filter String", "win.copy");
  bar->append_submenu("Edit", edit);
  app->set_menubar(bar);
  app->set_accel_for_action("app.quit", "<Control>q");
  app->set_accel_for_action("win.copy", "<Control>c");
  app->set_accels_for_action("win.refresh", {"F5", "<Control>r"});
}

// The filter string copied last stays on the clipboard once the window has
// closed. A clipboard's text lives in the program that copied it, so it went
// with the tool: copied, the window closed and the string pasted into the
// server's allow-list, the paste found nothing. A clipboard manager is asked
// to keep it; where there is none (or it declines) the application stays,
// without a window, until another program has taken the clipboard.
void device_window_keep_clipboard(const Glib::RefPtr<Gtk::Application> &app,
                                  const Glib::RefPtr<Gdk::Clipboard> &clipboard) {
  if (!clipboard || !clipboard->is_local()) return;
  app->hold();
  auto held = std::make_shared<bool>(true);
  auto changed = std::make_shared<sigc::connection>();
  auto release = [app, held, changed] {
    if (!*held) return;
    *held = false;
    changed->disconnect();
    app->release();
  };
  *changed = clipboard->signal_changed().connect([clipboard = clipboard.get(), release] {
    if (!clipboard->is_local()) release();
  });
  using Release = std::function<void()>;
  gdk_clipboard_store_async(
      clipboard->gobj(), G_PRIORITY_DEFAULT, nullptr,
      [](GObject *source, GAsyncResult *result, gpointer data) {
        std::unique_ptr<Release> done(static_cast<Release *>(data));
        GError *error = nullptr;
        if (gdk_clipboard_store_finish(GDK_CLIPBOARD(source), result, &error))
          (*done)();
        else
          // No clipboard manager took it: the text stays ours until another
          // program copies something.
          g_error_free(error);
      },
      new Release(release));
}

}  // namespace

Glib::RefPtr<Gtk::Application> createDeviceListApplication() {
  auto app = Gtk::Application::create(ZUL_USB_DEVICES_APP_ID, Gio::Application::Flags::NON_UNIQUE);
  app->signal_startup().connect([app = app.get()] {
    // Quit closes the window as its close button does, so that a copied
    // filter string outlives it (quitting the application at once lost it).
    app->add_action("quit", [app] {
      for (Gtk::Window *window : app->get_windows()) window->close();
    });
    device_window_build_menu(Glib::wrap(app->gobj(), true));
  });
  app->signal_activate().connect([app = app.get()] {
    if (auto *existing = app->get_active_window()) {
      existing->present();
      return;
    }
    // The application keeps the window; it goes when it is closed, and with
    // the last window the application ends.
    auto *window = new DeviceListWindow(Glib::wrap(app->gobj(), true));
    app->add_window(*window);
    window->signal_close_request().connect(
        [window, app] {
          device_window_keep_clipboard(Glib::wrap(app->gobj(), true), window->get_clipboard());
          return false;
        },
        false);
    window->signal_hide().connect([window] { delete window; });
    window->present();
  });
  return app;
}

DeviceListWindow *deviceListWindow(const Glib::RefPtr<Gtk::Application> &app) {
  for (Gtk::Window *w : app->get_windows())
    if (auto *window = dynamic_cast<DeviceListWindow *>(w)) return window;
  return nullptr;
}

}  // namespace zul::usb_devices
