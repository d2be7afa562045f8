// The toolbar widgets on a real display (DISPLAY, else a private Xvfb): the
// row per connection state, the popovers feeding the tracker, the session
// button's badges and its open popover following the server's commands,
// the multi-monitor rows closing before the request, the
// toolbar placed at the top centre and hidden by the pointer, the
// highlight's click-through windows, the picker sheet's keys and answer,
// the seamless toolbar's child panels.
#include <gtest/gtest.h>
#include <gdkmm/monitor.h>
#include <glibmm/refptr.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>
#include <gtkmm/init.h>
#include <gtkmm/icontheme.h>
#include <gtkmm/image.h>
#include <gdkmm/display.h>
#include <gdkmm/texture.h>
#include <giomm/file.h>
#include <gtkmm/iconpaintable.h>
#include <iostream>

#include <chrono>
#include <functional>

#include "platform/user_defaults.hpp"
#include "support/temp_dir.h"
#include "support/xvfb.hpp"
#include "toolbar/gtk/fullscreen_toolbar.hpp"
#include "toolbar/gtk/head_windows.hpp"
#include "toolbar/gtk/monitor_picker.hpp"
#include "toolbar/gtk/seamless_toolbar.hpp"
#include "toolbar/gtk/window_toolbar.hpp"
// Last: it brings in Xlib, whose macros (None, Always) clash with the
// viewer's names.
#include "support/gtk_pointer.hpp"
#include "support/peer_skip.hpp"

namespace zul::viewer::toolbar {
namespace {

struct ToolbarWidgetFixture : ::testing::Test {
  void SetUp() override {
    if (!display().ok()) ZUL_SKIP_WITHOUT_PEER(display().reason());
    static bool initialised = false;
    if (!initialised) {
      // The accessible names are read back in-process (GTK's test context):
      // the tests' usual "none" keeps no accessible properties at all.
      g_setenv("GTK_A11Y", "test", TRUE);
      gtk_init();
      Gtk::init_gtkmm_internals();
      initialised = true;
    }
    state->set_flow(flow::Connected{"h"});
    status->status.set(3);
    context.window_state = state;
    context.settings = &settings;
    context.status = status;
    context.notifications = notifications;
    context.enter_multi_monitor = [this](bool all) {
      requests.push_back(all);
      popover_open_at_request = multi && multi->presented();
    };
  }
  // Waits in the main loop (the shared helper's 20 ms tick looks at `done`
  // again) instead of spinning it, which took a core from the X server.
  static bool settle(const std::function<bool()> &done) {
    return zul::testing::pointer_settle(done, std::chrono::seconds(5));
  }
  // One display for the whole process: GTK stays connected to the first.
  static zul::testing::TestDisplay &display() {
    static zul::testing::TestDisplay shared;
    return shared;
  }
  zul::test::TempDir dir;
  GlibMainLoop loop{nullptr};
  std::shared_ptr<WindowState> state = WindowState::create(loop, nullptr);
  UserDefaults defaults{dir.path() + "/d.ini"};
  Settings settings{CommandLineOptions{}, defaults};
  std::shared_ptr<SessionStatus> status = std::make_shared<SessionStatus>();
  PostedNotificationCenter center;
  DockTile tile;
  NotificationBadge badge{loop, center, tile, [] { return std::vector<std::shared_ptr<Notifications>>{}; }};
  std::shared_ptr<Notifications> notifications = std::make_shared<Notifications>(badge);
  ToolbarContext context;
  std::vector<bool> requests;
  bool popover_open_at_request = true;
  MultiMonitorButton *multi = nullptr;
};

TEST_F(ToolbarWidgetFixture, RowFollowsTheConnectionFlow) {
  session::PopoverTracker tracker;
  ToolbarRow row(context, tracker);
  row.show_controls(fullscreen_toolbar_controls(true, false, false));
  EXPECT_NE(row.settings_button(), nullptr);
  EXPECT_EQ(row.display_button(), nullptr);
  row.show_controls(fullscreen_toolbar_controls(false, true, false));
  EXPECT_EQ(row.settings_button(), nullptr);
  ASSERT_NE(row.display_button(), nullptr);
  ASSERT_NE(row.session_button(), nullptr);
}

// The controls drawn from the window's own models come from the context's
// maker, in the row's order, with the row's tracker; a control the maker
// does not make is left out.
// The header bar of a connected session offers "Multi Monitor" first while
// two screens or more are attached, and drops it when one is left or the
// session ends.
TEST_F(ToolbarWidgetFixture, TheHeaderBarOffersMultiMonitorWithTwoScreens) {
  Observable<int> screens(2);
  context.monitor_count = &screens;
  WindowToolbar bar(context);
  auto *button = bar.row().multi_monitor_button();
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->get_tooltip_text(), "Multi Monitor");
  EXPECT_EQ(bar.row().get_first_child(), button) << "first in the bar";

