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

constexpr const char *kLightsCss = R"(
.zul-toolbar-capsule { background: alpha(@theme_bg_color, 0.92); border-radius: 999px;
  box-shadow: 0 0 4px rgba(0,0,0,0.33); padding: 0 12px; }
.zul-toolbar-capsule button.flat { padding: 2px 4px; min-height: 0; }
.zul-light { min-width: 14px; min-height: 14px; padding: 0; border-radius: 7px; border: none;
  box-shadow: none; font-size: 9px; font-weight: 600; }
.zul-light label { color: transparent; }
.zul-lights-hover .zul-light label { color: black; }
.zul-light-close { background: #ff5f57; }
.zul-light-minimise { background: #febc2e; }
.zul-light-zoom { background: #28c840; }
.zul-highlight { background: alpha(@accent_bg_color, 0.2); }
.zul-picker-canvas { background: alpha(@theme_fg_color, 0.05); border-radius: 8px; }
.zul-badge { background: #e01b24; color: white; border-radius: 8px; font-size: 9px; padding: 0 4px; }
.zul-dot { min-width: 7px; min-height: 7px; border-radius: 4px; }
.zul-dot-red { background: #e01b24; } .zul-dot-orange { background: #ff7800; }
.zul-dot-blue { background: #3584e4; } .zul-dot-accent { background: @accent_bg_color; }
)";

}  // namespace

void install_toolbar_style() {
  static bool installed = false;
  if (installed) return;
  auto display = Gdk::Display::get_default();
  if (!display) return;
  installed = true;
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(kLightsCss);
  Gtk::StyleContext::add_provider_for_display(display, provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

TrafficLights::TrafficLights(std::function<void()> on_close, std::function<void()> on_miniaturize,
                             std::function<void()> on_zoom)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 7) {
  install_toolbar_style();
  set_valign(Gtk::Align::CENTER);
  struct Light {
    const char *glyph, *css, *label;
    std::function<void()> action;
  } lights[] = {{"\u2715", "zul-light-close", "Close", std::move(on_close)},
                {"\u2212", "zul-light-minimise", "Miniaturize", std::move(on_miniaturize)},
                {"\u2922", "zul-light-zoom", "Exit Full Screen", std::move(on_zoom)}};
  for (int i = 0; i < 3; ++i) {
    auto &b = buttons_[i];
    glyphs_[i].set_text(lights[i].glyph);
    b.set_child(glyphs_[i]);
    b.add_css_class("zul-light");
    b.add_css_class(lights[i].css);
    b.set_valign(Gtk::Align::CENTER);
    b.set_tooltip_text(tr(lights[i].label));
    ui::set_accessible_label(b, tr(lights[i].label));
    b.signal_clicked().connect([action = lights[i].action] {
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
