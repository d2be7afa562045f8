#include "menubar/gtk/menu_bar_gtk.hpp"

#include <gtk/gtk.h>

#include <algorithm>

#include "zul/log.hpp"

namespace zul::viewer {

namespace {

// What one menu shows as its own items (kinds, ids, titles): the menus its
// submenus and pickers open are looked at on their own, and enablement,
// states and shortcuts live in the actions and the application's
// accelerators, not in the items.
std::string menu_items_shape(const std::vector<MenuItem> &items) {
  std::string out;
  for (const auto &item : items) {
    out += std::to_string(static_cast<int>(item.kind));
    out += '\x1f';
    out += item.id;
    out += '\x1f';
    out += item.title;
    out += '\x1e';
  }
  return out;
}

}  // namespace

MenuBarRenderer::MenuBarRenderer(Glib::RefPtr<Gio::ActionMap> actions, std::string prefix)
    : actions_(std::move(actions)), prefix_(std::move(prefix)), root_(Gio::Menu::create()) {}

MenuBarRenderer::~MenuBarRenderer() {
  for (const auto &[name, entry] : entries_) actions_->remove_action(name);
}

std::string MenuBarRenderer::action_name(const std::string &id) {
  std::string out = "menu-" + id;
  std::replace(out.begin(), out.end(), '.', '-');
  return out;
}

Glib::RefPtr<Gio::Menu> MenuBarRenderer::render(const std::vector<Menu> &bar) {
  accels_.clear();
  for (auto &[name, entry] : entries_) entry.seen = false;
  for (const auto &menu : bar) update_actions(menu.items);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.seen) {
      ++it;
      continue;
    }
    actions_->remove_action(it->first);
    it = entries_.erase(it);
  }

  std::vector<std::string> titles;
  for (const auto &menu : bar) titles.push_back(menu.title.empty() ? std::string("ZUL") : menu.title);
  if (titles != titles_) {
    root_->remove_all();
    nodes_.clear();
    // No Alt letters of their own: in a session Alt with a letter is the
    // remote's (Alt+F opened the local File menu, and the keys after it
    // went there); F10 opens the menus, after Ctrl+Alt in a session.
    for (std::size_t i = 0; i < bar.size(); ++i) {
      Node node;
      fill(node, bar[i].items, {}, i == 0);
      root_->append_submenu(menu_label_text(titles[i]), node.menu);
      nodes_.push_back(std::move(node));
    }
  } else {
    // Each menu updated in place, down to the menus whose own items
    // changed: a menu open above one replaced (the session's size coming
    // in, a device added) stays open, and so does any other.
    for (std::size_t i = 0; i < bar.size(); ++i) update_node(nodes_[i], bar[i].items, {}, titles[i], i == 0);
  }
  titles_ = std::move(titles);
  return root_;
}

MenuBarRenderer::Entry &MenuBarRenderer::entry_for(const std::string &name, Shape shape,
                                                   const Glib::VariantBase &state) {
  auto found = entries_.find(name);
  if (found != entries_.end() && found->second.shape == shape) {
    found->second.seen = true;
    // A state set by the program is shown as it is (the user's own
    // activations already changed it).
    if (state.gobj()) {
      const Glib::VariantBase current = found->second.action->get_state_variant();
      if (!current.gobj() || !current.equal(state)) found->second.action->set_state(state);
    }
    return found->second;
  }
  if (found != entries_.end()) {
    actions_->remove_action(name);
    entries_.erase(found);
  }
  Entry entry;
  entry.shape = shape;
  entry.seen = true;
  entry.commands = std::make_shared<Commands>();
  std::weak_ptr<Commands> commands = entry.commands;
  switch (shape) {
    case Shape::Plain:
      entry.action = Gio::SimpleAction::create(name);
      entry.action->signal_activate().connect([commands](const Glib::VariantBase &) {
        if (auto c = commands.lock(); c && c->activate) {
          auto run = c->activate;  // the command may render the bar again
          run();
        }
      });
      break;
    case Shape::Toggle: {
      bool on = false;
      if (state.gobj()) on = Glib::VariantBase::cast_dynamic<Glib::Variant<bool>>(state).get();
      entry.action = Gio::SimpleAction::create_bool(name, on);
      // The handler lives in the action's own signal: the action outlives it.
      Gio::SimpleAction *a = entry.action.get();
      entry.action->signal_activate().connect([commands, a](const Glib::VariantBase &) {
        bool now = false;
        a->get_state(now);
        a->change_state(!now);
        if (auto c = commands.lock(); c && c->set) {
          auto set = c->set;
          set(!now);
        }
      });
      break;
    }
    case Shape::Choice: {
      Glib::ustring current;
      if (state.gobj()) current = Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(state).get();
      entry.action = Gio::SimpleAction::create_radio_string(name, current);
      Gio::SimpleAction *a = entry.action.get();
      entry.action->signal_activate().connect([commands, a](const Glib::VariantBase &value) {
        const auto chosen = Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(value).get();
        a->change_state(Glib::Variant<Glib::ustring>::create(chosen));
        auto c = commands.lock();
        if (!c) return;
        const auto options = c->options;
        for (const auto &[id, run] : options)
          if (chosen == Glib::ustring(id) && run) run();
      });
      break;
    }
  }
  actions_->add_action(entry.action);
  return entries_.emplace(name, std::move(entry)).first->second;
}

