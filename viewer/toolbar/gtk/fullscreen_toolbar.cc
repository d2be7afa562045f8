/*
 * Floats a toolbar over the full-screen window as a capsule that can be dragged, centred and slid
 * in and out. Pointer motion in the window feeds a model, whose reveal state gives a target
 * offset; a tick callback eases the current offset towards it. Position and offset take effect
 * when the overlay allocates its children, so a change to either queues an allocation, in which
 * place works out the rectangle. The row inside rebuilds its buttons when the set of controls
 * changes. Its popovers and the capsule's menu share one tracker, through which the model learns
 * that something is open.
 */
#include "toolbar/gtk/fullscreen_toolbar.hpp"

#include <cmath>
#include <gdkmm/frameclock.h>
#include <gdkmm/rectangle.h>
#include <glibmm/main.h>
#include <glibmm/refptr.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/enums.h>
#include <gtkmm/eventcontrollermotion.h>
#include <giomm/menu.h>
#include <giomm/simpleactiongroup.h>
#include <gtkmm/gesturedrag.h>
#include <gtkmm/shortcutcontroller.h>
#include <gtkmm/overlay.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>

#include "platform/i18n.hpp"
#include "ui/gtk/controls.hpp"
#include "ui/gtk/window_helpers.hpp"
#include "zul/log.hpp"

namespace zul::viewer::toolbar {

namespace {
// In microseconds, the unit of the frame clock's time: 0.3 seconds.
constexpr double kToolbarAnimationUs = 300000;
}

ToolbarRow::ToolbarRow(const ToolbarContext &context, session::PopoverTracker &tracker, bool window_buttons)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 12), c_(context), tracker_(tracker) {
  set_valign(Gtk::Align::CENTER);
  // Made once and kept through the rebuilds of the other controls; they stay in the row even when
  // hidden, because show_controls uses them for ordering.
  lights_ = std::make_unique<TrafficLights>(context.close, context.hide_app, context.zoom);
  lights_->set_visible(window_buttons);
  append(*lights_);
}

// An unchanged list returns early, so buttons and their open popovers survive the frequent
// refreshes. Otherwise all the buttons are destroyed and made anew, and pointers to the old ones
// become invalid.
void ToolbarRow::show_controls(const std::vector<ToolbarControl> &controls) {
  if (controls == controls_) return;
  controls_ = controls;
  // The row has to let go of the widgets before clearing the vector destroys them.
  for (auto &w : widgets_) remove(*w);
  widgets_.clear();
  // These point into the widgets just destroyed, and the new list may not contain them all;
  // refresh_popovers relies on null for a missing one.
  display_ = nullptr, session_ = nullptr, input_ = nullptr, settings_ = nullptr, multi_monitor_ = nullptr;
  made_.clear();
  for (const auto control : controls) {
    std::unique_ptr<Gtk::Widget> w;
    switch (control) {
      // Already in the row as lights_, so the append below is skipped as well.
      case ToolbarControl::TrafficLights:
        continue;
      case ToolbarControl::Settings: {
        auto b = std::make_unique<Gtk::Button>();
        b->set_icon_name(toolbar_icon("gear"));
        b->add_css_class("flat");
        b->set_tooltip_text(tr("Connection Settings"));
        ui::set_accessible_label(*b, tr("Connection Settings"));
        // The handler keeps its own copy of the callback and so does not depend on the row; the
        // callback may be empty.
        auto act = c_.show_settings;
        b->signal_clicked().connect([act] {
          if (act) act();
        });
        // Taken before the move: w, and later widgets_, owns the button, while this pointer merely
        // borrows it.
        settings_ = b.get();
        w = std::move(b);
        break;
      }
      case ToolbarControl::MultiMonitor: {
        auto b = std::make_unique<MultiMonitorButton>(c_, &tracker_);
        multi_monitor_ = b.get();
        w = std::move(b);
        break;
      }
      case ToolbarControl::Display: {
        auto b = std::make_unique<DisplayButton>(c_, &tracker_);
        display_ = b.get();
        w = std::move(b);
        break;
      }
      case ToolbarControl::Input: {
        auto b = std::make_unique<InputButton>(c_, &tracker_);
        input_ = b.get();
        w = std::move(b);
        break;
      }
      case ToolbarControl::Session: {
        auto b = std::make_unique<SessionButton>(c_, &tracker_);
        session_ = b.get();
        w = std::move(b);
        break;
      }
      default:
        // Drawn by the session window from its own models.
        if (c_.make_control) w = c_.make_control(control, tracker_);
        // Without a factory, or when it returns nothing, the control is left out of the row.
        if (!w) continue;
        made_.emplace_back(control, w.get());
        // A button that cannot act now (no storage listed, no printer, no
        // devices) is not shown rather than shown dead; it comes back
        // when its feature does.
        w->set_visible(w->get_sensitive());
        // The raw pointer is sound because the handler hangs on the widget's own signal and goes
        // away with it.
        w->property_sensitive().signal_changed().connect(
            [raw = w.get()] { raw->set_visible(raw->get_sensitive()); });
        break;
    }
    append(*w);
    // Kept in display order, so the last element is the button that the lights are placed after.
    widgets_.push_back(std::move(w));
  }
  // The window buttons close the row, where the desktop puts its own.
  if (!widgets_.empty()) reorder_child_after(*lights_, *widgets_.back());
}

