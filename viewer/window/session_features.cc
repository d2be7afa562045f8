/*
 * Joins a session's file storage, printing and USB sharing to its window: small adapters wrap the
 * framework client's objects, and coordinators work between them and the models that the toolbar
 * buttons and the File Storage window show. Hooks drive it: install() puts its callbacks into the
 * session's hooks, a new client then reaches attach(), status and device lists flow into the
 * models, and clear() detaches it all at the end of a session. The models and coordinators belong
 * to the window's part and are used again by the next client, so a clear() belongs between two
 * clients. Failures and finished downloads come back through callbacks that raise banners and
 * notifications.
 */
#include "window/session_features.hpp"

#include <zul/cocoa/client.hpp>
#include <zul/cocoa/feature_objects.hpp>
#include <zul/cocoa/objc.hpp>
#include <zul/zul-mappable-view.h>
#include <glibmm/main.h>
#include <gtkmm/enums.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>

#include "bridge/cocoa_flow_client.hpp"
#include "devices/gtk/printer_button.hpp"
#include "flow/session_registry.hpp"
#include "platform/i18n.hpp"
#include "storage/framework/client_filestorage.hpp"
#include "storage/gtk/filestorage_window.hpp"
#include "storage/model/transfer_list.hpp"
#include "ui/gtk/common.hpp"
#include "ui/gtk/controls.hpp"
#include "ui/gtk/window_helpers.hpp"
#include "zul/log.hpp"

namespace zul::viewer {

namespace {

constexpr const char *kFeaturesLog = "ZUL:viewer";

// No error stays nullopt, which the USB callbacks pass on as success. An error without a
// description still yields a text: domain "usb" with code 5 becomes "usb 5".
std::optional<std::string> features_error_text(const std::optional<zul::cocoa::ObjcError> &error) {
  if (!error) return std::nullopt;
  const std::string text = error->localized_description();
  return text.empty() ? error->domain + " " + std::to_string(error->code) : text;
}

// The framework client's printer: fetches, discards and stops print files.
class FeaturesCocoaPrinter final : public devices::RemotePrinter {
 public:
  explicit FeaturesCocoaPrinter(std::shared_ptr<ZulCocoaPrinter> printer) : printer_(std::move(printer)) {}
  void retrieve_file(const std::string &name,
                     std::function<void(std::optional<storage::StorageError>, std::optional<std::string>)> done,
                     std::function<void(std::uint64_t)> progress) override {
    printer_->retrieveFile(
        name.c_str(),
        [done = std::move(done)](std::optional<std::string> path, std::optional<zul::cocoa::ObjcError> error) {
          done(storage::storage_error_from(error), std::move(path));
        },
        [progress = std::move(progress)](std::uint64_t received, std::uint64_t) {
          // Just the received count goes on; the total the framework reports with it is dropped.
          // Progress is optional here, so an empty function is skipped.
          if (progress) progress(received);
        });
  }
  void discard_file(const std::string &name,
                    std::function<void(std::optional<storage::StorageError>)> done) override {
    printer_->discardFile(name.c_str(), [done = std::move(done)](std::optional<zul::cocoa::ObjcError> error) {
      if (done) done(storage::storage_error_from(error));
    });
  }
  void stop_retrieve_file(const std::string &name) override { printer_->stopRetrieveFile(name.c_str()); }

