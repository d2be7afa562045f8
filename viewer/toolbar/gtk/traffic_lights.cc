/*
 * Builds a row of three flat, round window buttons and supplies the CSS the toolbars share.
 * Constructing the row first installs that CSS on the default display, then fills, wires and
 * appends the buttons from a small table. Clicks go to the callbacks handed to the constructor,
 * while a motion controller on the row keeps the hover flag and a CSS class in step.
 */
#include "toolbar/gtk/traffic_lights.hpp"

#include <gdkmm/display.h>
#include <gtkmm/box.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/enums.h>
#include <gtkmm/eventcontrollermotion.h>
#include <gtkmm/stylecontext.h>

#include "platform/i18n.hpp"
#include "ui/gtk/controls.hpp"

namespace zul::viewer::toolbar {

namespace {

// The 999px radius exceeds half the capsule's height, so its ends come out fully round. The opaque
// highlight rule names two classes, which makes it more specific than the translucent fill it
// replaces.
constexpr const char *kLightsCss = R"(
.zul-toolbar-capsule { background: alpha(@theme_bg_color, 0.92); border-radius: 999px;
  box-shadow: 0 0 4px rgba(0,0,0,0.33); padding: 0 12px; }
.zul-toolbar-capsule button.flat { padding: 2px 4px; min-height: 0; }
.zul-light { min-width: 24px; min-height: 24px; padding: 0; }
window.csd.fullscreen, window.solid-csd.fullscreen { padding: 0; margin: 0; border-width: 0; box-shadow: none;
  border-radius: 0; }
.zul-highlight { background: transparent; }
.zul-highlight-fill { background: alpha(@theme_selected_bg_color, 0.2); }
.zul-highlight-fill.zul-highlight-opaque { background: @theme_selected_bg_color; }
.zul-picker-canvas { background: alpha(@theme_fg_color, 0.05); border-radius: 8px; }
.zul-badge { background: #e01b24; color: white; border-radius: 8px; font-size: 9px; padding: 0 4px; }
.zul-dot { min-width: 7px; min-height: 7px; border-radius: 4px; }
.zul-dot-red { background: #e01b24; } .zul-dot-orange { background: #ff7800; }
.zul-dot-blue { background: #3584e4; } .zul-dot-accent { background: @theme_selected_bg_color; }
)";

}  // namespace

// The flag is set only after a display is found, so a call made before there is one does nothing
// and a later call can still install the style.
void install_toolbar_style() {
  static bool installed = false;
  if (installed) return;
  auto display = Gdk::Display::get_default();
  if (!display) return;
  installed = true;
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(kLightsCss);
  // Application priority overrides the theme's rules but still yields to the user's own gtk.css.
  Gtk::StyleContext::add_provider_for_display(display, provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

TrafficLights::TrafficLights(std::function<void()> on_close, std::function<void()> on_miniaturize,
                             std::function<void()> on_zoom)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 4) {
  install_toolbar_style();
  set_valign(Gtk::Align::CENTER);
  // The desktop's own window buttons (the theme's symbolic icons, flat and
  // round as GTK draws them in a header bar), in its order: minimise, leave
  // full screen, close.
  struct Light {
    // The slot in buttons_, not the place on screen: close has index 0, so close_button() finds
    // it, yet it is appended last.
    int index;
    const char *icon, *css, *label;
    std::function<void()> action;
  } lights[] = {{1, "window-minimize-symbolic", "zul-light-minimise", "Minimize", std::move(on_miniaturize)},
                {2, "view-restore-symbolic", "zul-light-zoom", "Leave Full Screen", std::move(on_zoom)},
                {0, "window-close-symbolic", "zul-light-close", "Close", std::move(on_close)}};
  for (auto &light : lights) {
    auto &b = buttons_[light.index];
    b.set_icon_name(light.icon);
    b.add_css_class("flat");
    b.add_css_class("circular");
    b.add_css_class("zul-light");
    b.add_css_class(light.css);
    b.set_valign(Gtk::Align::CENTER);
    b.set_tooltip_text(tr(light.label));
    ui::set_accessible_label(b, tr(light.label));
    // The callback is copied into the handler because the table ends with the constructor; an
    // empty one makes the click do nothing.
    b.signal_clicked().connect([action = light.action] {
      if (action) action();
    });
    append(b);
  }
  auto motion = Gtk::EventControllerMotion::create();
  motion->signal_enter().connect([this](double, double) { set_hover(true); });
  motion->signal_leave().connect([this] { set_hover(false); });
  add_controller(motion);
}

void TrafficLights::set_hover(bool hover) {
  hover_ = hover;
  if (hover)
    add_css_class("zul-lights-hover");
  else
    remove_css_class("zul-lights-hover");
}

}  // namespace zul::viewer::toolbar
