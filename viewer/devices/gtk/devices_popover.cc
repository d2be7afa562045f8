/*
 * Builds the form behind a toolbar button for speakers, microphone, camera, smartcard and
 * removable devices, and keeps it in step with the session's models. DevicesButton follows the
 * status and USB values, works out its own sensitivity and dot from them, and asks an open
 * DevicesContent to rebuild. DevicesContent then replaces its whole form, carrying over the
 * microphone monitor, the camera preview and the state of the expander. Switches and check boxes
 * show the value they were built with: a flip is passed on as a wish and undone, and a new value
 * shows once the form is built again.
 */
#include "devices/gtk/devices_popover.hpp"

#include <glibmm/main.h>
#include <glibmm/ustring.h>
#include <gtkmm/box.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/dropdown.h>
#include <gtkmm/enums.h>
#include <gtkmm/expander.h>
#include <gtkmm/frame.h>
#include <gtkmm/gesturedrag.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/levelbar.h>
#include <gtkmm/object.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/switch.h>
#include <gtkmm/widget.h>

#include "platform/i18n.hpp"
#include "ui/gtk/common.hpp"
#include "ui/gtk/controls.hpp"

namespace zul::viewer::devices {

namespace {

constexpr int kDevicesPopoverWidth = 320;
// Caps the two scrolled device lists and is the least height of the camera preview.
constexpr int kDevicesListHeight = 180;
// The framework's streaming status of a camera that streams.
constexpr std::uint32_t kCameraStreaming = 6;

Gtk::Label *devices_popover_label(const std::string &text, bool wrap = false) {
  auto *label = Gtk::make_managed<Gtk::Label>(text);
  label->set_xalign(0);
  // The cap of 40 characters makes a long sentence ask for more lines instead of a wider popover.
  if (wrap) {
    label->set_wrap(true);
    label->set_max_width_chars(40);
  }
  return label;
}

// A row of the form: a title (with an optional dot) and a control at the end.
Gtk::Box *devices_popover_row(Gtk::Widget &title, Gtk::Widget &control) {
  auto *row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
  // The title takes all the spare width, which pushes the control to the far end, while START
  // keeps the title itself at the near edge.
  title.set_hexpand(true);
  title.set_halign(Gtk::Align::START);
  control.set_valign(Gtk::Align::CENTER);
  row->append(title);
  row->append(control);
  ui::label_control(control, title);
  return row;
}

Gtk::Box *devices_popover_title(const std::string &text, bool dot) {
  auto *box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
  box->append(*devices_popover_label(text));
  if (dot) {
    // Aligned to the top in a box without spacing, the dot sits like a superscript right after the
    // text.
    Gtk::Widget *badge = ui::make_badge_dot(ui::Tint::Accent);
    badge->set_valign(Gtk::Align::START);
    badge->set_margin_bottom(4);
    box->append(*badge);
  }
  return box;
}

// A switch that shows the model's value only: a flip reports the wish and
// goes back until the model changes.
Gtk::Switch *devices_popover_switch(bool value, std::function<void(bool)> wish) {
  auto *sw = Gtk::make_managed<Gtk::Switch>();
  sw->set_active(value);
  // Runs ahead of GTK's own handler. Returning true keeps that one from accepting the flip, and
  // returning false lets it go on. With value false, a flip calls wish(true) and returns true; the
  // later set_active(false) emits the signal again with on equal to value, which returns at the
  // first check, so putting the switch back never reports a second wish.
  sw->signal_state_set().connect(
      [sw, value, wish](bool on) {
        if (on == value) return false;
        wish(on);
        // Back to the model's value once this handler is done (unless the
        // model's change rebuilt the form meanwhile).
        ui::run_soon(*sw, [sw, value] {
          if (sw->get_active() != value) sw->set_active(value);
        });
        return true;
      },
      false);
  return sw;
}

// The header goes into the form above the frame, so the border surrounds the content alone. The
// margin is set on the content that was passed in, replacing any it had.
Gtk::Frame *devices_popover_section(Gtk::Widget &content, const std::optional<std::string> &header, Gtk::Box &form) {
  if (header) {
    auto *title = devices_popover_label(*header);
    title->add_css_class("heading");
    title->set_margin_top(4);
    form.append(*title);
  }
  auto *frame = Gtk::make_managed<Gtk::Frame>();
  content.set_margin(8);
  frame->set_child(content);
  form.append(*frame);
  return frame;
}

}  // namespace

// The row keeps the device's state as it was at construction: the handlers compare with the
// captured values and put the controls back to them, so a changed device needs a new row.
// settling_ marks the row's own resets so that they aren't taken for the person's.
ShareableDeviceRow::ShareableDeviceRow(const UsbDevice &device, bool auto_share, std::function<void(bool)> on_share,
                                       std::function<void(bool)> on_auto_share)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 6) {
  auto *texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
  texts->set_hexpand(true);
  auto *name_line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
  auto *name = devices_popover_label(device.name());
  // A long device name is cut with an ellipsis on one line rather than widening the row.
  name->set_ellipsize(Pango::EllipsizeMode::END);
  name->set_single_line_mode(true);
  name->set_hexpand(true);
  name_line->append(*name);
  if (device.is_busy()) {
    Gtk::Widget *badge = ui::make_badge_dot(ui::Tint::Accent);
    badge->set_valign(Gtk::Align::START);
    name_line->append(*badge);
  }
  texts->append(*name_line);
  // An enrolled device keeps its check box even when it doesn't support automatic connection, so
  // that the enrolment can still be turned off here.
  if (device.raw_item.supports_auto_share || auto_share) {
    auto_ = std::make_unique<Gtk::CheckButton>(tr("Automatically connect"));
    auto_->set_active(auto_share);
    // The toggled signal comes after the change and can't refuse it, so the box is put back on the
    // spot. With auto_share false, a click gives wish true, set_active(false) emits toggled again,
    // and settling_ ends that inner call. The callback comes last, so nothing here touches the row
    // after it.
    auto_->signal_toggled().connect([this, auto_share, on_auto_share] {
      if (settling_ || auto_->get_active() == auto_share) return;
      const bool wish = auto_->get_active();
      settling_ = true;
      auto_->set_active(auto_share);
      settling_ = false;
      if (on_auto_share) on_auto_share(wish);
    });
    texts->append(*auto_);
  }
  append(*texts);
  const bool on = device.is_on();
  switch_.set_active(on);
  switch_.set_valign(Gtk::Align::CENTER);
  ui::set_accessible_label(switch_, device.name());
  switch_.set_sensitive(!device.is_busy());
  switch_.set_tooltip_text(device.is_busy() ? tr("Device is in use.") : "");
  switch_.signal_state_set().connect(
      [this, on, on_share](bool wish) {
        if (settling_ || wish == on) return false;
        if (on_share) on_share(wish);
        // The reset waits until the state-set handler is over, because the switch is still in the
        // middle of its change here.
        ui::run_soon(*this, [this, on] {
          settling_ = true;
          switch_.set_active(on);
          settling_ = false;
        });
        return true;
      },
      false);
  append(switch_);
}