 private:
  std::shared_ptr<ZulCocoaPrinter> printer_;
};

// The framework client's USB sharing: a device is found again by its spec
// in the client's current list.
class FeaturesCocoaUsb final : public devices::RemoteUsb {
 public:
  explicit FeaturesCocoaUsb(std::shared_ptr<ZulCocoaUsb> usb) : usb_(std::move(usb)) {}
  void share(const UsbDeviceInfo &device, std::function<void(std::optional<std::string>)> done) override {
    // The lookup runs at each call, because the caller's device info may be older than the
    // client's list. A device that has gone is answered through done at once, before this method
    // returns, so callers must be ready for a synchronous reply.
    const auto found = find(device);
    if (!found) return done(tr("The device is no longer connected."));
    usb_->share(*found, [done = std::move(done)](std::optional<zul::cocoa::ObjcError> e) { done(features_error_text(e)); });
  }
  void unshare(const UsbDeviceInfo &device, std::function<void(std::optional<std::string>)> done) override {
    const auto found = find(device);
    if (!found) return done(tr("The device is no longer connected."));
    usb_->unshare(*found,
                  [done = std::move(done)](std::optional<zul::cocoa::ObjcError> e) { done(features_error_text(e)); });
  }
  void set_auto_share_enrolled(const std::vector<std::string> &keys) override { usb_->setAutoShareEnrolled(keys); }

