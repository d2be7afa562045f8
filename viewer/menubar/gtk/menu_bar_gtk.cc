#include "menubar/gtk/menu_bar_gtk.hpp"

#include <algorithm>

namespace zul::viewer {

MenuBarRenderer::MenuBarRenderer(Glib::RefPtr<Gio::ActionMap> actions, std::string prefix)
    : actions_(std::move(actions)), prefix_(std::move(prefix)) {}

MenuBarRenderer::~MenuBarRenderer() {
  for (const auto &name : names_) actions_->remove_action(name);
}

std::string MenuBarRenderer::action_name(const std::string &id) {
  std::string out = "menu-" + id;
  std::replace(out.begin(), out.end(), '.', '-');
  return out;
}

Glib::RefPtr<Gio::Menu> MenuBarRenderer::render(const std::vector<Menu> &bar) {
  for (const auto &name : names_) actions_->remove_action(name);
  names_.clear();
  accels_.clear();
  auto root = Gio::Menu::create();
  for (const auto &menu : bar) {
    auto submenu = Gio::Menu::create();
    add_items(submenu, menu.items);
    root->append_submenu(menu.title.empty() ? Glib::ustring("ZUL") : Glib::ustring(menu.title), submenu);
  }
  return root;
}

void MenuBarRenderer::add_items(const Glib::RefPtr<Gio::Menu> &menu, const std::vector<MenuItem> &items) {
  auto section = Gio::Menu::create();
  auto flush = [&] {
    if (section->get_n_items() > 0) menu->append_section(section);
    section = Gio::Menu::create();
  };
  for (const auto &item : items) {
    const std::string name = action_name(item.id);
    const std::string detailed = prefix_ + "." + name;
    switch (item.kind) {
      case MenuItem::Kind::Divider: flush(); break;
      case MenuItem::Kind::Label: {
        section->append_item(Gio::MenuItem::create(item.title, ""));
        break;
      }
      case MenuItem::Kind::Submenu: {
        auto sub = Gio::Menu::create();
        if (item.enabled) add_items(sub, item.children);
        auto entry = Gio::MenuItem::create(item.title, sub);
        if (!item.enabled) {
          // A submenu cannot be disabled in a GMenu: a disabled one opens
          // nothing, its entry stays as an insensitive item.
          entry = Gio::MenuItem::create(item.title, detailed);
          auto action = Gio::SimpleAction::create(name);
          action->set_enabled(false);
          actions_->add_action(action);
          names_.push_back(name);
        }
        section->append_item(entry);
        break;
      }
      case MenuItem::Kind::Action: {
        auto action = Gio::SimpleAction::create(name);
        action->set_enabled(item.enabled);
        if (item.activate) action->signal_activate().connect([run = item.activate](const Glib::VariantBase &) { run(); });
        actions_->add_action(action);
        names_.push_back(name);
        section->append_item(Gio::MenuItem::create(item.title, detailed));
        if (!item.accel.empty()) accels_.emplace_back(detailed, item.accel);
        break;
      }
      case MenuItem::Kind::Toggle: {
        auto action = Gio::SimpleAction::create_bool(name, item.checked);
        action->set_enabled(item.enabled);
        // The handler lives in the action's own signal: the action outlives it.
        Gio::SimpleAction *a = action.get();
        action->signal_activate().connect([set = item.set, a](const Glib::VariantBase &) {
          bool on = false;
          a->get_state(on);
          a->change_state(!on);
          if (set) set(!on);
        });
        actions_->add_action(action);
        names_.push_back(name);
        section->append_item(Gio::MenuItem::create(item.title, detailed));
        if (!item.accel.empty()) accels_.emplace_back(detailed, item.accel);
        break;
      }
      case MenuItem::Kind::Choice: {
        std::string current;
        for (const auto &option : item.children)
          if (option.checked) current = option.id;
        auto action = Gio::SimpleAction::create_radio_string(name, current);
        action->set_enabled(item.enabled);
        std::vector<std::pair<std::string, std::function<void()>>> runs;
        for (const auto &option : item.children) runs.emplace_back(option.id, option.activate);
        Gio::SimpleAction *a = action.get();
        action->signal_activate().connect([runs, a](const Glib::VariantBase &value) {
          const auto chosen = Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(value).get();
          a->change_state(Glib::Variant<Glib::ustring>::create(chosen));
          for (const auto &[id, run] : runs)
            if (chosen == Glib::ustring(id) && run) run();
        });
        actions_->add_action(action);
        names_.push_back(name);
        auto sub = Gio::Menu::create();
        for (const auto &option : item.children) {
          auto entry = Gio::MenuItem::create(option.title, "");
          entry->set_action_and_target(detailed, Glib::Variant<Glib::ustring>::create(option.id));
          sub->append_item(entry);
        }
        section->append_submenu(item.title, sub);
        break;
      }
    }
  }
  flush();
}

}  // namespace zul::viewer