  screens.set(1);
  ASSERT_TRUE(settle([&] { return bar.row().multi_monitor_button() == nullptr; }));
  screens.set(3);
  ASSERT_TRUE(settle([&] { return bar.row().multi_monitor_button() != nullptr; }));
  state->set_flow(flow::Start{});
  ASSERT_TRUE(settle([&] { return bar.row().multi_monitor_button() == nullptr; }));
}

TEST_F(ToolbarWidgetFixture, RowTakesTheWindowsOwnControlsFromItsMaker) {
  session::PopoverTracker tracker;
  std::vector<ToolbarControl> asked;
  context.make_control = [&](ToolbarControl control, session::PopoverTracker &t) -> std::unique_ptr<Gtk::Widget> {
    asked.push_back(control);
    EXPECT_EQ(&t, &tracker);
    if (control == ToolbarControl::Printer) return nullptr;
    auto label = std::make_unique<Gtk::Label>("made");
    label->set_name("made-" + std::to_string(static_cast<int>(control)));
    return label;
  };
  ToolbarRow row(context, tracker);
  row.show_controls(fullscreen_toolbar_controls(false, true, true));
  using C = ToolbarControl;
  EXPECT_EQ(asked, (std::vector<C>{C::Filestorage, C::Devices, C::Printer, C::Dashboard}));
  ASSERT_NE(row.made_control(C::Filestorage), nullptr);
  ASSERT_NE(row.made_control(C::Devices), nullptr);
  EXPECT_EQ(row.made_control(C::Printer), nullptr);
  // In the row, between the traffic lights and the display button.
  EXPECT_EQ(row.made_control(C::Filestorage)->get_parent(), &row);
  EXPECT_EQ(row.made_control(C::Filestorage)->get_next_sibling(), row.made_control(C::Devices));
  EXPECT_EQ(row.made_control(C::Devices)->get_next_sibling(), row.display_button());
  // The window buttons close the row, as the desktop's own do.
  EXPECT_EQ(row.get_last_child(), &row.lights());
  // Without the storage preference: not asked for.
  asked.clear();
  row.show_controls(fullscreen_toolbar_controls(false, true, false));
  EXPECT_EQ(row.made_control(C::Filestorage), nullptr);
  EXPECT_EQ(asked.front(), C::Devices);
}

TEST_F(ToolbarWidgetFixture, PopoversFeedTheTrackerAndBadgesFollowTheModels) {
  Gtk::Window window;
  session::PopoverTracker tracker;
  ToolbarRow row(context, tracker);
  row.show_controls(fullscreen_toolbar_controls(false, true, false));
  window.set_child(row);
  window.present();
  ASSERT_TRUE(settle([&] { return window.get_width() > 0; }));
  row.display_button()->open();
  EXPECT_TRUE(tracker.isActive());
  row.display_button()->close();
  ASSERT_TRUE(settle([&] { return !tracker.isActive(); }));

  status->username.set(std::string("me"));
  status->set_collaborators({{"me", 3}, {"bob", 1}});
  notifications->add(NotificationSeverity::error, "E", "m");
  row.session_button()->refresh();
  EXPECT_EQ(row.session_button()->badge_text(), "3");
  EXPECT_EQ(row.session_button()->dot(), DotColour::Red);
  window.close();
}

// The button of the popover's command row titled `title`, if shown.
Gtk::Button *toolbar_test_command(Gtk::Widget &root, const std::string &title) {
  if (auto *label = dynamic_cast<Gtk::Label *>(&root); label && label->get_text().raw() == title)
    for (Gtk::Widget *up = label->get_parent(); up; up = up->get_parent())
      if (auto *button = dynamic_cast<Gtk::Button *>(up)) return button;
  for (auto *child = root.get_first_child(); child; child = child->get_next_sibling())
    if (auto *found = toolbar_test_command(*child, title)) return found;
  return nullptr;
}

// The session's commands as the server reports them, while the Connection
// popover is open: a command the server does not offer has no row, one it
// offers but has not made active is greyed, an active one can be chosen;
// the open popover follows each report (it kept what it showed as it
// opened, until it was opened again).
TEST_F(ToolbarWidgetFixture, OpenConnectionPopoverFollowsTheSessionsCommands) {
  Gtk::Window window;
  session::PopoverTracker tracker;
  ToolbarRow row(context, tracker);
  row.show_controls(fullscreen_toolbar_controls(false, true, false));
  window.set_child(row);
  window.present();
  ASSERT_TRUE(settle([&] { return window.get_width() > 0; }));
  status->sas.set(0);
  status->lock_session.set(0);
  row.session_button()->open();
  ASSERT_TRUE(settle([&] { return row.session_button()->popover().get_mapped(); }));
  auto &popover = row.session_button()->popover();
  EXPECT_EQ(toolbar_test_command(popover, "Send Ctrl+Alt+Del"), nullptr);
  EXPECT_EQ(toolbar_test_command(popover, "Lock OS Session"), nullptr);
  struct Case {
    std::uint32_t sas, lock;
    bool sas_shown, sas_enabled, lock_shown, lock_enabled;
  } cases[] = {{2, 0, true, false, false, false}, {6, 2, true, true, true, false}, {6, 6, true, true, true, true},
               {0, 6, false, false, true, true}};
  for (const Case &c : cases) {
    status->sas.set(c.sas);
    status->lock_session.set(c.lock);
    const auto shown = [&](const char *title, bool want_shown, bool want_enabled) {
      auto *button = toolbar_test_command(popover, title);
      return (button != nullptr) == want_shown && (!button || button->get_sensitive() == want_enabled);
    };
    EXPECT_TRUE(settle([&] {
      return shown("Send Ctrl+Alt+Del", c.sas_shown, c.sas_enabled) &&
             shown("Lock OS Session", c.lock_shown, c.lock_enabled);
    })) << "Ctrl+Alt+Del status " << c.sas << ", lock status " << c.lock;
  }
  row.session_button()->close();
  window.close();
}

// Every icon a widget below `root` draws (images and icon buttons), with
// the widget's name for the message.
void toolbar_test_icons(Gtk::Widget &root, std::vector<std::pair<std::string, std::string>> &out) {
  if (auto *image = dynamic_cast<Gtk::Image *>(&root); image && !image->get_icon_name().empty())
    out.emplace_back(image->get_icon_name(), root.get_name());
  if (auto *button = dynamic_cast<Gtk::Button *>(&root); button && !button->get_icon_name().empty())
    out.emplace_back(button->get_icon_name(), root.get_name());
  for (auto *child = root.get_first_child(); child; child = child->get_next_sibling()) toolbar_test_icons(*child, out);
}

TEST_F(ToolbarWidgetFixture, EveryIconIsInTheInstalledThemeAndEveryButtonIsNamed) {
  auto theme = Gtk::IconTheme::get_for_display(Gdk::Display::get_default());
  // The symbols' table: each one's icon exists (none would draw as the
  // theme's missing-image icon). Printed: the list the task asks to see.
  std::vector<std::string> missing;
  for (const auto &[symbol, icon] : toolbar_icons()) {
    const bool found = icon != "image-missing" && theme->has_icon(icon);
    std::cout << (found ? "resolved " : "MISSING  ") << symbol << " -> " << icon << "\n";
    if (!found) missing.push_back(symbol + " -> " + icon);
  }
  EXPECT_EQ(missing, std::vector<std::string>{});
  // The rows as drawn, popovers open, in the full-screen toolbar and in the
  // header bar: each icon drawn resolves, each button has a tooltip and an
  // accessible name.
  Gtk::Window window;
  session::PopoverTracker tracker;
  ToolbarRow row(context, tracker);
  row.show_controls(fullscreen_toolbar_controls(false, true, false));
  ToolbarRow start(context, tracker, false);
  start.show_controls(window_toolbar_controls(true, false, false));
  Gtk::Box both(Gtk::Orientation::VERTICAL);
  both.append(row);
  both.append(start);
  window.set_child(both);
  window.present();
  ASSERT_TRUE(settle([&] { return window.get_width() > 0; }));
  std::vector<std::pair<std::string, std::string>> drawn;
  toolbar_test_icons(both, drawn);
  for (auto *button : std::initializer_list<PopoverButton *>{row.display_button(), row.input_button(), row.session_button()}) {
    button->open();
    if (auto *content = button->popover().get_child()) toolbar_test_icons(*content, drawn);
    button->close();
  }
  for (const auto &[icon, where] : drawn)
    EXPECT_TRUE(icon != "image-missing" && theme->has_icon(icon)) << icon << " in " << where;
  // The images at the size they are drawn at decode: a size between the
  // theme's pictures (the Connection popover's 36 px avatar) takes the
  // scalable SVG, which draws as the missing-image icon when it cannot be
  // read.
  std::vector<Gtk::Image *> images;
  const std::function<void(Gtk::Widget &)> collect = [&](Gtk::Widget &w) {
    if (auto *image = dynamic_cast<Gtk::Image *>(&w); image && !image->get_icon_name().empty() &&
                                                      image->get_pixel_size() > 0)
      images.push_back(image);
    for (auto *child = w.get_first_child(); child; child = child->get_next_sibling()) collect(*child);
  };
  if (auto *content = row.session_button()->popover().get_child()) collect(*content);
  ASSERT_FALSE(images.empty()) << "the Connection popover draws its avatar";
  for (auto *image : images) {
    const auto paintable = theme->lookup_icon(image->get_icon_name(), image->get_pixel_size());
    const auto file = paintable ? paintable->get_file() : Glib::RefPtr<Gio::File>();
    ASSERT_TRUE(file) << image->get_icon_name() << " at " << image->get_pixel_size();
    EXPECT_NO_THROW(Gdk::Texture::create_from_file(file)) << file->get_path();
  }
  std::vector<Gtk::Button *> buttons{&row.lights().close_button(), &row.lights().miniaturize_button(),
                                     &row.lights().zoom_button(), row.display_button(), row.input_button(),
                                     row.session_button(), start.settings_button()};
  for (auto *b : buttons) {
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(b->get_tooltip_text().empty()) << b->get_name();
    EXPECT_TRUE(gtk_test_accessible_has_property(GTK_ACCESSIBLE(b->gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL))
        << b->get_tooltip_text() << " has no accessible name";
  }
  // No round red, yellow and green lights: the desktop's own symbolic buttons.
  EXPECT_EQ(row.lights().close_button().get_icon_name(), "window-close-symbolic");
  EXPECT_EQ(row.lights().miniaturize_button().get_icon_name(), "window-minimize-symbolic");
  EXPECT_EQ(row.lights().zoom_button().get_icon_name(), "view-restore-symbolic");
  EXPECT_FALSE(start.lights().get_visible()) << "a header bar has its own window buttons";
  window.close();
}

TEST_F(ToolbarWidgetFixture, MultiMonitorRowClosesThePopoverFirst) {
  Gtk::Window window;
  session::PopoverTracker tracker;
  MultiMonitorButton button(context, &tracker);
  multi = &button;
  window.set_child(button);
  window.present();
  ASSERT_TRUE(settle([&] { return window.get_width() > 0; }));
  button.open();
  auto *content = button.popover().get_child();
  ASSERT_NE(content, nullptr);
  // Find the "All Monitors" row and press it.
  std::function<Gtk::Button *(Gtk::Widget *)> find = [&](Gtk::Widget *w) -> Gtk::Button * {
    if (w->get_name() == "all-monitors") return dynamic_cast<Gtk::Button *>(w);
    for (auto *c = w->get_first_child(); c; c = c->get_next_sibling())
      if (auto *b = find(c)) return b;
    return nullptr;
  };
  auto *all = find(content);
  ASSERT_NE(all, nullptr);
  g_signal_emit_by_name(all->gobj(), "clicked");
  ASSERT_EQ(requests, std::vector<bool>{true});
  EXPECT_FALSE(popover_open_at_request);
  window.close();
}

TEST_F(ToolbarWidgetFixture, FullScreenToolbarSitsTopCentreAndHides) {
  Gtk::Window window;
  Gtk::Overlay overlay;
  Gtk::Box content;
  content.set_size_request(800, 600);
  overlay.set_child(content);
  window.set_child(overlay);
  FullScreenToolbar toolbar(window, overlay, context);
  window.present();
  ASSERT_TRUE(settle([&] { return toolbar.placed().get_width() > 0 && window.get_width() >= 800; }));
  const auto r = toolbar.placed();
  EXPECT_EQ(r.get_y(), 0);
  EXPECT_NEAR(r.get_x() + r.get_width() / 2.0, window.get_width() / 2.0, 1.0);
  EXPECT_EQ(toolbar.model().revealState(), RevealState::Revealed);
  toolbar.model().pointer({400, 500}, {800, 600}, false);
  EXPECT_EQ(toolbar.model().revealState(), RevealState::Hidden);
  // Dragged aside, then "Center" from the capsule's own menu: back on the
  // top edge's centre.
  toolbar.model().set_position(Point{100, r.get_height() / 2.0});
  overlay.queue_allocate();
  ASSERT_TRUE(settle([&] { return toolbar.placed().get_x() <= 1; }));
  EXPECT_TRUE(gtk_widget_activate_action(toolbar.capsule().gobj(), "fullscreen-toolbar.center", nullptr));
  ASSERT_TRUE(settle([&] { return std::abs(toolbar.placed().get_x() + r.get_width() / 2.0 - window.get_width() / 2.0) <= 1; }));
  window.close();
}

TEST_F(ToolbarWidgetFixture, HighlightWindowsPassClicksThrough) {
  auto screens = gdk_screens(gdk_display_get_default());
  ASSERT_FALSE(screens.empty());
  ScreenHighlight::show({screens.front()}, gdk_monitor_of);
  ASSERT_EQ(ScreenHighlight::count(), 1u);
  auto &w = *ScreenHighlight::windows().front();
  ASSERT_TRUE(settle([&] { return w.get_mapped(); }));
  EXPECT_FALSE(w.get_focusable());
  ScreenHighlight::dismiss();
  EXPECT_EQ(ScreenHighlight::count(), 0u);
}

// A key pressed on the sheet, through its key controllers (the sheet's own
// handler runs in the capture phase).
bool widgets_press_key(Gtk::Widget &widget, guint keyval) {
  bool handled = false;
  auto controllers = widget.observe_controllers();
  for (guint i = 0; i < g_list_model_get_n_items(controllers->gobj()); ++i) {
    auto *c = static_cast<GObject *>(g_list_model_get_item(controllers->gobj(), i));
    if (GTK_IS_EVENT_CONTROLLER_KEY(c)) {
      gboolean result = FALSE;
      g_signal_emit_by_name(c, "key-pressed", keyval, 0u, GdkModifierType(0), &result);
      handled = handled || result;
    }
    g_object_unref(c);
  }
  return handled;
}

session::Screen widgets_picker_screen(const std::string &connector, double x) {
  return std::make_shared<session::ScreenDescription>(session::ScreenDescription{connector, connector, x, 0, 1920, 1080});
}

TEST_F(ToolbarWidgetFixture, PickerSheetAnswersOnceAndReturnNeedsAMonitor) {
  const std::vector<session::Screen> screens{
      widgets_picker_screen("LEFT", 0), widgets_picker_screen("RIGHT", 1920)};
  std::vector<std::optional<std::vector<session::Monitor>>> answers;
  Gtk::Window window;
  Gtk::Box content;
  ui::SheetHost host(content);
  window.set_child(host);
  MonitorPickerSheet sheet([&] { return screens; }, [](const session::Screen &) { return Glib::RefPtr<Gdk::Monitor>(); },
                           [&](std::optional<std::vector<session::Monitor>> a) { answers.push_back(std::move(a)); });
  host.present(sheet);
  window.present();
  ASSERT_EQ(sheet.tiles().size(), 2u);
  EXPECT_FALSE(sheet.apply_button().get_sensitive());
  EXPECT_FALSE(content.get_can_target());  // the content takes no input under the sheet
  // Return with nothing chosen does nothing.
  widgets_press_key(sheet, GDK_KEY_Return);
  EXPECT_TRUE(answers.empty());
  sheet.tiles()[1]->set_active(true);
  ASSERT_TRUE(settle([&] { return sheet.apply_button().get_sensitive(); }));
  EXPECT_EQ(ScreenHighlight::count(), 1u);
  EXPECT_TRUE(widgets_press_key(sheet, GDK_KEY_Return));
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0].has_value());
  ASSERT_EQ(answers[0]->size(), 1u);
  EXPECT_EQ(answers[0]->front().x, 1920);
  // Answered: Escape, Cancel and a screen change say nothing more.
  widgets_press_key(sheet, GDK_KEY_Escape);
  sheet.cancel_button().activate();
  sheet.screens_changed();
  EXPECT_EQ(answers.size(), 1u);
  host.dismiss();
  EXPECT_TRUE(content.get_can_target());
  window.close();
}