// Pointer and keyboard both feed copy_, which decides whether a press becomes a copy; sync() draws
// whatever state copy_ is in. The call to sync() at the end of the constructor gives the row its
// first look.
ForbiddenDeviceRow::ForbiddenDeviceRow(const UsbDevice &device, MainLoop &loop, std::function<void()> on_copy)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 0), copy_(loop, std::move(on_copy), [this] { sync(); }) {
  auto *name = devices_popover_label(device.name());
  name->set_ellipsize(Pango::EllipsizeMode::END);
  name->set_hexpand(true);
  inside_.append(*name);
  inside_.append(icon_);
  button_.set_child(inside_);
  button_.add_css_class("flat");
  button_.set_hexpand(true);
  // The pointer's presses are the row's (the travel rule below); the
  // button is the keyboard's and the screen reader's.
  button_.set_can_target(false);
  ui::set_accessible_label(button_, device.name());
  // A keyboard activation has no travel, so it is passed on as a press released at distance zero,
  // the same as a plain click.
  button_.signal_clicked().connect([this] {
    copy_.press();
    copy_.release(0, 0);
  });
  append(button_);
  set_tooltip_text(tr("Copy device identifier"));
  // A plain click is a drag of no distance: the release decides.
  auto drag = Gtk::GestureDrag::create();
  drag->signal_drag_begin().connect([this](double, double) {
    copy_.press();
    sync();
  });
  // The offsets are measured from where the press began, so copy_ gets the travel of the pointer
  // and not its position.
  drag->signal_drag_end().connect([this](double dx, double dy) { copy_.release(dx, dy); });
  add_controller(drag);
  sync();
}

