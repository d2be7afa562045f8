// The connection settings sheet as a panel over its session window: the
// transport and its ports, then the proxy, drawn from the sheet's model;
// rows show and hide with the model's state without losing their values.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/dropdown.h>
#include <gtkmm/entry.h>
#include <gtkmm/enums.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>

#include <memory>

#include "session/model/network_settings.hpp"

namespace zul::viewer {

class NetworkSettingsPanel : public Gtk::Window {
 public:
  NetworkSettingsPanel(Gtk::Window &parent, Preferences &preferences);
  session::NetworkSettingsModel &model() { return *model_; }
  Gtk::Button &apply_button() { return apply_; }
  Gtk::DropDown &transport_dropdown() { return *transport_; }
  Gtk::DropDown &proxy_dropdown() { return *proxy_; }
  Gtk::Widget &udp_row() { return *udp_row_; }
  Gtk::Widget &host_rows() { return host_rows_; }
  Gtk::Widget &credential_rows() { return credential_rows_; }
  Gtk::CheckButton &authentication() { return authentication_; }
  Gtk::Entry &web_port_field() { return *web_port_field_; }

 private:
  Gtk::Box *port_row(const std::string &label, std::int64_t &port, Gtk::Entry **field_out = nullptr);
  void render();
  std::unique_ptr<session::NetworkSettingsModel> model_;
  Gtk::Box content_{Gtk::Orientation::VERTICAL, 8};
  // The settings scroll where the screen is shorter than they are; the
  // buttons below them stay in view.
  Gtk::ScrolledWindow scroller_;
  Gtk::Box frame_{Gtk::Orientation::VERTICAL, 8};
  Gtk::DropDown *transport_ = nullptr;
  Gtk::Label description_;
  Gtk::Box *udp_row_ = nullptr;
  Gtk::Entry *web_port_field_ = nullptr;
  Gtk::Entry *udp_port_field_ = nullptr;
  Gtk::Entry *proxy_port_field_ = nullptr;
  // Says why Apply is refused: a port field that holds no port.
  Gtk::Label port_hint_;
  std::string hinted_;
  // A port field's text replaced with the model's value: set_text empties
  // it first, which is no text the person typed (nor to be told about).
  bool showing_port_ = false;
  void show_port(Gtk::Entry &field, std::int64_t port);
  Gtk::DropDown *proxy_ = nullptr;
  Gtk::Box host_rows_{Gtk::Orientation::VERTICAL, 6};
  Gtk::Entry hostname_;
  Gtk::CheckButton authentication_;
  Gtk::Box credential_rows_{Gtk::Orientation::VERTICAL, 6};
  Gtk::Entry username_;
  Gtk::Entry password_;
  Gtk::CheckButton show_password_;
  Gtk::Button cancel_, apply_;
};

}  // namespace zul::viewer
