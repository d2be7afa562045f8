// The menu bar rendered as GMenu and GActions on a real display (a private
// Xvfb): actions run their commands, disabled items are disabled actions,
// toggles and pickers keep their state, a re-render replaces the actions;
// and a screenshot of the open "Connection" menu in the build folder.
#include <gtest/gtest.h>
#include <giomm/menumodel.h>
#include <giomm/simpleactiongroup.h>
#include <glibmm/ustring.h>
#include <glibmm/variant.h>
#include <gtkmm/box.h>
#include <gtkmm/enums.h>
#include <gtkmm/object.h>
#include <gtkmm/popovermenu.h>
#include <gtkmm/window.h>
#include <gtkmm/init.h>

#include "menubar/gtk/menu_bar_gtk.hpp"
#include "support/gtk_snapshot.hpp"
#include "support/xvfb.hpp"
#include "support/peer_skip.hpp"

namespace zul::viewer {
namespace {

zul::testing::TestDisplay &MenuDisplay() {
  static zul::testing::TestDisplay display;
  return display;
}

TEST(MenuBarGtk, ActionsStatesAndAnOpenMenu) {
  if (!MenuDisplay().ok()) ZUL_SKIP_WITHOUT_PEER(MenuDisplay().reason());
  gtk_init();
  Gtk::init_gtkmm_internals();
  std::vector<std::string> calls;
  MenuInputs in;
  in.has_window = true;
  in.flow = MenuInputs::Flow::Connected;
  in.client_status = 3;
  in.sas = 6;
  in.audio = 2;
  in.playback = true;
  in.streaming_mode = "smooth";
  in.shortcut = [](const std::string &a) -> std::optional<std::string> {
    if (a == "sendSAS") return std::string("<Control><Alt>Delete");
    if (a == "lockSession") return std::string("<Control><Alt>");  // no key: GTK shows nothing
    return std::nullopt;
  };
  MenuCommands c;
  c.bring_to_front = [&] { calls.push_back("front"); };
  c.send_sas = [&] { calls.push_back("sas"); };
  c.set_flag = [&](const std::string &k, bool v) { calls.push_back(k + "=" + (v ? "1" : "0")); };
  c.set_choice = [&](const std::string &k, const std::string &v) { calls.push_back(k + "=" + v); };
  auto group = Gio::SimpleActionGroup::create();
  auto renderer = std::make_unique<MenuBarRenderer>(group, "win");
  auto bar = renderer->render(build_menu_bar(in, c));
  ASSERT_EQ(bar->get_n_items(), 5);

  group->activate_action(MenuBarRenderer::action_name("connection.send-sas"));
  EXPECT_EQ(calls, (std::vector<std::string>{"front", "sas"}));
  EXPECT_FALSE(group->get_action_enabled(MenuBarRenderer::action_name("connection.lock-session")));
  // The program's own keys are bound; the session's are only shown beside
  // their items (the session's keyboard acts on them, once).
  EXPECT_EQ(renderer->accels(),
            (std::vector<std::pair<std::string, std::string>>{{"win.menu-app-settings", "<Control>comma"},
                                                              {"win.menu-file-open", "<Control>o"}}));
  {
    auto first = bar->get_item_link(3, Gio::MenuModel::Link::SUBMENU)->get_item_link(0, Gio::MenuModel::Link::SECTION);
    ASSERT_TRUE(first);
    auto shown = [&](int item) {
      GVariant *v = g_menu_model_get_item_attribute_value(first->gobj(), item, "accel", G_VARIANT_TYPE_STRING);
      const std::string text = v ? g_variant_get_string(v, nullptr) : "";
      if (v) g_variant_unref(v);
      return text;
    };
    EXPECT_EQ(shown(1), "<Control><Alt>Delete");  // Send Ctrl+Alt+Del
    EXPECT_EQ(shown(2), "");                       // Lock OS Session
  }
  calls.clear();
  group->activate_action(MenuBarRenderer::action_name("devices.speakers"));
  bool on = true;
  group->get_action_state(MenuBarRenderer::action_name("devices.speakers"), on);
  EXPECT_FALSE(on);
  group->activate_action(MenuBarRenderer::action_name("display.streaming-mode"),
                         Glib::Variant<Glib::ustring>::create("display.streaming-mode.sharp"));
  EXPECT_EQ(calls, (std::vector<std::string>{"playback=0", "streamingMode=sharp"}));

  // A re-render without a session: the connect item replaces disconnect.
  in.flow = MenuInputs::Flow::Start;
  bar = renderer->render(build_menu_bar(in, c));
  EXPECT_TRUE(group->has_action(MenuBarRenderer::action_name("connection.connect")));
  EXPECT_FALSE(group->has_action(MenuBarRenderer::action_name("connection.disconnect")));
  in.flow = MenuInputs::Flow::Connected;
  auto again = renderer->render(build_menu_bar(in, c));
  // One bar, updated in place (a window reads its bar once): a change of
  // enablement or state keeps the items and the very actions, so a menu
  // open at the time stays open.
  EXPECT_EQ(again, bar);
  const int built = renderer->menus_built();
  auto sas = group->lookup_action(MenuBarRenderer::action_name("connection.send-sas"));
  in.sas = 0;
  in.playback = true;
  bar = renderer->render(build_menu_bar(in, c));
  EXPECT_EQ(renderer->menus_built(), built);
  EXPECT_EQ(group->lookup_action(MenuBarRenderer::action_name("connection.send-sas")), sas);
  EXPECT_FALSE(group->get_action_enabled(MenuBarRenderer::action_name("connection.send-sas")));
  group->get_action_state(MenuBarRenderer::action_name("devices.speakers"), on);
  EXPECT_TRUE(on);
  // A submenu that closes keeps its items: its entry's action is disabled.
  in.client_status = 2;
  bar = renderer->render(build_menu_bar(in, c));
  EXPECT_EQ(renderer->menus_built(), built);
  EXPECT_FALSE(group->get_action_enabled(MenuBarRenderer::action_name("connection.display")));
  in.client_status = 3;
  in.sas = 6;
  bar = renderer->render(build_menu_bar(in, c));
  EXPECT_EQ(renderer->menus_built(), built);
  EXPECT_TRUE(group->get_action_enabled(MenuBarRenderer::action_name("connection.display")));
  calls.clear();
  group->activate_action(MenuBarRenderer::action_name("connection.send-sas"));
  EXPECT_EQ(calls, (std::vector<std::string>{"front", "sas"}));

  // The session's size coming in (a new option of Connection > Display >
  // Resolution) replaces that picker's options alone: the "Connection"
  // menu and its "Display" submenu keep their GMenus and items, so that
  // either, open at the time, stays open under the pointer.
  auto link = [](const Glib::RefPtr<Gio::MenuModel> &menu, int section, int item) {
    auto part = menu->get_item_link(section, Gio::MenuModel::Link::SECTION);
    return part ? part->get_item_link(item, Gio::MenuModel::Link::SUBMENU) : Glib::RefPtr<Gio::MenuModel>();
  };
  auto connection_before = bar->get_item_link(3, Gio::MenuModel::Link::SUBMENU);
  ASSERT_TRUE(connection_before);
  const int connection_sections = connection_before->get_n_items();
  // Devices, then Display, are the first items of their sections.
  Glib::RefPtr<Gio::MenuModel> display_before, resolution_before;
  int display_section = -1;
  for (int i = 0; i < connection_sections && display_section < 0; ++i) {
    auto part = connection_before->get_item_link(i, Gio::MenuModel::Link::SECTION);
    Glib::VariantBase label;
    if (part && part->get_n_items() > 0 &&
        (label = part->get_item_attribute(0, Gio::MenuModel::Attribute::LABEL, Glib::VariantType("s"))).gobj() &&
        Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(label).get() == "Display")
      display_section = i;
  }
  ASSERT_GE(display_section, 0);
  display_before = link(connection_before, display_section, 0);
  ASSERT_TRUE(display_before);
  resolution_before = link(display_before, 0, 0);
  ASSERT_TRUE(resolution_before);
  const int display_items = display_before->get_item_link(0, Gio::MenuModel::Link::SECTION)->get_n_items();
  int connection_changes = 0, display_changes = 0, resolution_changes = 0;
  connection_before->signal_items_changed().connect([&](int, int, int) { ++connection_changes; });
  for (int i = 0; i < connection_sections; ++i)
    connection_before->get_item_link(i, Gio::MenuModel::Link::SECTION)->signal_items_changed().connect(
        [&](int, int, int) { ++connection_changes; });
  display_before->signal_items_changed().connect([&](int, int, int) { ++display_changes; });
  resolution_before->signal_items_changed().connect([&](int, int, int) { ++resolution_changes; });
  in.supports_resize = true;
  in.current_resolution = "1280x720";
  bar = renderer->render(build_menu_bar(in, c));
  EXPECT_EQ(bar->get_item_link(3, Gio::MenuModel::Link::SUBMENU), connection_before);
  EXPECT_EQ(link(connection_before, display_section, 0), display_before);
  EXPECT_EQ(link(display_before, 0, 0), resolution_before);
  EXPECT_EQ(connection_changes, 0);
  EXPECT_EQ(display_changes, 0);
  EXPECT_EQ(display_before->get_item_link(0, Gio::MenuModel::Link::SECTION)->get_n_items(), display_items);
  EXPECT_GT(resolution_changes, 0);
  auto options = resolution_before->get_item_link(0, Gio::MenuModel::Link::SECTION);
  ASSERT_TRUE(options);
  EXPECT_EQ(options->get_n_items(), 2);  // Auto and the session's size
  // The session coming up (its first item "Cancel" becomes "Disconnect")
  // replaces that item's section alone: the Display entry stays.
  in.flow = MenuInputs::Flow::Other;
  bar = renderer->render(build_menu_bar(in, c));
  EXPECT_TRUE(group->has_action(MenuBarRenderer::action_name("connection.cancel")));
  display_changes = 0;
  auto display_part = connection_before->get_item_link(display_section, Gio::MenuModel::Link::SECTION);
  in.flow = MenuInputs::Flow::Connected;
  bar = renderer->render(build_menu_bar(in, c));
  EXPECT_EQ(bar->get_item_link(3, Gio::MenuModel::Link::SUBMENU), connection_before);
  EXPECT_EQ(connection_before->get_item_link(display_section, Gio::MenuModel::Link::SECTION), display_part);
  EXPECT_EQ(link(connection_before, display_section, 0), display_before);
  EXPECT_EQ(display_changes, 0);
  EXPECT_TRUE(group->has_action(MenuBarRenderer::action_name("connection.disconnect")));

  // The "Connection" menu, open over a window.
  auto window = std::make_unique<Gtk::Window>();
  window->insert_action_group("win", group);
  window->set_default_size(480, 520);
  auto *anchor = Gtk::make_managed<Gtk::Box>();
  anchor->set_valign(Gtk::Align::START);
  anchor->set_halign(Gtk::Align::START);
  window->set_child(*anchor);
  auto connection = bar->get_item_link(3, Gio::MenuModel::Link::SUBMENU);
  ASSERT_TRUE(connection);
  auto *popover = Gtk::make_managed<Gtk::PopoverMenu>(connection);
  popover->set_parent(*anchor);
  popover->set_has_arrow(false);
  window->present();
  for (int i = 0; i < 100 && anchor->get_width() == 0; ++i) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  popover->popup();
  bool saved = false;
  g_mkdir_with_parents(ZULVIEWER_SCREENSHOTS, 0755);
  const std::string path = std::string(ZULVIEWER_SCREENSHOTS) + "/menu-connection.png";
  for (int i = 0; i < 200 && !saved; ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (popover->get_mapped() && popover->get_width() > 0) saved = zul::testing::save_widget_png(GTK_WIDGET(popover->gobj()), path);
    if (!saved) g_usleep(5000);
  }
  EXPECT_TRUE(saved) << path;
  popover->popdown();
  popover->unparent();
  window->destroy();
  renderer.reset();
  EXPECT_FALSE(group->has_action(MenuBarRenderer::action_name("connection.send-sas")));
}

}  // namespace
}  // namespace zul::viewer
