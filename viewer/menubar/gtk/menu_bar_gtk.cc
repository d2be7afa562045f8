#include "menubar/gtk/menu_bar_gtk.hpp"

#include <algorithm>

namespace zul::viewer {

namespace {

// What a menu shows as items (kinds, ids, titles, submenus and whether they
// open, a picker's options): enablement, states and shortcuts live in the
// actions and the application's accelerators, not in the items.
void menu_items_shape(const std::vector<MenuItem> &items, std::string &out) {
  for (const auto &item : items) {
    out += std::to_string(static_cast<int>(item.kind));
    out += '\x1f';
    out += item.id;
    out += '\x1f';
    out += item.title;
    if (item.kind == MenuItem::Kind::Submenu || item.kind == MenuItem::Kind::Choice) {
      out += '[';
      menu_items_shape(item.children, out);
      out += ']';
    }
    out += '\x1e';
  }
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

  std::vector<std::string> titles, shapes;
  for (const auto &menu : bar) {
    titles.push_back(menu.title.empty() ? std::string("ZUL") : menu.title);
    std::string shape;
    menu_items_shape(menu.items, shape);
    shapes.push_back(std::move(shape));
  }
  auto fill = [&](std::size_t i, const Glib::RefPtr<Gio::Menu> &submenu) {
    add_items(submenu, bar[i].items);
    if (i == 0 && first_tail_) submenu->append_section(first_tail_);
    ++menus_built_;
  };
  if (titles != titles_) {
    root_->remove_all();
    submenus_.clear();
    for (std::size_t i = 0; i < bar.size(); ++i) {
      submenus_.push_back(Gio::Menu::create());
      fill(i, submenus_.back());
      root_->append_submenu(titles[i], submenus_.back());
    }
  } else {
    // Only the menus whose items changed, each refilled in place: another
    // one open stays open, and the bar keeps its items. A bar item taken
    // away and put back left GTK's menu bar pointing at the item it had
    // last opened, freed with it (GTK 4.8 does not forget its active item
    // when the item goes): the next pointer or focus move over the bar
    // used the freed widget.
    for (std::size_t i = 0; i < bar.size(); ++i) {
      if (shapes[i] == shapes_[i]) continue;
      submenus_[i]->remove_all();
      fill(i, submenus_[i]);
    }
  }
  titles_ = std::move(titles);
  shapes_ = std::move(shapes);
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
      case MenuItem::Kind::Divider:
      case MenuItem::Kind::Label: break;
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

void MenuBarRenderer::add_items(const Glib::RefPtr<Gio::Menu> &menu, const std::vector<MenuItem> &items) {
  auto section = Gio::Menu::create();
  auto flush = [&] {
    if (section->get_n_items() > 0) menu->append_section(section);
    section = Gio::Menu::create();
  };
  for (const auto &item : items) {
    const std::string detailed = prefix_ + "." + action_name(item.id);
    switch (item.kind) {
      case MenuItem::Kind::Divider: flush(); break;
      case MenuItem::Kind::Label: section->append_item(Gio::MenuItem::create(item.title, "")); break;
      case MenuItem::Kind::Submenu: {
        auto sub = Gio::Menu::create();
        add_items(sub, item.children);
        auto entry = Gio::MenuItem::create(item.title, sub);
        entry->set_action(detailed);
        section->append_item(entry);
        break;
      }
      case MenuItem::Kind::Action:
      case MenuItem::Kind::Toggle: section->append_item(Gio::MenuItem::create(item.title, detailed)); break;
      case MenuItem::Kind::Choice: {
        // A divider among the options starts a section of the same choice.
        auto sub = Gio::Menu::create();
        auto options = Gio::Menu::create();
        for (const auto &option : item.children) {
          if (option.kind == MenuItem::Kind::Divider) {
            if (options->get_n_items() > 0) sub->append_section(options);
            options = Gio::Menu::create();
            continue;
          }
          auto entry = Gio::MenuItem::create(option.title, "");
          entry->set_action_and_target(detailed, Glib::Variant<Glib::ustring>::create(option.id));
          options->append_item(entry);
        }
        if (options->get_n_items() > 0) sub->append_section(options);
        section->append_submenu(item.title, sub);
        break;
      }
    }
  }
  flush();
}

}  // namespace zul::viewer