// Finds just the controls made by the context's factory; for those the row builds itself, or those
// not in the current list, it returns null. The pointer is valid until the list next changes.
Gtk::Widget *ToolbarRow::made_control(ToolbarControl control) const {
  for (const auto &[c, w] : made_)
    if (c == control) return w;
  return nullptr;
}

// The display and input popovers are refreshed while they are open; the session button is
// refreshed whenever it exists.
void ToolbarRow::refresh_popovers() {
  if (display_ && display_->presented()) display_->refresh();
  if (input_ && input_->presented()) input_->refresh();
  if (session_) session_->refresh();
}

FullScreenToolbar::FullScreenToolbar(Gtk::Window &window, Gtk::Overlay &overlay, const ToolbarContext &context)
    : window_(window),
      overlay_(overlay),
      c_(context),
      model_([this] { return tracker_.isActive(); }),
      capsule_(Gtk::Orientation::HORIZONTAL, 0),
      row_(context, tracker_) {
  install_toolbar_style();
  capsule_.add_css_class("zul-toolbar-capsule");
  capsule_.set_halign(Gtk::Align::START);
  capsule_.set_valign(Gtk::Align::START);
  capsule_.set_name("fullscreen-toolbar");
  ui::set_accessible_label(capsule_, tr("Toolbar"));
  ui::set_accessible_label(row_, tr("Move toolbar"));
  capsule_.append(row_);
  // "Center": GTK has no custom accessibility actions, so the capsule's own
  // menu offers it (a right click on the capsule, or Menu / Shift+F10 while
  // one of its buttons has the focus).
  auto actions = Gio::SimpleActionGroup::create();
  actions->add_action("center", [this] { center(); });
  // The group's name is the prefix in "fullscreen-toolbar.center" below. It sits on the capsule,
  // the menu's parent, so the menu finds the action by searching upwards.
  capsule_.insert_action_group("fullscreen-toolbar", actions);
  auto menu = Gio::Menu::create();
  menu->append(tr("Center"), "fullscreen-toolbar.center");
  context_menu_ = Gtk::make_managed<Gtk::PopoverMenu>(menu);
  context_menu_->set_has_arrow(false);
  // A popover attached by hand has to be detached by hand too, which the destructor does.
  context_menu_->set_parent(capsule_);
  // Reports the menu to the tracker like the buttons' popovers, so the model counts it as open;
  // show and hide must stay paired.
  context_menu_->signal_show().connect([this] { tracker_.opened(); });
  context_menu_->signal_hide().connect([this] { tracker_.closed(); });
  context_click_ = Gtk::GestureClick::create();
  context_click_->set_button(GDK_BUTTON_SECONDARY);
  context_click_->signal_pressed().connect([this](int, double x, double y) {
    // The gesture's coordinates are relative to the capsule, which is also the menu's parent, so
    // they need no conversion.
    context_menu_->set_pointing_to(Gdk::Rectangle(int(x), int(y), 1, 1));
    context_menu_->popup();
  });
  capsule_.add_controller(context_click_);
  auto keys = Gtk::ShortcutController::create();
  keys->add_shortcut(Gtk::Shortcut::create(Gtk::ShortcutTrigger::parse_string("Menu|<Shift>F10"),
                                           Gtk::CallbackAction::create([this](Gtk::Widget &, const Glib::VariantBase &) {
                                             // Clears the spot left by an earlier right click. The
                                             // C function is used because it accepts null, while
                                             // the C++ method takes a reference.
                                             gtk_popover_set_pointing_to(GTK_POPOVER(context_menu_->gobj()), nullptr);
                                             context_menu_->popup();
                                             return true;
                                           })));
  capsule_.add_controller(keys);
  // Over the remote desktop, as the header bar beside it: a click on a
  // button leaves the keyboard with the desktop (in full screen it stayed
  // on the button, and nothing typed reached the server until a click into
  // the desktop).
  ui::keyboard_returns_from(capsule_);
  overlay_.add_overlay(capsule_);
  // Connected ahead of the default handler, so place decides first for the capsule.
  position_signal_ = overlay_.signal_get_child_position().connect(
      [this](Gtk::Widget *child, Gdk::Rectangle &allocation) { return place(child, allocation); }, false);

  motion_ = Gtk::EventControllerMotion::create();
  // On the window and in the capture phase, so motion is seen before any child handles it, and
  // also where the capsule is not under the pointer.
  motion_->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
  motion_->signal_motion().connect([this](double x, double y) { pointer_at(x, y); });
  window_.add_controller(motion_);

  drag_ = Gtk::GestureDrag::create();
  // The capture phase sees a press before the buttons do. The sequence is not claimed yet, so a
  // plain click still reaches its button.
  drag_->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
  drag_->set_button(GDK_BUTTON_PRIMARY);
  drag_->signal_drag_begin().connect([this](double x, double y) {
    // If the model has no stored position, the drag starts from the centre where the capsule is
    // shown.
    const auto start = model_.displayedCentre({double(window_.get_width()), double(window_.get_height())});
    double wx = 0, wy = 0;
    // The press arrives in capsule coordinates and the pan works in window coordinates. If the
    // conversion fails, the last known pointer place is used.
    if (capsule_.translate_coordinates(window_, x, y, wx, wy)) pointer_x_ = wx, pointer_y_ = wy;
    pan_.press({pointer_x_, pointer_y_}, model_.position().value_or(start));
  });
  drag_->signal_drag_update().connect([this](double, double) {
    // The capsule moves under the pointer: the window's own motion report
    // (seen first, in the capture phase) holds the pointer's place.
    const auto moved = pan_.motion({pointer_x_, pointer_y_});
    // Claiming takes the press away from the button beneath, so a drag that starts on a button
    // does not also click it.
    if (pan_.dragging()) drag_->set_state(Gtk::EventSequenceState::CLAIMED);
    if (moved) {
      model_.set_position(*moved);
      overlay_.queue_allocate();
    }
  });
  drag_->signal_drag_end().connect([this](double, double) {
    // Release comes first, so that the model is then asked with pressed() false and can settle the
    // reveal state for the pointer's final place.
    pan_.release();
    pointer_at(pointer_x_, pointer_y_);
  });
  capsule_.add_controller(drag_);
  watch_flow();
  refresh();
}