// Both the symbol and the opacity are derived from copy_ each time, so this can be called at any
// moment and in any order.
void ForbiddenDeviceRow::sync() {
  icon_.set(copy_.copied() ? "doc.on.clipboard" : "doc.on.doc");
  set_opacity(copy_.pressed() ? 0.5 : 1.0);
}

// The overlays and the first state are in place before the switch is made and started, because its
// callback goes through show_state(), which works on them.
WebcamPreviewView::WebcamPreviewView(const DevicesContext &context, const std::string &camera) {
  set_size_request(-1, kDevicesListHeight);
  picture_.set_content_fit(Gtk::ContentFit::CONTAIN);
  set_child(picture_);
  auto *symbol = Gtk::make_managed<Gtk::Image>();
  symbol->set_from_icon_name("camera-disabled-symbolic");
  failed_.append(*symbol);
  // The text is set once, for the failed state; show_state() later changes just whether it is
  // visible.
  failed_.append(*devices_popover_label(webcam_overlay_text(WebcamState::Failed).value_or("")));
  failed_.set_halign(Gtk::Align::CENTER);
  failed_.set_valign(Gtk::Align::CENTER);
  failed_.set_visible(false);
  add_overlay(failed_);
  // While the camera is being opened.
  loading_.set_halign(Gtk::Align::CENTER);
  loading_.set_valign(Gtk::Align::CENTER);
  loading_.set_size_request(24, 24);
  add_overlay(loading_);
  show_state(state_);
  // An opener given by the context takes the place of the GStreamer one. Either draws into
  // picture_, so the view must outlive whatever the opener started.
  auto opener = [this, open = context.open_webcam](const std::string &name, std::function<void(bool)> done) {
    return open ? open(name, picture_, std::move(done)) : open_gst_webcam(name, picture_, std::move(done));
  };
  switch_ = std::make_unique<WebcamPreviewSwitch>(opener, [this](WebcamState state) { show_state(state); });
  switch_->start(camera);
}

// The switch goes first, while the picture and the overlays that its opener and callback refer to
// still exist.
WebcamPreviewView::~WebcamPreviewView() { switch_.reset(); }

void WebcamPreviewView::show_state(WebcamState state) {
  state_ = state;
  failed_.set_visible(webcam_overlay_text(state).has_value());
  loading_.set_visible(state == WebcamState::Loading);
  // The spinner is stopped as well as hidden, so it doesn't animate unseen.
  loading_.set_spinning(state == WebcamState::Loading);
}

// forbidden_expanded is kept as a reference and written to, so the caller's variable must outlive
// this widget; that is how the expander's state survives it.
DevicesContent::DevicesContent(const DevicesContext &context, bool &forbidden_expanded)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0), c_(context), forbidden_expanded_(forbidden_expanded) {
  set_size_request(kDevicesPopoverWidth, -1);
  build();
}

DevicesContent::~DevicesContent() {
  *alive_ = false;
  // The monitor goes before the form, since its callback writes to level_, a widget inside the
  // form. The form goes before the preview, which is a child of it but owned by preview_.
  mic_.reset();
  if (form_) remove(*form_);
  form_.reset();
  preview_.reset();
}

void DevicesContent::refresh() { build(); }

void DevicesContent::set_forbidden_expanded(bool expanded) {
  if (forbidden_expanded_ == expanded) return;
  // Stored before the rebuild, because build() reads it to set the new expander.
  forbidden_expanded_ = expanded;
  build();
}