 private:
  std::shared_ptr<ZulCocoaUsbDevice> find(const UsbDeviceInfo &device) {
    // Null entries are skipped and the first device with an equal spec wins, so two devices
    // reporting the same spec can't be told apart here.
    for (const auto &d : usb_->devices())
      if (d && d->deviceSpec().value_or("") == device.device_spec) return d;
    return nullptr;
  }
  std::shared_ptr<ZulCocoaUsb> usb_;
};

}  // namespace

// Members stay null for what the client doesn't offer, and every member does when the flow client
// has no framework client behind it. The caller has to test each one.
SessionFeatureObjects cocoa_session_feature_objects(const FlowClient &client) {
  SessionFeatureObjects out;
  const auto cocoa = cocoa_client_of(client);
  if (!cocoa) return out;
  out.filestorage = storage::client_filestorage(cocoa->filestorage());
  if (auto printer = cocoa->printer()) {
    out.printer = std::make_shared<FeaturesCocoaPrinter>(printer);
    // The function holds the printer by shared pointer, so it keeps the printer alive for as long
    // as the function itself exists. That is why attach() drops both together.
    out.register_file_printed = [printer](std::function<void(std::string)> handler) {
      printer->registerFilePrintedHandler(std::move(handler));
    };
  }
  if (auto usb = cocoa->usb()) out.usb = std::make_shared<FeaturesCocoaUsb>(usb);
  if (const auto &folder = cocoa->downloadFolder(); folder && !folder->empty()) out.download_folder = *folder;
  return out;
}

FilestorageToolbarButton::FilestorageToolbarButton(const storage::StorageBrowser &storage,
                                                   const storage::StorageTransferQueue &transfers,
                                                   std::function<void()> open)
    : storage_(storage), transfers_(transfers) {
  add_css_class("flat");
  set_name("filestorage-button");
  icon_.set_from_icon_name(toolbar::toolbar_icon("externaldrive"));
  icon_.set_icon_size(Gtk::IconSize::LARGE);
  overlay_.set_child(icon_);
  set_child(overlay_);
  set_tooltip_text(tr("File Storage"));
  ui::set_accessible_label(*this, tr("File Storage"));
  signal_clicked().connect([open = std::move(open)] {
    if (open) open();
  });
  refresh();
  watch();
}

FilestorageToolbarButton::~FilestorageToolbarButton() { *alive_ = false; }

// Can be run any number of times: dot_ is non-null just while the badge sits in the overlay, so an
// unchanged state neither stacks a second dot nor removes one twice.
void FilestorageToolbarButton::refresh() {
  const auto state = storage::filestorage_button_state(storage_, transfers_);
  set_sensitive(state.enabled);
  if (state.dot && !dot_) {
    dot_ = ui::make_badge_dot(ui::Tint::Accent);
    dot_->set_halign(Gtk::Align::END);
    dot_->set_valign(Gtk::Align::END);
    overlay_.add_overlay(*dot_);
  } else if (!state.dot && dot_) {
    // Taken out of the overlay while dot_ still points at it; clearing the pointer first would
    // leave nothing to remove it by.
    overlay_.remove_overlay(*dot_);
    dot_ = nullptr;
  }
  // The number of transfers, for assistive technologies.
  ui::set_accessible_description(*this, transfers_.is_empty() ? std::string() : std::to_string(transfers_.count()));
}

// A value announces before it changes: the button reads it once the change
// is done. The models outlive the toolbars that show the button.
void FilestorageToolbarButton::watch() {
  reread_.follow([this](std::function<void()> next) { transfers_.track_items(std::move(next)); });
  reread_.follow_value(storage_.list_status_property());
}

// usb_ is built from s_.defaults, so the defaults must be set, and s_ must stay declared ahead of
// usb_. A caller may supply its own objects_of; without one the framework client's objects are
// used.
SessionFeatures::SessionFeatures(Services services) : s_(std::move(services)), usb_(*s_.defaults) {
  if (!s_.objects_of) s_.objects_of = cocoa_session_feature_objects;
  storage::StorageCoordinatorHooks hooks;
  // Callbacks keep a weak pointer to the flag beside `this`. Once this object is destroyed the
  // lock fails, and they return before touching a member. New callbacks that may outlive the
  // object need the same test first.
  const std::weak_ptr<bool> alive = alive_;
  hooks.failure = [this, alive](const storage::StorageFailure &failure) {
    if (alive.lock()) show_failure(failure.title, failure.label, failure.detail);
  };
  hooks.downloaded = [this, alive](const storage::DownloadNotice &notice) {
    if (alive.lock()) show_download(notice);
  };
  hooks.choose_files = [this, alive](std::function<void(std::vector<std::string>)> done) {
    if (!alive.lock()) return;
    // The file chooser belongs over the window the user is working in: the File Storage panel
    // while it is visible, otherwise the session window, or no parent when neither is there.
    Gtk::Window *parent = panel_ && panel_->get_visible() ? panel_.get() : (s_.window ? s_.window() : nullptr);
    storage::show_upload_panel(parent, std::move(done));
  };
  hooks.resolve_conflict = [this, alive](const storage::UploadConflict &conflict,
                                         std::function<void(storage::ConflictChoice, bool)> done) {
    // When this object is gone, done is dropped without a choice, so the conflict stays
    // unanswered.
    if (!alive.lock()) return;
    Gtk::Window *parent = panel_ && panel_->get_visible() ? panel_.get() : (s_.window ? s_.window() : nullptr);
    storage::show_upload_conflict(parent, conflict, std::move(done));
  };
  storage_ = std::make_shared<storage::StorageCoordinator>(browser_, transfers_, std::move(hooks));
  // Takes the storage coordinator, so storage_ has to be created before this line.
  printer_ = std::make_shared<devices::PrintCoordinator>(print_queue_, storage_);
  usb_share_ = std::make_shared<devices::UsbShareCoordinator>(
      usb_, [this, alive](const std::string &title, const std::string &text) {
        if (alive.lock()) show_failure(title, text, "");
      });
  devices_context_.settings = s_.settings;
  devices_context_.status = s_.status;
  devices_context_.usb = &usb_;
  devices_context_.loop = s_.loop;
  devices_context_.webcam_in_use = [] { return SessionRegistry::shared().webcam_in_use().get(); };
  // This callback and set_auto_connect capture `this` without the alive test, so controls made
  // with this context must not call them after this object is destroyed.
  devices_context_.share = [this](const devices::UsbDevice &device, bool on) {
    if (on)
      usb_share_->share(device);
    else
      usb_share_->unshare(device);
  };
  devices_context_.set_auto_connect = [this](bool on, const devices::UsbDevice &device) {
    usb_share_->auto_share_switched(on, device);
  };
  devices_context_.copy_filter = [](const devices::UsbDevice &device) {
    // A device without an allow-list entry leaves the clipboard as it is.
    if (device.raw_item.filter_string.empty()) return;
    ui::GdkTextClipboard().set_text(device.raw_item.filter_string);
    ZUL_LOG_INFO("ZUL:viewer", "Copied USB allowlist entry: {}", device.raw_item.filter_string);
  };
}

SessionFeatures::~SessionFeatures() {
  *alive_ = false;
  // The panel was built on a reference to the view model, so it goes first; the other order would
  // leave it briefly pointing at a destroyed object.
  panel_.reset();
  view_model_.reset();
  observations_.clear();
}

void SessionFeatures::install(SessionHooks &hooks) {
  const std::weak_ptr<bool> alive = alive_;
  hooks.set_storage_status = [this, alive](std::uint32_t v) {
    if (alive.lock()) browser_.set_list_status(v);
  };
  hooks.set_storage_download_status = [this, alive](std::uint32_t v) {
    if (alive.lock()) browser_.set_download_status(v);
  };
  hooks.set_storage_upload_status = [this, alive](std::uint32_t v) {
    if (alive.lock()) browser_.set_upload_status(v);
  };
  // Answers false once this object is gone, so a leftover hook never reports running transfers.
  hooks.transfers_running = [this, alive] { return alive.lock() && transfers_running(); };
  hooks.usb_devices_changed = [this, alive](const std::vector<UsbDeviceInfo> &devices) {
    if (alive.lock()) usb_devices_changed(devices);
  };
  // The handler already installed is moved into the new one and runs first, even after this object
  // is gone. Calling install() twice on the same hooks would therefore chain attach() twice for
  // each client.
  hooks.register_notification_handlers = [this, alive, before = std::move(hooks.register_notification_handlers)](
                                             const std::shared_ptr<FlowClient> &client) {
    if (before) before(client);
    if (alive.lock() && client) attach(client);
  };
  hooks.clear_session_models = [this, alive, before = std::move(hooks.clear_session_models)] {
    if (before) before();
    if (alive.lock()) clear();
  };
}

// A feature counts only when the client names it and also supplies the object. Objects of unnamed
// features are dropped here, before the coordinators see them.
void SessionFeatures::attach(const std::shared_ptr<FlowClient> &client) {
  auto objects = s_.objects_of(*client);
  if (!client->has_feature("filestorage")) objects.filestorage.reset();
  if (!client->has_feature("printer")) objects.printer.reset(), objects.register_file_printed = nullptr;
  if (!client->has_feature("usb")) objects.usb.reset();
  // Read before objects is moved from in the next call; afterwards the pointer would no longer
  // tell whether USB is there.
  const bool usb = objects.usb != nullptr;
  attach_objects(std::move(objects), client->host());
  if (!usb) return;
  // The USB model's own state (the device list comes through the
  // coordinator's hook).
  const std::weak_ptr<bool> alive = alive_;
  // An observation lasts as long as its entry in observations_, which this method only adds to. A
  // client may return null for a value it can't observe, and that is skipped.
  auto keep = [this](std::unique_ptr<ClientObservation> o) {
    if (o) observations_.push_back(std::move(o));
  };
  // Each observation reads its value at once: the notice is looked at
  // after the last one. Read one by one, sharing allowed came before the
  // service's state and the sharing being available, and each session
  // started with "USB service isn't responding." (a desktop notification
  // too) although the service ran.
  usb_reading_ = true;
  keep(client->observe("usb.sharingAllowed", [this, alive](const ClientValue &v) {
    // A value of another type, or none, is ignored and the model keeps its last state.
    if (const bool *b = std::get_if<bool>(&v); b && alive.lock()) {
      usb_.set_session_allows_sharing(*b);
      refresh_usb_notice();
    }
  }));
  keep(client->observe("usb.serviceStatus", [this, alive](const ClientValue &v) {
    if (const auto *u = std::get_if<std::uint32_t>(&v); u && alive.lock()) {
      usb_.set_service_status(*u);
      refresh_usb_notice();
    }
  }));
  keep(client->observe("usb.sharingAvailable", [this, alive](const ClientValue &v) {
    if (const bool *b = std::get_if<bool>(&v); b && alive.lock()) {
      // Goes through the coordinator, unlike the two values above, which are written straight into
      // the model.
      usb_share_->sharing_available_changed(*b);
      refresh_usb_notice();
    }
  }));
  usb_reading_ = false;
  refresh_usb_notice();
}

// Sharing the session allows but the local USB service cannot give (it
// stopped, or another session holds it): one pinned warning says why, and
// goes once sharing is available again.
void SessionFeatures::refresh_usb_notice() {
  // While attach() is still reading the first values this returns before removing anything, so a
  // half-read state neither shows nor hides the notice.
  if (!s_.notifications || usb_reading_) return;
  // The old notice is removed before the new state is judged, so there is at most one. With
  // sharing allowed and the service stopped, it is replaced by one with the current reason; when
  // the reason goes, the method ends after the removal.
  s_.notifications->remove(usb_notice_id_);
  if (!usb_.sharing_allowed()) return;
  const std::optional<std::string> reason = usb_.unavailable_reason();
  if (!reason) return;
  usb_notice_id_ = s_.notifications->add(NotificationSeverity::warning, tr("Removable devices"), *reason, host(),
                                         std::nullopt, true, false);
}

void SessionFeatures::attach_objects(SessionFeatureObjects objects, const std::string &host) {
  // Null objects are passed on too, so each coordinator is told when the session lacks its
  // feature.
  storage_->attach(std::move(objects.filestorage), host, std::move(objects.download_folder));
  printer_->attach(std::move(objects.printer));
  if (objects.register_file_printed) {
    // The framework keeps this handler, so it holds the coordinator weakly: a file printed after
    // the window has closed is ignored and the coordinator's life isn't extended.
    std::weak_ptr<devices::PrintCoordinator> printer = printer_;
    objects.register_file_printed([printer](std::string name) {
      if (auto p = printer.lock()) p->handle_file_printed(name);
    });
  }
  usb_share_->attach(std::move(objects.usb));
}

void SessionFeatures::share_usb(const std::string &device_id, bool on) {
  for (const auto &d : usb_.devices()) {
    // Returning from inside the loop matters: sharing may change the device list, and the
    // iteration must not go on afterwards. An id that is no longer listed does nothing.
    if (d.id() == device_id) return devices_context_.share(d, on);
  }
}

void SessionFeatures::copy_usb_filter(const std::string &device_id) {
  for (const auto &d : usb_.devices()) {
    if (d.id() == device_id) return devices_context_.copy_filter(d);
  }
}

void SessionFeatures::usb_devices_changed(const std::vector<UsbDeviceInfo> &devices) {
  usb_share_->devices_changed(devices);
}

void SessionFeatures::clear() {
  // Observers go first, so no late value from the old client can write into the models while they
  // are being reset.
  observations_.clear();
  // Just hidden, not destroyed: show_filestorage() reuses the panel and its view model for the
  // next session.
  if (panel_) panel_->set_visible(false);
  storage_->detach();
  printer_->detach();
  usb_share_->detach();
  usb_.set_devices({});
  usb_.set_sharing_available(false);
  usb_.set_session_allows_sharing(false);
  // The setters above don't refresh the notice, so it has to be taken away here.
  if (s_.notifications) s_.notifications->remove(usb_notice_id_);
  print_queue_.clear();
}

// A null result means the control isn't one of this part's. The returned widgets work on models
// owned here, and open_storage is used by the storage button alone.
std::unique_ptr<Gtk::Widget> SessionFeatures::make_control(toolbar::ToolbarControl control,
                                                           session::PopoverTracker &tracker,
                                                           std::function<void()> open_storage) {
  switch (control) {
    case toolbar::ToolbarControl::Filestorage:
      return std::make_unique<FilestorageToolbarButton>(browser_, transfers_, std::move(open_storage));
    case toolbar::ToolbarControl::Devices:
      return std::make_unique<devices::DevicesButton>(devices_context_, &tracker);
    case toolbar::ToolbarControl::Printer: {
      std::weak_ptr<devices::PrintCoordinator> printer = printer_;
      return std::make_unique<devices::PrinterButton>(
          print_queue_,
          [printer](const std::string &id) {
            if (auto p = printer.lock()) p->cancel(id);
          },
          &tracker);
    }
    default:
      return nullptr;
  }
}

void SessionFeatures::show_filestorage(Gtk::Window &parent) {
  if (!panel_) {
    view_model_ = std::make_unique<storage::FilestorageViewModel>(browser_, transfers_, storage_, *s_.defaults, *s_.loop);
    panel_ = std::make_unique<storage::FilestorageWindow>(*view_model_, storage_);
    // Closing hides the window instead of destroying it, so panel_ stays valid and can be
    // presented again.
    panel_->set_hide_on_close(true);
    // What is typed as it closes goes to the desktop of the window it
    // stands over, where the keyboard goes back to.
    ui::hand_on_keys_after_close(*panel_, [panel = panel_.get()](GdkEvent *event) {
      // The parent is looked up when the key arrives, since each showing may set another one.
      // Without a parent the key is reported as not handled.
      Gtk::Window *over = panel->get_transient_for();
      return over && zul_display_window_hand_key(over->gobj(), event);
    });
  }
  // Named for its session, as the folder it lists changes too.
  panel_->set_session_title([state = s_.window_state](const std::string &what) {
    // Holds the window state itself rather than `this`, and reads the flow at each call, so the
    // title follows a session that changes while the panel is open.
    return state ? session_panel_title(what, state->flow().get()) : what;
  });
  panel_->set_transient_for(parent);
  panel_->present();
  // Listed again each time it is shown.
  storage_->list_folder(browser_.current_path());
}

void SessionFeatures::upload_dropped(Gtk::Window &parent, const std::vector<std::string> &local_paths) {
  // Has to come first: showing the panel is what creates the view model that takes the files.
  show_filestorage(parent);
  if (view_model_) view_model_->drop_files(local_paths);
}

// One failure is told in up to three places: the session window's banner, the File Storage window
// if visible, and a notification. The detail goes to the notification alone, and an empty one is
// sent as none.
void SessionFeatures::show_failure(const std::string &title, const std::string &label, const std::string &detail) {
  ZUL_LOG_WARN(kFeaturesLog, "{}: {}", title, label);
  s_.window_state->set_banner(Banner(Banner::Kind::Error, "xmark.circle", title, label));
  // The session window's banner sits in the middle of the window, where the
  // File Storage window stands over it: that window says it too.
  if (panel_ && panel_->get_visible()) {
    ZUL_LOG_INFO(kFeaturesLog, "File Storage says: {}: {}", title, label);
    panel_->show_failure(title, label);
  }
  if (s_.notifications)
    s_.notifications->add(NotificationSeverity::error, title, label, host(),
                          detail.empty() ? std::nullopt : std::optional<std::string>(detail), false, false);
}

namespace {
// "/home/a/b.txt" gives "/home/a". A path with no slash, or with its last slash at the start, such
// as "/b.txt", comes back whole, so the result is never cut down to nothing.
std::string storage_folder_of(const std::string &path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? path : path.substr(0, slash);
}
}  // namespace

void SessionFeatures::show_download(const storage::DownloadNotice &notice) {
  if (!s_.notifications) return;
  // Where it went, not only that it came.
  ZUL_LOG_INFO("ZUL:viewer", "Downloaded {} to {}", notice.name, notice.path);
  // The text names the folder, while the action carries the full path. For "b.txt" saved as
  // "/home/a/b.txt" the line ends in "/home/a".
  s_.notifications->add_with_action(NotificationSeverity::info, tr("Download Complete"),
                                    notice.name + " \u2014 " + tr("saved in") + " " + storage_folder_of(notice.path),
                                    host(), DownloadAction{notice.path, notice.trusted}, false);
}

// Read afresh for each notice, so it names the host connected at that moment. Without a status or
// connection info there is no host, and the notice goes out without one.
std::optional<std::string> SessionFeatures::host() const {
  if (!s_.status) return std::nullopt;
  if (const auto &info = s_.status->connection_info().get()) return info->host;
  return std::nullopt;
}

}  // namespace zul::viewer
