// The widgets on a real display (DISPLAY, else a private Xvfb): what the
// connection view shows for each flow state, the sheet's modality, and the
// controls' links between widget and model.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/entry.h>
#include <gtkmm/enums.h>
#include <gtkmm/label.h>
#include <gtkmm/object.h>
#include <gtkmm/singleselection.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>
#include <gtkmm/init.h>

#include "support/xvfb.hpp"
#include "ui/gtk/connection_screens.hpp"
#include "ui/gtk/window_helpers.hpp"
#include "support/peer_skip.hpp"

namespace zul::viewer::ui {
namespace {

struct WidgetFixture : ::testing::Test {
  void SetUp() override {
    if (!display().ok()) ZUL_SKIP_WITHOUT_PEER(display().reason());
    static bool initialised = false;
    if (!initialised) {
      gtk_init();
      Gtk::init_gtkmm_internals();
      initialised = true;
    }
  }
  // One display for the whole process: GTK stays connected to the first.
  static zul::testing::TestDisplay &display() {
    static zul::testing::TestDisplay shared;
    return shared;
  }
  RecordingClipboard clipboard;
  RecordingUrlOpener opener;
  SwitchableTrust trust{false};
  ManualMainLoop loop;
  RecordingCoordinator coordinator;
  WindowState window;
  Services services{&clipboard, &opener, &trust};
};

TEST_F(WidgetFixture, OneLoadingScreenLivesAcrossTheThreeLoadingStates) {
  ConnectionScreens view(window, [](std::string_view) { return std::vector<ConnectionConfig>{}; }, coordinator,
                         services, loop);
  EXPECT_NE(dynamic_cast<StartViewWidget *>(view.screen()), nullptr);
  view.show_flow(AuthenticatingState{"h"});
  auto *loading = dynamic_cast<LoadingViewWidget *>(view.screen());
  ASSERT_NE(loading, nullptr);
  EXPECT_EQ(loading->model().status(), "Authenticating user\u2026");
  view.show_flow(ConnectingState{"h"});
  view.show_flow(ConfiguringState{"h"});
  EXPECT_EQ(view.screen(), loading);
  EXPECT_EQ(loading->model().status(), "Configuring desktop\u2026");
  loading->model().cancel();
  loading->model().cancel();
  EXPECT_EQ(coordinator.disconnected, 1);

  Credentials credentials("u", "p");
  view.show_flow(AuthenticationPromptState{"h", &credentials, false, [](bool) {}});
  EXPECT_NE(dynamic_cast<AuthenticationPromptWidget *>(view.screen()), nullptr);
  view.show_flow(ConnectingState{"h"});
  EXPECT_NE(dynamic_cast<LoadingViewWidget *>(view.screen()), nullptr);
  view.show_flow(ConnectedState{"h"});
  EXPECT_EQ(view.screen(), nullptr);
  view.show_flow(StartState{});
  auto *start = dynamic_cast<StartViewWidget *>(view.screen());
  ASSERT_NE(start, nullptr);
  start->model().edit(" host:1 ");
  start->model().submit_search_bar();
  EXPECT_EQ(coordinator.connected, std::vector<std::string>{"host:1"});
}

// The credentials screen takes keys from the moment it is shown: its field
// has the focus before the main loop runs again, so a key already waiting
// (typed as the screen appeared) lands there; the user name while none is
// known, else (and after a rejection) the password.
TEST_F(WidgetFixture, TheCredentialsScreenHasItsFieldFocusedAsItIsShown) {
  for (const auto &[user, failed] : {std::pair<const char *, bool>{"", false}, {"ann", false}, {"", true}}) {
    Gtk::Window shown;
    ConnectionScreens view(window, [](std::string_view) { return std::vector<ConnectionConfig>{}; },
                           coordinator, services, loop);
    shown.set_child(view);
    shown.present();
    view.show_flow(AuthenticatingState{"h"});
    Credentials credentials(user, "");
    view.show_flow(AuthenticationPromptState{"h", &credentials, failed, [](bool) {}});
    auto *prompt = dynamic_cast<AuthenticationPromptWidget *>(view.screen());
    ASSERT_NE(prompt, nullptr);
    auto *password = find_descendant<PasswordField>(prompt);
    ASSERT_NE(password, nullptr);
    const bool to_password = failed || *user;
    Gtk::Widget *field =
        to_password ? static_cast<Gtk::Widget *>(&password->entry()) : find_descendant<Gtk::Entry>(prompt);
    ASSERT_NE(field, nullptr);
    Gtk::Widget *focus = shown.get_focus();
    EXPECT_TRUE(focus && (focus == field || focus->is_ancestor(*field)))
        << (to_password ? "password" : "user name") << " (user \"" << user << "\", failed " << failed << ")";
    shown.unset_child();
    shown.hide();
  }
}

TEST_F(WidgetFixture, ASheetKeepsTheContentOutOfReachUntilDismissed) {
  ConnectionScreens view(window, [](std::string_view) { return std::vector<ConnectionConfig>{}; }, coordinator,
                         services, loop);
  // A pointer reaches the screen when it and every widget above it up to
  // the view take it (GTK skips a widget's children with it).
  auto targetable = [&view](Gtk::Widget *widget) {
    for (; widget && widget != &view; widget = widget->get_parent())
      if (!widget->get_can_target()) return false;
    return true;
  };
  std::vector<bool> answers;
  EXPECT_TRUE(targetable(view.screen()));
  view.show_sheet(SheetContent{ConfirmDisconnectSheet{"h", [&](bool v) { answers.push_back(v); }}});
  ASSERT_NE(view.sheet(), nullptr);
  EXPECT_FALSE(targetable(view.screen()));
  auto *sheet = dynamic_cast<DialogSheet *>(view.sheet());
  ASSERT_NE(sheet, nullptr);
  int width = 0, height = 0;
  sheet->get_size_request(width, height);
  EXPECT_EQ(width, 308);
  view.show_sheet(std::nullopt);
  EXPECT_EQ(view.sheet(), nullptr);
  EXPECT_TRUE(targetable(view.screen()));
}

TEST_F(WidgetFixture, ThePeekToggleAndShowPasswordFollowEachOther) {
  Credentials credentials("ann", "secret");
  AuthenticationPromptWidget prompt({"h", &credentials, true, [](bool) {}}, clipboard, loop);
  PasswordField *field = nullptr;
  Gtk::CheckButton *toggle = nullptr;
  for (auto *child = prompt.get_first_child(); child; child = child->get_next_sibling()) {
    if (auto *f = dynamic_cast<PasswordField *>(child)) field = f;
    if (auto *t = dynamic_cast<Gtk::CheckButton *>(child)) toggle = t;
  }
  ASSERT_TRUE(field && toggle);
  EXPECT_EQ(std::string(field->entry().get_text()), "secret");
  EXPECT_FALSE(field->revealed());
  toggle->set_active(true);
  EXPECT_TRUE(field->revealed());
  field->set_revealed(false);  // as the entry's own peek icon does
  EXPECT_FALSE(toggle->get_active());
  EXPECT_FALSE(prompt.model().show_password());
  // Typing edits the flow's credentials in place.
  field->entry().set_text("other");
  EXPECT_EQ(credentials.password(), "other");
}

TEST_F(WidgetFixture, TheListViewsSelectionWritesTheModel) {
  SelectionListModel<std::string> model({"s1", "s2"}, [](const std::string &s) { return s; }, "s1");
  SelectionList list(model);
  auto selection = std::dynamic_pointer_cast<Gtk::SingleSelection>(list.view().get_model());
  ASSERT_TRUE(selection);
  EXPECT_EQ(selection->get_selected(), 0u);
  selection->set_selected(1);
  EXPECT_EQ(model.selection(), "s2");

  SelectionListModel<std::string> unlisted({"a"}, [](const std::string &s) { return s; }, "z");
  SelectionList none(unlisted);
  EXPECT_EQ(std::dynamic_pointer_cast<Gtk::SingleSelection>(none.view().get_model())->get_selected(),
            GTK_INVALID_LIST_POSITION);
}

TEST_F(WidgetFixture, CopyRowsAndTheHistoryButtons) {
  CopyableTextRow row("AB-\nCD", clipboard, loop);
  g_signal_emit_by_name(row.gobj(), "clicked");
  EXPECT_EQ(clipboard.texts.back(), "AB-\nCD");
  NavigationHistory<std::string> history("/");
  NavigationToolbar toolbar(history);
  auto *back = toolbar.get_first_child();
  EXPECT_FALSE(back->get_sensitive());
  history.push("/a");
  toolbar.render();
  EXPECT_TRUE(back->get_sensitive());
  EXPECT_FALSE(back->get_next_sibling()->get_sensitive());
  EXPECT_EQ(std::string(dynamic_cast<Gtk::Label *>(make_badge_count(12))->get_text()), "9+");
}

// The copy marks change over 0.3 s: the symbol cross-fades (a stack), the
// row's mark fades through the style sheet's opacity transition.
TEST_F(WidgetFixture, CopyMarksCrossFadeTheirSymbols) {
  CopyableTextRow row("abc", clipboard, loop);
  auto *swap = find_descendant<SymbolSwap>(&row);
  ASSERT_NE(swap, nullptr);
  EXPECT_EQ(swap->get_transition_type(), Gtk::StackTransitionType::CROSSFADE);
  EXPECT_EQ(swap->get_transition_duration(), 300u);
  EXPECT_EQ(swap->get_visible_child_name(), "doc.on.doc");
  EXPECT_TRUE(swap->has_css_class("zul-copy-mark"));
  EXPECT_TRUE(swap->has_css_class("zul-clear"));  // invisible, keeping its room
  g_signal_emit_by_name(row.gobj(), "clicked");
  EXPECT_EQ(swap->get_visible_child_name(), "doc.on.clipboard");
  EXPECT_FALSE(swap->has_css_class("zul-clear"));
  loop.advance(std::chrono::seconds(1));
  EXPECT_EQ(swap->get_visible_child_name(), "doc.on.doc");
  EXPECT_TRUE(swap->has_css_class("zul-clear"));

  AboutWidget about(SystemInfo::collect(), services, loop);
  auto *copy = find_descendant<SymbolSwap>(&about);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->get_transition_type(), Gtk::StackTransitionType::CROSSFADE);
  EXPECT_EQ(copy->get_transition_duration(), 300u);
  EXPECT_EQ(copy->symbol(), "doc.on.doc");
  Gtk::Button *button = nullptr;
  for (auto *w = copy->get_parent(); w && !button; w = w->get_parent()) button = dynamic_cast<Gtk::Button *>(w);
  ASSERT_NE(button, nullptr);
  g_signal_emit_by_name(button->gobj(), "clicked");
  EXPECT_EQ(copy->symbol(), "doc.on.clipboard");
  loop.advance(std::chrono::seconds(1));
  EXPECT_EQ(copy->symbol(), "doc.on.doc");
}

// Parent before children, children in order; the widget itself first.
TEST_F(WidgetFixture, FindDescendantSearchesDepthFirst) {
  Gtk::Box outer(Gtk::Orientation::VERTICAL);
  Gtk::Box inner(Gtk::Orientation::VERTICAL);
  Gtk::Label deep("deep"), later("later");
  Gtk::Button button("b");
  inner.append(deep);
  outer.append(inner);
  outer.append(later);
  outer.append(button);
  EXPECT_EQ(find_descendant<Gtk::Label>(&outer), &deep);
  EXPECT_EQ(find_descendant<Gtk::Box>(&outer), &outer);
  EXPECT_EQ(find_descendant<Gtk::Button>(&outer), &button);
  EXPECT_EQ(find_descendant<Gtk::Entry>(&outer), nullptr);
  EXPECT_EQ(find_descendant<Gtk::Label>(nullptr), nullptr);
}

TEST_F(WidgetFixture, APanelIsCentredOverItsWindow) {
  const struct {
    int w, h, fx, fy, fw, fh;
    PanelOrigin want;
  } cases[] = {
      {200, 100, 0, 0, 560, 680, {180, 290}},
      {200, 100, 100, 50, 800, 600, {400, 300}},
      {900, 700, 100, 50, 800, 600, {50, 0}},  // larger than the window: starts above and left of it
      {201, 101, 0, 0, 400, 300, {100, 100}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(centered_origin(c.w, c.h, c.fx, c.fy, c.fw, c.fh), c.want) << c.w << "x" << c.h;
}

// Centred over a window near an edge, a panel keeps to the screen's work
// area with its title bar; one larger than the area keeps its title bar and
// left edge there.
TEST_F(WidgetFixture, APanelKeepsToTheScreen) {
  const struct {
    const char *what;
    PanelOrigin centred;
    int w, h;
    PanelOrigin want;
  } cases[] = {
      {"inside", {180, 290}, 200, 100, {180, 290}},
      {"above the top", {259, -26}, 500, 860, {259, 0}},
      {"below the bottom", {100, 900}, 200, 300, {100, 700}},
      {"left of the area", {-50, 100}, 200, 100, {0, 100}},
      {"right of the area", {1200, 100}, 200, 100, {1080, 100}},
      {"taller than the area", {0, -200}, 400, 1100, {0, 0}},
      {"wider than the area", {-100, 100}, 1400, 100, {0, 100}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(origin_on_area(c.centred, c.w, c.h, 24, 0, 0, 1280, 1024), c.want) << c.what;
  EXPECT_EQ(origin_on_area({10, 10}, 200, 100, 24, 1280, 30, 1024, 768), (PanelOrigin{1280, 30})) << "a second monitor";
}

// The caller's reference keeps one panel; showing it again reuses it.
TEST_F(WidgetFixture, ShowingAPanelTwiceMakesOne) {
  Gtk::Window parent;
  std::unique_ptr<Gtk::Window> panel;
  int built = 0;
  auto content = [&built]() -> Gtk::Widget * {
    ++built;
    return Gtk::make_managed<Gtk::Label>("content");
  };
  Gtk::Window &first = show_panel(panel, &parent, "Panel", content);
  Gtk::Window &second = show_panel(panel, &parent, "Other", content);
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(&first, panel.get());
  EXPECT_EQ(built, 1);
  EXPECT_EQ(first.get_title(), "Panel");
  EXPECT_EQ(first.get_transient_for(), &parent);
  EXPECT_TRUE(first.get_hide_on_close());
  // Closed, it is hidden and kept; shown again it is the same panel.
  first.close();
  EXPECT_TRUE(panel);
  EXPECT_EQ(&show_panel(panel, nullptr, "Panel", content), &first);
  EXPECT_TRUE(first.get_visible());
  EXPECT_EQ(built, 1);
  first.hide();
}

// Shown again from another window, the panel is tied to that one (it opens
// over it and goes with it), and shown without one, to none.
TEST_F(WidgetFixture, APanelShownFromAnotherWindowIsTiedToIt) {
  Gtk::Window first_window, second_window;
  std::unique_ptr<Gtk::Window> panel;
  auto content = []() -> Gtk::Widget * { return Gtk::make_managed<Gtk::Label>("content"); };
  // (the window it is shown from, the one it must be tied to)
  const std::vector<std::pair<Gtk::Window *, Gtk::Window *>> cases = {
      {&first_window, &first_window}, {&second_window, &second_window}, {&first_window, &first_window},
      {nullptr, nullptr}, {&second_window, &second_window}};
  for (const auto &[from, tied] : cases) {
    Gtk::Window &shown = show_panel(panel, from, "Panel", content);
    EXPECT_EQ(shown.get_transient_for(), tied) << "shown from " << (from == &first_window    ? "the first window"
                                                                    : from == &second_window ? "the second window"
                                                                                             : "no window");
    shown.close();
  }
}

}  // namespace
}  // namespace zul::viewer::ui
