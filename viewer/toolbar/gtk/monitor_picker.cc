#include "toolbar/gtk/monitor_picker.hpp"

#include <algorithm>

#include <cairo.h>
#include <gdkmm/display.h>
#include <gdkmm/monitor.h>
#include <glibmm/main.h>
#include <glibmm/refptr.h>
#include <gtkmm/box.h>
#include <gtkmm/enums.h>
#include <gtkmm/label.h>
#include <gtkmm/object.h>
#include <gtkmm/togglebutton.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>

#include "platform/i18n.hpp"
#include "platform/reread.hpp"
#include "toolbar/gtk/head_windows.hpp"
#include "toolbar/gtk/traffic_lights.hpp"
#include "ui/gtk/controls.hpp"

namespace zul::viewer::toolbar {

namespace {

std::vector<std::unique_ptr<Gtk::Window>> &picker_highlights() {
  static std::vector<std::unique_ptr<Gtk::Window>> list;
  return list;
}

// Clicks fall through the whole window.
void picker_pass_clicks_through(Gtk::Window &window) {
  auto surface = window.get_surface();
  if (!surface) return;
  cairo_region_t *empty = cairo_region_create();
  gdk_surface_set_input_region(surface->gobj(), empty);
  cairo_region_destroy(empty);
}

}  // namespace

void ScreenHighlight::show(const std::vector<session::Screen> &screens,
                           const std::function<Glib::RefPtr<Gdk::Monitor>(const session::Screen &)> &monitor_of) {
  dismiss();
  install_toolbar_style();
  for (const auto &screen : screens) {
    auto monitor = monitor_of ? monitor_of(screen) : Glib::RefPtr<Gdk::Monitor>();
    if (!monitor && !screen) continue;
    auto window = std::make_unique<Gtk::Window>();
    window->set_decorated(false);
    window->set_focusable(false);
    window->set_can_focus(false);
    window->set_name("screen-highlight");
    window->add_css_class("zul-highlight");
    // The tint on a child: GTK paints no background of an empty window,
    // which left the monitor showing whatever was there before.
    auto *fill = Gtk::make_managed<Gtk::Box>();
    fill->set_hexpand(true);
    fill->set_vexpand(true);
    fill->add_css_class("zul-highlight-fill");
    // Without a compositor nothing shows through a translucent window: an
    // opaque frame along the monitor's edges there, which leaves the
    // picker and the desktop in its middle to be seen.
    auto display = Gdk::Display::get_default();
    const bool framed = display && !display->is_composited();
    if (framed) fill->add_css_class("zul-highlight-opaque");
    window->set_child(*fill);
    window->set_title("zul screen highlight");
    auto *w = window.get();
    // Neither clicks nor keys: the window manager focused a new highlight,
    // and Escape went to it instead of the picker, which stayed open.
    window->signal_realize().connect([w] {
      picker_pass_clicks_through(*w);
      keep_off_the_keyboard(*w);
    });
    window->signal_map().connect([w, screen, framed] {
      picker_pass_clicks_through(*w);
      place_on_screen(*w, screen);
      if (framed) show_only_a_frame(*w, 8 * std::max(1, w->get_scale_factor()));
    });
    if (screen) window->set_default_size(int(screen->width), int(screen->height));
    if (monitor) window->fullscreen_on_monitor(monitor);
    window->present();
    picker_highlights().push_back(std::move(window));
  }
}

void ScreenHighlight::dismiss() {
  for (auto &w : picker_highlights()) w->hide();
  picker_highlights().clear();
}

std::size_t ScreenHighlight::count() { return picker_highlights().size(); }
const std::vector<std::unique_ptr<Gtk::Window>> &ScreenHighlight::windows() { return picker_highlights(); }

namespace {

// Wrapped text held at one width whatever height it is offered. A wrapping
// label asked for its width at the height a wider parent offered answers
// with its longest line, which would stretch the sheet past its column.
class PickerFixedWidthText : public Gtk::Widget {
 public:
  PickerFixedWidthText(const std::string &text, int width) : width_(width) {
    label_ = ui::make_text(text, "zul-secondary");
    label_->set_parent(*this);
    // Children go before GTK finalises their parent: on destroy, which a
    // managed widget sees before its C++ destructor runs.
    signal_destroy().connect([this] { release(); });
  }
  ~PickerFixedWidthText() override { release(); }

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override { return Gtk::SizeRequestMode::HEIGHT_FOR_WIDTH; }
  void measure_vfunc(Gtk::Orientation orientation, int, int &minimum, int &natural, int &minimum_baseline,
                     int &natural_baseline) const override {
    minimum_baseline = natural_baseline = -1;
    if (orientation == Gtk::Orientation::HORIZONTAL) {
      minimum = natural = width_;
      return;
    }
    int b1 = 0, b2 = 0;
    minimum = natural = 0;
    if (label_) label_->measure(Gtk::Orientation::VERTICAL, width_, minimum, natural, b1, b2);
  }
  void size_allocate_vfunc(int, int height, int) override {
    if (label_) label_->size_allocate(Gtk::Allocation(0, 0, width_, height), -1);
  }

