#include "toolbar/gtk/monitor_picker.hpp"

#include <cairo.h>

#include "platform/i18n.hpp"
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
    window->set_title("zul screen highlight");
    auto *w = window.get();
    window->signal_realize().connect([w] { picker_pass_clicks_through(*w); });
    window->signal_map().connect([w, screen] {
      picker_pass_clicks_through(*w);
      place_on_screen(*w, screen);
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

MonitorPickerDialog::MonitorPickerDialog(Gtk::Window *parent, std::function<std::vector<session::Screen>()> screens,
                                         std::function<Glib::RefPtr<Gdk::Monitor>(const session::Screen &)> monitor_of,
                                         Completion completion)
    : screens_(std::move(screens)),
      monitor_of_(std::move(monitor_of)),
      box_(Gtk::Orientation::VERTICAL, 0),
      actions_(Gtk::Orientation::HORIZONTAL, 8),
      cancel_(tr("Cancel")),
      apply_(tr("Apply")) {
  install_toolbar_style();
  set_title(tr("Select the monitors you wish to make full screen"));
  set_name("monitor-picker");
  set_modal(true);
  set_resizable(false);
  if (parent) set_transient_for(*parent);
  auto done = std::make_shared<Completion>(std::move(completion));
  model_ = std::make_unique<MonitorPickerModel>(
      session::Monitor::all(screens_()),
      [this, done](std::optional<std::vector<session::Monitor>> answer) {
        if (*done) (*done)(std::move(answer));
        hide();
      },
      [this](const std::vector<session::Screen> &chosen) { ScreenHighlight::show(chosen, monitor_of_); });
  box_.set_margin(24);
  box_.set_size_request(360, -1);
  title_.set_text(tr("Select the monitors you wish to make full screen"));
  title_.add_css_class("title-4");
  title_.set_wrap(true);
  box_.append(title_);
  hint_.set_text(
      tr("Selected monitors must be configured adjacent to each other.\nAn unused monitor cannot be configured between "
         "two selected monitors."));
  hint_.add_css_class("dim-label");
  hint_.set_wrap(true);
  hint_.set_max_width_chars(40);
  hint_.set_margin_top(8);
  hint_.set_margin_bottom(8);
  box_.append(hint_);
  canvas_.set_size_request(int(kPickerCanvasWidth), int(kPickerCanvasHeight));
  canvas_.add_css_class("zul-picker-canvas");
  canvas_.set_halign(Gtk::Align::CENTER);
  box_.append(canvas_);
  actions_.set_halign(Gtk::Align::END);
  actions_.set_margin_top(8);
  apply_.add_css_class("suggested-action");
  apply_.set_name("apply");
  cancel_.set_name("cancel");
  actions_.append(cancel_);
  actions_.append(apply_);
  box_.append(actions_);
  set_child(box_);
  cancel_.signal_clicked().connect([this] { model_->cancel(); });
  apply_.signal_clicked().connect([this] { model_->apply(); });
  signal_close_request().connect(
      [this] {
        model_->cancel();
        return false;
      },
      false);
  auto keys = Gtk::EventControllerKey::create();
  keys->signal_key_pressed().connect(
      [this](guint key, guint, Gdk::ModifierType) {
        if (key == GDK_KEY_Escape) {
          model_->cancel();
          return true;
        }
        return false;
      },
      false);
  add_controller(keys);
  if (auto display = Gdk::Display::get_default())
    monitors_changed_ = display->get_monitors()->signal_items_changed().connect(
        [this](guint, guint, guint) { screens_changed(); });
  rebuild();
}

MonitorPickerDialog::~MonitorPickerDialog() {
  monitors_changed_.disconnect();
  if (model_) model_->disappear();
}

void MonitorPickerDialog::screens_changed() {
  model_->screens_changed(session::Monitor::all(screens_()));
  if (!model_->answered()) rebuild();
}

void MonitorPickerDialog::rebuild() {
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
      Glib::signal_idle().connect_once([this, i, on, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.expired()) return;
        model_->toggle(i, on);
        rebuild();
      });
    });
    canvas_.put(*toggle, t.x + 2, t.y + 2);
    tiles_.push_back(toggle);
  }
  apply_.set_sensitive(model_->can_apply());
  rebuilding_ = false;
}

}  // namespace zul::viewer::toolbar