// Replaces the form with one made from the current values. While building_ is set, the camera
// picker and the expander ignore their change signals, so that changes caused by swapping widgets
// aren't taken for the person's choice.
void DevicesContent::build() {
  building_ = true;
  if (form_) remove(*form_);
  // The old form lets go of the preview, which is kept here.
  form_ = std::make_unique<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  form_->set_margin(8);
  // The old bar went with the old form. Until a new one is made, the null check in the monitor's
  // callback drops any level that arrives.
  level_ = nullptr;
  const auto &s = *c_.status;
  const DeviceStatuses statuses{s.audio.get(), s.mic.get(), s.cam.get(), s.smartcard.get()};
  const bool in_use = c_.webcam_in_use && c_.webcam_in_use();
  const DevicesButtonState state = devices_button_state(statuses, *c_.usb, in_use);
  Settings &settings = *c_.settings;

  if (state.show_speakers) {
    auto *box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    box->append(*devices_popover_row(*devices_popover_label(tr("Speakers")),
                                     *devices_popover_switch(settings.playback().get(),
                                                             [&settings](bool on) { settings.set_playback(on); })));
    devices_popover_section(*box, std::nullopt, *form_);
  }

  const bool mic_on = state.show_microphone && settings.microphone().get();
  if (state.show_microphone) {
    auto *box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
    box->append(*devices_popover_row(*devices_popover_title(tr("Microphone"), state.microphone_dot),
                                     *devices_popover_switch(settings.microphone().get(),
                                                             [&settings](bool on) { settings.set_microphone(on); })));
    if (mic_on) {
      // The bar runs from 0 to 1, and the monitor's levels are put in unscaled.
      level_ = Gtk::make_managed<Gtk::LevelBar>();
      level_->set_min_value(0);
      level_->set_max_value(1);
      level_->set_size_request(120, -1);
      box->append(*devices_popover_row(*devices_popover_label(tr("Input Level")), *level_));
    }
    auto *echo_texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    echo_texts->append(*devices_popover_label(tr("Echo Cancellation")));
    auto *note = devices_popover_label(tr("Prevent echo effect when using speakers"), true);
    note->add_css_class("caption");
    note->add_css_class("dim-label");
    echo_texts->append(*note);
    box->append(*devices_popover_row(
        *echo_texts, *devices_popover_switch(settings.echo_cancellation().get(),
                                             [&settings](bool on) { settings.set_echo_cancellation(on); })));
    devices_popover_section(*box, std::nullopt, *form_);
  }
  // The microphone is open only while its level row shows.
  if (mic_on && !mic_) {
    auto weak = std::weak_ptr<bool>(alive_);
    // A running monitor is kept across rebuilds. Its callback reads the member level_ instead of
    // capturing a bar, so it finds the new bar after each rebuild.
    mic_ = std::make_unique<MicMonitor>(nullptr, [this, weak](float level) {
      if (weak.lock() && level_) level_->set_value(level);
    });
    // A monitor that fails to start is dropped at once, so the next rebuild with the microphone on
    // tries again; meanwhile the level row stays, with nothing to move it.
    if (!(c_.mic_source.empty() ? mic_->start() : mic_->start_with_source(c_.mic_source))) mic_.reset();
  } else if (!mic_on) {
    mic_.reset();
  }

  std::optional<std::string> camera;
  if (state.show_camera) {
    auto *box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
    // Entry 0 is "None", so camera i is entry i + 1: with two cameras and the second chosen, entry
    // 2 is selected. A chosen camera that isn't in the list leaves the picker at 0 without
    // changing the setting.
    std::vector<Glib::ustring> names{tr("None")};
    const auto &webcams = s.webcams.get();
    for (const auto &n : webcams) names.emplace_back(n);
    auto *picker = Gtk::make_managed<Gtk::DropDown>(names);
    guint selected = 0;
    if (const auto &chosen = settings.webcam().get())
      for (std::size_t i = 0; i < webcams.size(); ++i)
        if (webcams[i] == *chosen) selected = static_cast<guint>(i + 1);
    picker->set_selected(selected);
    // Connected after set_selected(), so the initial choice isn't reported. The handler holds its
    // own copy of the camera names, so an index still means the entry that was shown even if the
    // model's list has changed since.
    picker->property_selected().signal_changed().connect([this, picker, webcams, &settings] {
      if (building_) return;
      const guint at = picker->get_selected();
      // Rebuilt after the dropdown's own handling is over.
      run_soon(alive_, [&settings, webcams, at] {
        // Entry 2 gives webcams[1]. Entry 0 clears the choice, and so does any position past the
        // end, such as the one GTK uses for no selection.
        settings.set_webcam(at >= 1 && at <= webcams.size() ? std::optional<std::string>(webcams[at - 1])
                                                            : std::nullopt);
      });
    });
    auto *row = devices_popover_row(*devices_popover_title(tr("Camera"), in_use), *picker);
    // Only another window's stream holds the camera: the window that streams
    // it keeps its picker, or nothing in the session could turn it off.
    const bool elsewhere = in_use && s.cam.get() != kCameraStreaming;
    // In use with this session's status at 6, the row stays usable; in use with any other status,
    // it is greyed out and the tooltip says why.
    row->set_sensitive(!elsewhere);
    row->set_tooltip_text(elsewhere ? tr("Webcam is in use.") : "");
    box->append(*row);
    // While any stream holds the camera, camera stays empty, so the code below closes the preview
    // and lets go of the device.
    if (settings.webcam().get() && !in_use) camera = settings.webcam().get();
    if (camera) {
      // The same camera keeps its preview (and its stream) across rebuilds.
      if (!preview_ || preview_camera_ != camera) {
        // Without this reset the new preview would be constructed, and would start opening its
        // camera, before the assignment destroyed the old one.
        preview_.reset();
        preview_ = std::make_unique<WebcamPreviewView>(c_, *camera);
        preview_camera_ = camera;
      }
      // A box takes only a child without a parent, so the old form has to be gone by now.
      box->append(*preview_);
    }
    devices_popover_section(*box, std::nullopt, *form_);
  }
  // The camera is open only while its preview shows.
  if (!camera && preview_) {
    // Reached when no camera is chosen, when the camera is in use, and when the camera section
    // isn't shown at all. Clearing the name along with the preview keeps the two in step.
    preview_.reset();
    preview_camera_.reset();
  }

  if (state.show_smartcard) {
    auto *box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    auto *sw = devices_popover_switch(settings.smartcard().get(), [&settings](bool on) { settings.set_smartcard(on); });
    auto *row = devices_popover_row(*devices_popover_label(tr("Smartcard")), *sw);
    row->set_sensitive(!state.smartcard_busy);
    row->set_tooltip_text(state.smartcard_busy ? tr("Smartcard is busy.") : "");
    box->append(*row);
    devices_popover_section(*box, std::nullopt, *form_);
  }

  if (state.show_usb) {
    auto *box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
    const UsbDevices &usb = *c_.usb;
    // A problem with the service takes the place of the whole list, even if devices are known.
    if (const auto problem = usb.service_problem()) {
      box->append(*devices_popover_label(problem->what, true));
      auto *todo = devices_popover_label(problem->todo, true);
      todo->add_css_class("dim-label");
      box->append(*todo);
    } else if (!usb.has_devices()) {
      box->append(*devices_popover_label(tr("No devices connected")));
    } else {
      const auto shareable = usb.shareable_devices();
      if (!shareable.empty()) {
        auto *list = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
        for (const auto &d : shareable) {
          const bool enrolled = usb.enrolled().count(d.raw_item.auto_share_key) != 0;
          // The handlers hold copies of the device, because the list being walked is local to this
          // build and is gone when they run.
          list->append(*Gtk::make_managed<ShareableDeviceRow>(
              d, enrolled,
              [this, d](bool on) {
                if (c_.share) c_.share(d, on);
              },
              [this, d](bool on) {
                if (c_.set_auto_connect) c_.set_auto_connect(on, d);
              }));
        }
        auto *scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
        // No sideways scrolling, so long names have to be cut short by their rows. The list takes
        // its natural height up to 180 pixels and scrolls beyond that.
        scroll->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
        scroll->set_max_content_height(kDevicesListHeight);
        scroll->set_propagate_natural_height(true);
        scroll->set_child(*list);
        box->append(*scroll);
      }
      const auto forbidden = usb.forbidden_devices();
      if (!forbidden.empty()) {
        auto *expander = Gtk::make_managed<Gtk::Expander>();
        auto *title = devices_popover_label(tr("Not shareable"));
        title->set_hexpand(true);
        expander->set_label_widget(*title);
        // Set before the handler below is connected, so restoring the state isn't reported as a
        // change.
        expander->set_expanded(forbidden_expanded_);
        auto *inner = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
        auto *list = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
        for (const auto &d : forbidden)
          list->append(*Gtk::make_managed<ForbiddenDeviceRow>(d, *c_.loop, [this, d] {
            if (c_.copy_filter) c_.copy_filter(d);
          }));
        auto *scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
        scroll->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
        scroll->set_max_content_height(kDevicesListHeight);
        scroll->set_propagate_natural_height(true);
        scroll->set_child(*list);
        inner->append(*scroll);
        auto *note = devices_popover_label(tr("Have an administrator allow these devices"), true);
        note->add_css_class("dim-label");
        inner->append(*note);
        expander->set_child(*inner);
        // Kept across rebuilds and popovers: the list reopens as left.
        expander->property_expanded().signal_changed().connect([this, expander] {
          if (!building_) forbidden_expanded_ = expander->get_expanded();
        });
        box->append(*expander);
      }
    }
    devices_popover_section(*box, tr("Removable devices"), *form_);
  }
  append(*form_);
  building_ = false;
}

