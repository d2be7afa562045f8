// Renders the menu bar model as a GMenu whose items name GActions of an
// action map: actions run their command, toggles are Boolean-state actions,
// pickers are string-state radio actions, dividers start a new section and
// labels have no action (shown insensitive). Each render replaces the
// actions of the one before.
#pragma once

#include <giomm.h>

#include <string>
#include <vector>
#include <giomm/actionmap.h>
#include <giomm/menu.h>
#include <glibmm/refptr.h>

#include "menubar/model/menu_bar.hpp"

namespace zul::viewer {

class MenuBarRenderer {
 public:
  // `prefix` is the action map's group name ("app" for the application).
  MenuBarRenderer(Glib::RefPtr<Gio::ActionMap> actions, std::string prefix = "app");
  ~MenuBarRenderer();
  Glib::RefPtr<Gio::Menu> render(const std::vector<Menu> &bar);
  // "menu-connection-connect" for "connection.connect".
  static std::string action_name(const std::string &id);
  // The shortcuts of the last render: detailed action name and accelerator.
  const std::vector<std::pair<std::string, std::string>> &accels() const { return accels_; }

 private:
  void add_items(const Glib::RefPtr<Gio::Menu> &menu, const std::vector<MenuItem> &items);
  Glib::RefPtr<Gio::ActionMap> actions_;
  std::string prefix_;
  std::vector<std::string> names_;
  std::vector<std::pair<std::string, std::string>> accels_;
};

}  // namespace zul::viewer