TEST_F(ToolbarWidgetFixture, PickerSheetEscapeCancelsAndTheHighlightGoesWithIt) {
  const std::vector<session::Screen> screens{
      widgets_picker_screen("LEFT", 0)};
  std::vector<std::optional<std::vector<session::Monitor>>> answers;
  {
    MonitorPickerSheet sheet([&] { return screens; }, [](const session::Screen &) { return Glib::RefPtr<Gdk::Monitor>(); },
                             [&](std::optional<std::vector<session::Monitor>> a) { answers.push_back(std::move(a)); });
    sheet.tiles()[0]->set_active(true);
    ASSERT_TRUE(settle([&] { return ScreenHighlight::count() == 1u; }));
    EXPECT_TRUE(widgets_press_key(sheet, GDK_KEY_Escape));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].has_value());
  }
  EXPECT_EQ(ScreenHighlight::count(), 0u);  // gone with the sheet
}

TEST_F(ToolbarWidgetFixture, SeamlessToolbarKeepsItsLiveChildPanels) {
  SeamlessToolbar toolbar(context);
  auto kept = std::make_unique<Gtk::Window>();
  auto gone = std::make_unique<Gtk::Window>();
  toolbar.adopt_child_panel(*kept);
  toolbar.adopt_child_panel(*kept);  // once only
  toolbar.adopt_child_panel(*gone);
  EXPECT_EQ(kept->get_transient_for(), &toolbar);
  EXPECT_EQ(toolbar.child_panels().size(), 2u);
  gone.reset();  // its owner destroyed it while adopted
  ASSERT_EQ(toolbar.child_panels().size(), 1u);
  EXPECT_EQ(toolbar.child_panels().front(), kept.get());
  const auto back = toolbar.take_child_panels();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back.front(), kept.get());
  EXPECT_EQ(kept->get_transient_for(), nullptr);
  EXPECT_TRUE(toolbar.child_panels().empty());
}

}  // namespace
}  // namespace zul::viewer::toolbar