void MenuBarRenderer::update_actions(const std::vector<MenuItem> &items) {
  for (const auto &item : items) {
    const std::string name = action_name(item.id);
    const std::string detailed = prefix_ + "." + name;
    switch (item.kind) {
      case MenuItem::Kind::Divider: break;
      case MenuItem::Kind::Label: {
        // A text that runs nothing ("No devices connected"): an item without
        // an action is drawn and hovered like an enabled one, so it names an
        // action that is never enabled.
        auto &entry = entry_for(name, Shape::Plain, Glib::VariantBase());
        entry.commands->activate = nullptr;
        entry.action->set_enabled(false);
        break;
      }
      case MenuItem::Kind::Submenu: {
        // A submenu's entry names an action of its own, which runs nothing:
        // disabled, the entry is insensitive and opens nothing. Its items
        // stay in the model, so that enabling it changes no items (the
        // session's state goes back and forth while a menu is open).
        auto &entry = entry_for(name, Shape::Plain, Glib::VariantBase());
        entry.commands->activate = nullptr;
        entry.action->set_enabled(item.enabled);
        update_actions(item.children);
        break;
      }
      case MenuItem::Kind::Action: {
        auto &entry = entry_for(name, Shape::Plain, Glib::VariantBase());
        entry.commands->activate = item.activate;
        entry.action->set_enabled(item.enabled);
        if (!item.accel.empty()) accels_.emplace_back(detailed, item.accel);
        break;
      }
      case MenuItem::Kind::Toggle: {
        auto &entry = entry_for(name, Shape::Toggle, Glib::Variant<bool>::create(item.checked));
        entry.commands->set = item.set;
        entry.action->set_enabled(item.enabled);
        if (!item.accel.empty()) accels_.emplace_back(detailed, item.accel);
        break;
      }
      case MenuItem::Kind::Choice: {
        std::string current;
        for (const auto &option : item.children)
          if (option.kind != MenuItem::Kind::Divider && option.checked) current = option.id;
        auto &entry = entry_for(name, Shape::Choice, Glib::Variant<Glib::ustring>::create(current));
        entry.commands->options.clear();
        for (const auto &option : item.children)
          if (option.kind != MenuItem::Kind::Divider) entry.commands->options.emplace_back(option.id, option.activate);
        entry.action->set_enabled(item.enabled);
        break;
      }
    }
  }
}

namespace {

// A menu's items split at its dividers, empty runs left out (as a GMenu's
// sections show them).
std::vector<std::vector<const MenuItem *>> menu_sections(const std::vector<MenuItem> &items) {
  std::vector<std::vector<const MenuItem *>> out(1);
  for (const auto &item : items) {
    if (item.kind == MenuItem::Kind::Divider) {
      if (!out.back().empty()) out.emplace_back();
      continue;
    }
    out.back().push_back(&item);
  }
  if (out.back().empty()) out.pop_back();
  return out;
}

// A section's items as text: their kinds and ids, with `titles` their
// titles too.
std::string menu_section_text(const std::vector<const MenuItem *> &items, bool titles) {
  std::string out;
  for (const auto *item : items) {
    out += std::to_string(static_cast<int>(item->kind));
    out += '\x1f';
    out += item->id;
    if (titles) {
      out += '\x1f';
      out += item->title;
    }
    out += '\x1e';
  }
  return out;
}

std::string menu_section_skeleton(const std::vector<const MenuItem *> &items) { return menu_section_text(items, false); }
std::string menu_section_shape(const std::vector<const MenuItem *> &items) { return menu_section_text(items, true); }

}  // namespace

void MenuBarRenderer::update_node(Node &node, const std::vector<MenuItem> &items, const std::string &choice,
                                  const std::string &title, bool first) {
  const auto sections = menu_sections(items);
  if (!choice.empty() || sections.size() != node.sections.size()) {
    if (menu_items_shape(items) == node.shape) return;
    fill(node, items, choice, first);
    ZUL_LOG_INFO("ZUL:viewer", "Menu bar: the \"{}\" menu's items replaced", title);
    return;
  }
  node.shape = menu_items_shape(items);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    Section &section = node.sections[i];
    if (menu_section_shape(sections[i]) != section.shape && menu_section_skeleton(sections[i]) == section.skeleton) {
      // The same items, a title changed: the section's items again, the
      // menus of its submenus kept with the items they hold.
      retitle_section(section, sections[i]);
    } else if (menu_section_shape(sections[i]) != section.shape) {
      // Only this section's items: the menu, open, stays open and its other
      // items (the one under the pointer) stay what they are.
      fill_section(section, sections[i]);
      ZUL_LOG_INFO("ZUL:viewer", "Menu bar: the \"{}\" menu's items replaced in its section {}", title, i + 1);
      continue;
    }
    std::size_t k = 0;
    for (const auto *item : sections[i]) {
      if (item->kind != MenuItem::Kind::Submenu && item->kind != MenuItem::Kind::Choice) continue;
      if (k >= section.children.size()) break;
      const std::string options = item->kind == MenuItem::Kind::Choice ? prefix_ + "." + action_name(item->id) : "";
      update_node(section.children[k++], item->children, options, item->title, false);
    }
  }
}

