// Renders the menu bar model as a GMenu whose items name GActions of an
// action map: actions run their command, toggles are Boolean-state actions,
// pickers are string-state radio actions, dividers start a new section and
// labels have no action (shown insensitive).
//
// The bar is one GMenu for the renderer's life (a window reads its menu bar
// once, when it is realized) and each render updates it in place: an
// action that stays is kept and only its enablement, state and command
// change; a menu's items are replaced only when its own items change (an
// open menu closes when its items are replaced, and a window's menu bar
// rebuilds its widgets), never for a change of enablement or state nor for
// a change in a submenu, whose own menu is updated alone.
#pragma once

#include <giomm.h>

#include <functional>
#include <map>
#include <memory>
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
  // The bar, the same GMenu at every render.
  Glib::RefPtr<Gio::Menu> render(const std::vector<Menu> &bar);
  // A section closing the first menu whenever its items are built (the
  // application menu's recent connections and Quit).
  void set_first_menu_tail(Glib::RefPtr<Gio::MenuModel> section) { first_tail_ = std::move(section); }
  // "menu-connection-connect" for "connection.connect".
  static std::string action_name(const std::string &id);
  // The shortcuts of the last render: detailed action name and accelerator.
  const std::vector<std::pair<std::string, std::string>> &accels() const { return accels_; }
  // How often a menu's items were replaced (for tests: a render that only
  // changes enablement or state replaces none).
  int menus_built() const { return menus_built_; }

 private:
  // What an action runs, replaced at each render (the action stays).
  struct Commands {
    std::function<void()> activate;
    std::function<void(bool)> set;
    std::vector<std::pair<std::string, std::function<void()>>> options;
  };
  enum class Shape { Plain, Toggle, Choice };
  struct Entry {
    Glib::RefPtr<Gio::SimpleAction> action;
    Shape shape = Shape::Plain;
    std::shared_ptr<Commands> commands;
    bool seen = false;
  };
  void update_actions(const std::vector<MenuItem> &items);
  Entry &entry_for(const std::string &name, Shape shape, const Glib::VariantBase &state);
  // One menu as rendered (a menu of the bar, a submenu, a picker's
  // options): its GMenu, which its parent's item links to and which stays
  // while its items stay, those items' shape and its sections (a picker's
  // options have none here: they are rebuilt as one), each a GMenu of its
  // own with the menus its items open. A change of one section's items
  // replaces that section alone.
  struct Node;
  struct Section {
    Glib::RefPtr<Gio::Menu> menu = Gio::Menu::create();
    std::string shape;
    // The items' kinds and ids alone, and their titles: a section whose
    // items stay and whose titles change (a greyed item's reason coming
    // or going) keeps the menus its submenus open.
    std::string skeleton;
    std::vector<std::string> titles;
    std::vector<Node> children;
  };
  struct Node {
    Glib::RefPtr<Gio::Menu> menu = Gio::Menu::create();
    std::string shape;
    std::vector<Section> sections;
  };
  // `choice`: the picker's detailed action when the node holds its options.
  void update_node(Node &node, const std::vector<MenuItem> &items, const std::string &choice, const std::string &title,
                   bool first);
  void fill_section(Section &section, const std::vector<const MenuItem *> &items);
  // The GMenu item for `item` (`sub`: the menu its submenu or picker opens).
  Glib::RefPtr<Gio::MenuItem> menu_entry(const MenuItem &item, const Glib::RefPtr<Gio::Menu> &sub) const;
  void retitle_section(Section &section, const std::vector<const MenuItem *> &items);
  void fill(Node &node, const std::vector<MenuItem> &items, const std::string &choice, bool first);
  Glib::RefPtr<Gio::ActionMap> actions_;
  std::string prefix_;
  std::map<std::string, Entry> entries_;
  std::vector<std::pair<std::string, std::string>> accels_;
  Glib::RefPtr<Gio::Menu> root_;
  std::vector<std::string> titles_;
  std::vector<Node> nodes_;
  Glib::RefPtr<Gio::MenuModel> first_tail_;
  int menus_built_ = 0;
};

}  // namespace zul::viewer