 private:
  void release() {
    if (label_) label_->unparent();
    label_ = nullptr;
  }
  int width_;
  Gtk::Label *label_ = nullptr;
};

// The sheet's model: its exit command (Escape) cancels through the picker's
// model, which answers once.
ui::DialogSheetModel picker_sheet_model(std::function<void()> cancel) {
  ui::DialogSheetModel m;
  m.title = tr("Select the monitors you wish to make full screen");
  m.width = kPickerCanvasWidth;
  m.completion = std::move(cancel);
  return m;
}

}  // namespace

MonitorPickerSheet::MonitorPickerSheet(std::function<std::vector<session::Screen>()> screens,
                                       std::function<Glib::RefPtr<Gdk::Monitor>(const session::Screen &)> monitor_of,
                                       Completion completion)
    : ui::DialogSheet(picker_sheet_model([this] {
        if (model_) model_->cancel();
      })),
      screens_(std::move(screens)),
      monitor_of_(std::move(monitor_of)) {
  ui::install_style();
  install_toolbar_style();
  set_name("monitor-picker");
  model_ = std::make_unique<MonitorPickerModel>(
      session::Monitor::all(screens_()), std::move(completion),
      [this](const std::vector<session::Screen> &chosen) { ScreenHighlight::show(chosen, monitor_of_); });
  auto *hint = Gtk::make_managed<PickerFixedWidthText>(
      tr("Selected monitors must be configured adjacent to each other.\nAn unused monitor cannot be configured between "
         "two selected monitors."),
      int(kPickerCanvasWidth));
  add(*hint);
  auto *above = Gtk::make_managed<Gtk::Box>();
  above->set_size_request(-1, 8);
  add(*above);
  canvas_.set_size_request(int(kPickerCanvasWidth), int(kPickerCanvasHeight));
  canvas_.add_css_class("zul-picker-canvas");
  canvas_.set_halign(Gtk::Align::START);
  add(canvas_);
  auto *below = Gtk::make_managed<Gtk::Box>();
  below->set_size_request(-1, 8);
  add(*below);
  // The answer row as the other sheets have it: confirm above cancel.
  apply_ = ui::make_wide_button(tr("Apply"));
  apply_->add_css_class("suggested-action");
  apply_->set_name("apply");
  cancel_ = ui::make_wide_button(tr("Cancel"));
  cancel_->set_name("cancel");
  add(*apply_);
  add(*cancel_);
  cancel_->signal_clicked().connect([this] { model_->cancel(); });
  apply_->signal_clicked().connect([this] { model_->apply(); });
  set_default_action([this] {
    if (model_->can_apply()) model_->apply();
  });
  if (auto display = Gdk::Display::get_default())
    monitors_changed_ = display->get_monitors()->signal_items_changed().connect(
        [this](guint, guint, guint) { screens_changed(); });
  rebuild();
}

MonitorPickerSheet::~MonitorPickerSheet() {
  monitors_changed_.disconnect();
  if (model_) model_->disappear();
}

void MonitorPickerSheet::screens_changed() {
  model_->screens_changed(session::Monitor::all(screens_()));
  if (!model_->answered()) rebuild();
}

void MonitorPickerSheet::rebuild() {
  rebuilding_ = true;
  for (auto *t : tiles_) canvas_.remove(*t);
  tiles_.clear();
  const auto tiles = model_->tiles();
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const auto &t = tiles[i];
    auto *toggle = Gtk::make_managed<Gtk::ToggleButton>();
    toggle->set_size_request(std::max(1, int(t.width) - 4), std::max(1, int(t.height) - 4));
    toggle->set_active(t.selected);
    toggle->set_sensitive(t.enabled);
    toggle->set_name("monitor-" + std::to_string(i + 1));
    ui::set_accessible_label(*toggle, t.accessible_name);
    toggle->set_tooltip_text(t.accessible_name);
    toggle->signal_toggled().connect([this, i, toggle] {
      if (rebuilding_) return;
      const bool on = toggle->get_active();
      run_soon(alive_, [this, i, on] {
        model_->toggle(i, on);
        rebuild();
      });
    });
    canvas_.put(*toggle, t.x + 2, t.y + 2);
    tiles_.push_back(toggle);
  }
  apply_->set_sensitive(model_->can_apply());
  rebuilding_ = false;
}

}  // namespace zul::viewer::toolbar