// The content exists from the popover's show until shortly after its close, while the button
// itself keeps the expander's state for the next one. The first refresh() sets sensitivity and dot
// without building a form, since there is no content yet.
DevicesButton::DevicesButton(const DevicesContext &context, session::PopoverTracker *tracker)
    : toolbar::PopoverButton("Devices", "switch.2", tracker), c_(context) {
  // The rows, the level and the preview live while the popover is open.
  // Let go once the closing is over (not at an idle priority: under a
  // streaming desktop that never came, and the camera stayed open).
  popover().signal_closed().connect([this, weak = std::weak_ptr<bool>(alive_)] {
    // Holds the button through a weak pointer, since the button may be gone before this runs.
    run_soon(weak, [this] {
      // Opened again before this ran: the content is in use and stays.
      if (presented()) return;
      popover().unset_child();
      content_.reset();
    });
  });
  // Built as the popover shows (open() refreshes before it pops up).
  popover().signal_show().connect([this] {
    // Content left from a popover reopened before the release above is used again, along with its
    // microphone and preview.
    if (content_) return;
    content_ = std::make_unique<DevicesContent>(c_, forbidden_expanded_);
    set_content(*content_);
  });
  refresh();
  watch();
}

// Refreshed once after any number of changes of the values it shows, for
// as long as the button lives. The models outlive the toolbars that show
// the button.
void DevicesButton::watch() {
  if (c_.status) {
    for (const auto *value : {&c_.status->audio, &c_.status->mic, &c_.status->cam, &c_.status->smartcard})
      reread_.follow_value(*value);
    reread_.follow_value(c_.status->usb_sharing_allowed);
  }
  if (c_.usb) {
    reread_.follow_value(c_.usb->devices_property());
    reread_.follow_value(c_.usb->enrolled_property());
    reread_.follow_value(c_.usb->service_status_property());
    reread_.follow_value(c_.usb->session_allows_sharing_property());
  }
}