void FullScreenToolbar::center() {
  ZUL_LOG_INFO("ZUL:viewer", "Full-screen toolbar centred");
  model_.center();
  overlay_.queue_allocate();
}

// The window and the overlay are borrowed, so what was added to them is taken off again here. The
// tick callback and the position handler capture this and must not run afterwards.
FullScreenToolbar::~FullScreenToolbar() {
  *alive_ = false;
  if (context_menu_) context_menu_->unparent();
  if (tick_) capsule_.remove_tick_callback(tick_);
  position_signal_.disconnect();
  window_.remove_controller(motion_);
  overlay_.remove_overlay(capsule_);
}

// Read again once the change is over, as the window's own toolbar.
void FullScreenToolbar::watch_flow() { reread_.follow_value(c_.window_state->flow()); }

void FullScreenToolbar::refresh() {
  const auto &flow = c_.window_state->flow().get();
  // An empty filestorage callback counts as false.
  row_.show_controls(fullscreen_toolbar_controls(flow.is_start(), flow.is_connected(), c_.filestorage && c_.filestorage()));
  const double h = c_.window_state->toolbar_height.get();
  // -1 leaves the width to the content; a height of 0 or less is ignored.
  if (h > 0) row_.set_size_request(-1, int(h));
  // Comes after show_controls, which may have replaced the buttons.
  row_.refresh_popovers();
  overlay_.queue_allocate();
}