Glib::RefPtr<Gio::MenuItem> MenuBarRenderer::menu_entry(const MenuItem &item, const Glib::RefPtr<Gio::Menu> &sub) const {
  const std::string detailed = prefix_ + "." + action_name(item.id);
  switch (item.kind) {
    case MenuItem::Kind::Submenu: {
      auto entry = Gio::MenuItem::create(menu_label_text(item.title), sub);
      entry->set_action(detailed);
      return entry;
    }
    case MenuItem::Kind::Choice: return Gio::MenuItem::create(menu_label_text(item.title), sub);
    case MenuItem::Kind::Action:
    case MenuItem::Kind::Toggle: {
      auto entry = Gio::MenuItem::create(menu_label_text(item.title), detailed);
      // GTK's menus show an item's "accel" attribute beside it and bind
      // nothing to it; a text GTK cannot read, or modifiers without a
      // key, would show as nothing or as a wrong key.
      guint key = 0;
      if (!item.shown_key.empty() && gtk_accelerator_parse(item.shown_key.c_str(), &key, nullptr) && key != 0)
        entry->set_attribute_value("accel", Glib::Variant<Glib::ustring>::create(item.shown_key));
      return entry;
    }
    case MenuItem::Kind::Label:
    case MenuItem::Kind::Divider: break;
  }
  return Gio::MenuItem::create(menu_label_text(item.title), detailed);
}

void MenuBarRenderer::fill_section(Section &section, const std::vector<const MenuItem *> &items) {
  section.menu->remove_all();
  section.children.clear();
  section.shape = menu_section_shape(items);
  section.skeleton = menu_section_skeleton(items);
  section.titles.clear();
  ++menus_built_;
  for (const auto *item : items) {
    section.titles.push_back(item->title);
    Glib::RefPtr<Gio::Menu> sub;
    if (item->kind == MenuItem::Kind::Submenu || item->kind == MenuItem::Kind::Choice) {
      Node node;
      fill(node, item->children,
           item->kind == MenuItem::Kind::Choice ? prefix_ + "." + action_name(item->id) : std::string(), false);
      sub = node.menu;
      section.children.push_back(std::move(node));
    }
    section.menu->append_item(menu_entry(*item, sub));
  }
}

void MenuBarRenderer::retitle_section(Section &section, const std::vector<const MenuItem *> &items) {
  // The section's items appended again, each submenu with the menu it had:
  // an item removed and inserted where it was came back elsewhere in GTK's
  // menu (F10 then Return opened Connection Settings, not About).
  std::vector<Glib::RefPtr<Gio::MenuItem>> entries;
  std::size_t child = 0;
  for (const auto *item : items) {
    const bool opens = item->kind == MenuItem::Kind::Submenu || item->kind == MenuItem::Kind::Choice;
    Glib::RefPtr<Gio::Menu> sub = opens && child < section.children.size() ? section.children[child].menu : nullptr;
    if (opens) ++child;
    entries.push_back(menu_entry(*item, sub));
  }
  section.menu->remove_all();
  for (const auto &entry : entries) section.menu->append_item(entry);
  section.titles.clear();
  for (const auto *item : items) section.titles.push_back(item->title);
  section.shape = menu_section_shape(items);
}

void MenuBarRenderer::fill(Node &node, const std::vector<MenuItem> &items, const std::string &choice, bool first) {
  node.menu->remove_all();
  node.sections.clear();
  node.shape = menu_items_shape(items);
  ++menus_built_;
  if (!choice.empty()) {
    // A picker's options, each naming the picker's action with its value;
    // a divider among them starts a section of the same choice.
    auto section = Gio::Menu::create();
    auto flush = [&] {
      if (section->get_n_items() > 0) node.menu->append_section(section);
      section = Gio::Menu::create();
    };
    for (const auto &option : items) {
      if (option.kind == MenuItem::Kind::Divider) {
        flush();
        continue;
      }
      auto entry = Gio::MenuItem::create(menu_label_text(option.title), "");
      entry->set_action_and_target(choice, Glib::Variant<Glib::ustring>::create(option.id));
      section->append_item(entry);
    }
    flush();
    return;
  }
  for (const auto &items_of_section : menu_sections(items)) {
    Section section;
    fill_section(section, items_of_section);
    node.menu->append_section(section.menu);
    node.sections.push_back(std::move(section));
  }
  if (first && first_tail_) node.menu->append_section(first_tail_);
}

}  // namespace zul::viewer