DevicesButton::~DevicesButton() {
  *alive_ = false;
  // The content belongs to content_, so the popover has to let go of it before it is destroyed.
  popover().unset_child();
  content_.reset();
}

// Uses the same state function as the form, so the button's dot and sensitivity agree with the
// sections shown. The form is rebuilt only if there is one.
void DevicesButton::refresh() {
  const auto &s = *c_.status;
  const DeviceStatuses statuses{s.audio.get(), s.mic.get(), s.cam.get(), s.smartcard.get()};
  const DevicesButtonState state =
      devices_button_state(statuses, *c_.usb, c_.webcam_in_use && c_.webcam_in_use());
  set_sensitive(state.enabled);
  // dot_ is set exactly while the dot is in the overlay, so repeated refreshes neither stack dots
  // nor remove one twice.
  if (state.activity_dot && !dot_) {
    dot_ = ui::make_badge_dot(ui::Tint::Accent);
    dot_->set_halign(Gtk::Align::END);
    dot_->set_valign(Gtk::Align::END);
    icon_overlay_.add_overlay(*dot_);
  } else if (!state.activity_dot && dot_) {
    icon_overlay_.remove_overlay(*dot_);
    // The dot is a managed widget that goes away with its removal, so the pointer must not be
    // kept.
    dot_ = nullptr;
  }
  if (content_) content_->refresh();
}

}  // namespace zul::viewer::devices