bool FullScreenToolbar::place(Gtk::Widget *child, Gdk::Rectangle &allocation) {
  // Returning false leaves the overlay's other children to the default placement.
  if (child != &capsule_) return false;
  int min_w = 0, nat_w = 0, min_h = 0, nat_h = 0, b1 = 0, b2 = 0;
  capsule_.measure(Gtk::Orientation::HORIZONTAL, -1, min_w, nat_w, b1, b2);
  // The height is measured for the natural width found above, since it may depend on it.
  capsule_.measure(Gtk::Orientation::VERTICAL, nat_w, min_h, nat_h, b1, b2);
  const Size container{double(overlay_.get_width()), double(overlay_.get_height())};
  // The model must know the current sizes before it is asked for the centre.
  model_.size_changed({double(nat_w), double(nat_h)}, container);
  const Point c = model_.displayedCentre(container);
  // Turns the centre into a top left corner. With a centre of (960, 40), a size of 400 by 48 and
  // an offset of -64, the corner is (760, -48) and the bottom edge is at 0, just out of view.
  placed_ = Gdk::Rectangle(int(std::lround(c.x - nat_w / 2.0)), int(std::lround(c.y - nat_h / 2.0 + offset_)), nat_w,
                           nat_h);
  allocation = placed_;
  return true;
}

void FullScreenToolbar::pointer_at(double x, double y) {
  // Stored even when nothing changes, as the drag handlers read the pointer's place from here.
  pointer_x_ = x, pointer_y_ = y;
  const auto before = model_.revealState();
  const auto after = model_.pointer({x, y}, {double(window_.get_width()), double(window_.get_height())}, pan_.pressed());
  // Motion within the same state does not restart the animation.
  if (after != before) {
    ZUL_LOG_DEBUG("ZUL:viewer", "Full-screen toolbar {}", after == RevealState::Revealed  ? "revealed"
                                                           : after == RevealState::Peeking ? "peeking"
                                                                                           : "hidden");
    animate_to(reveal_offset(after, model_.toolbarSize().height));
  }
}

// Starts from the present offset, so a change of direction midway does not jump. If a tick
// callback is already running, it picks up the new values and no second one is added.
void FullScreenToolbar::animate_to(double target) {
  offset_from_ = offset_;
  offset_to_ = target;
  // 0 means not started; the first tick puts its own frame time here.
  animation_start_ = 0;
  if (tick_) return;
  tick_ = capsule_.add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock> &clock) {
    const gint64 now = clock->get_frame_time();
    if (animation_start_ == 0) animation_start_ = now;
    const double t = std::min(1.0, double(now - animation_start_) / kToolbarAnimationUs);
    // Slow at both ends: t of 0.25 gives 0.125, 0.5 gives 0.5 and 0.75 gives 0.875. Going from -64
    // to 0, the offset is -56 after a quarter of the time.
    const double eased = t < 0.5 ? 2 * t * t : 1 - std::pow(-2 * t + 2, 2) / 2;  // ease in and out
    offset_ = offset_from_ + (offset_to_ - offset_from_) * eased;
    overlay_.queue_allocate();
    if (t >= 1) {
      // Returning false removes the callback, so its id is cleared first; otherwise the next
      // animate_to would add no callback and the destructor would remove a dead one.
      tick_ = 0;
      return false;
    }
    return true;
  });
}

}  // namespace zul::viewer::toolbar
