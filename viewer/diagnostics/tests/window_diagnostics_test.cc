// The session window's flow with its diagnostics and dashboard on a real
// display (a private Xvfb): an attempt loads the diagnostics, "Diagnose…"
// runs them and hands the window the sheet, and "Dashboard…" opens the
// dashboard panel on the window's selected tab.
#include <gtest/gtest.h>
#include <gtkmm/button.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>
#include <gtkmm/init.h>

#include <support/temp_dir.h>
#include <zul/cocoa/sdk.hpp>

#include "dashboard/gtk/dashboard_view.hpp"
#include "diagnostics/gtk/diagnostics_sheet.hpp"
#include "diagnostics/model/diagnostics_controller.hpp"
#include "model/connection_history.hpp"
#include "model/preferences.hpp"
#include "platform/search_index.hpp"
#include "platform/secret_store.hpp"
#include "platform/user_defaults.hpp"
#include "ui/gtk/window_helpers.hpp"
#include "support/xvfb.hpp"
#include "window/flow_screens.hpp"
#include "support/peer_skip.hpp"

namespace zul::viewer {
namespace {

[[maybe_unused]] const bool kWindowDirectProxy = g_setenv("GIO_USE_PROXY_RESOLVER", "dummy", TRUE);

zul::testing::TestDisplay &WindowDisplay() {
  static zul::testing::TestDisplay display;
  return display;
}

TEST(WindowDiagnostics, DiagnoseShowsTheSheetAndTheDashboardOpensInAPanel) {
  if (!WindowDisplay().ok()) ZUL_SKIP_WITHOUT_PEER(WindowDisplay().reason());
  gtk_init();
  Gtk::init_gtkmm_internals();
  zul::cocoa::set_main_queue_context(g_main_context_default());
  zul::test::TempDir dir;
  UserDefaults defaults(dir / "defaults.ini");
  // The fixed targets on loopback: nothing leaves this machine.
  defaults.set("diagnosticsInternetProbeHost", std::string("127.0.0.1"));
  defaults.set("diagnosticsInternetProbePort", std::int64_t{1});
  defaults.set("diagnosticsDnsName", std::string("localhost"));
  MemorySecretStore secrets, diagnostics_secrets;
  SearchIndex index;
  CommandLineOptions cli;
  Preferences preferences(cli, defaults, secrets);
  preferences.set_proxy_type(Proxy::None);
  ConnectionHistory history(dir / "connections.plist", index);
  CertificateStore store(dir / "known_hosts.json");
  WindowFlowServices services;
  services.cli = cli;
  services.defaults = &defaults;
  services.history = &history;
  services.preferences = &preferences;
  services.certificate_store = &store;
  services.diagnostics_secrets = &diagnostics_secrets;
  GlibMainLoop loop(nullptr);
  ui::WindowState screen_state;
  Gtk::Widget *sheet = nullptr;
  int sheets = 0;
  FlowSurface surface;
  surface.show_flow = [](const ui::FlowState &) {};
  surface.show_sheet = [](const std::optional<ui::SheetContent> &) {};
  surface.show_streaming = [](bool) {};
  surface.show_widget_sheet = [&](Gtk::Widget *w) {
    ++sheets;
    sheet = w;
  };
  auto window = std::make_unique<Gtk::Window>();
  {
    FlowScreens flow(services, loop, screen_state, surface);
    // An attempt at a closed port: the diagnostics get its description.
    flow.connect("zul://ann@127.0.0.1:1?transport=websocket");
    ASSERT_TRUE(flow.diagnostics()->info());
    EXPECT_EQ(flow.diagnostics()->info()->host, "127.0.0.1");
    EXPECT_EQ(flow.diagnostics()->checks().size(), 11u);

    flow.diagnose();
    EXPECT_TRUE(flow.diagnostics()->running());
    ASSERT_NE(sheet, nullptr);
    auto *view = dynamic_cast<DiagnosticsView *>(sheet);
    ASSERT_NE(view, nullptr);
    window->set_child(*view);
    window->present();
    // The run ends at its first failure: the refused internet probe (or the
    // network step already, on a machine without a usable path).
    for (int i = 0; i < 4000 && flow.diagnostics()->running(); ++i) {
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(1000);
    }
    ASSERT_FALSE(flow.diagnostics()->running());
    EXPECT_TRUE(flow.diagnostics()->finished());
    int failures = 0;
    for (const auto &check : flow.diagnostics()->checks()) failures += check.status == DiagnosticStatus::Failure;
    EXPECT_EQ(failures, 1);
    EXPECT_TRUE(check_of(flow.diagnostics()->checks(), DiagnosticStep::Internet).status == DiagnosticStatus::Failure ||
                check_of(flow.diagnostics()->checks(), DiagnosticStep::Network).status == DiagnosticStatus::Failure);
    EXPECT_EQ(check_of(flow.diagnostics()->checks(), DiagnosticStep::Auth).status, DiagnosticStatus::Pending);
    EXPECT_FALSE(view->sheet_model().report_disabled());
    view->sheet_model().close();  // dismissed once the handler has returned
    for (int i = 0; i < 50 && sheet != nullptr; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(sheet, nullptr);
    EXPECT_EQ(sheets, 2);
    window->unset_child();

    flow.window_state()->dashboard_tab.set(1);
    flow.show_dashboard(*window);
    ASSERT_NE(flow.dashboard_panel(), nullptr);
    EXPECT_TRUE(flow.dashboard_panel()->get_visible());
    EXPECT_EQ(flow.dashboard_panel()->get_title(), "Dashboard");
    // Inside the panel's scroller (a panel's content scrolls on a short screen).
    auto *dashboard = ui::find_descendant<ConnectionDashboardView>(flow.dashboard_panel()->get_child());
    ASSERT_NE(dashboard, nullptr);
    EXPECT_NE(dynamic_cast<ConnectionInfoTabView *>(dashboard->content()), nullptr);
    // "Pin" ("Attach to main window"): the panel closes and the window is
    // asked to show the sidebar.
    bool attached = false;
    flow.show_dashboard(*window, [&] { attached = true; });
    std::function<Gtk::Button *(Gtk::Widget *)> pin_of = [&](Gtk::Widget *w) -> Gtk::Button * {
      if (auto *b = dynamic_cast<Gtk::Button *>(w); b && b->get_tooltip_text() == "Attach to main window") return b;
      for (auto *c = w->get_first_child(); c; c = c->get_next_sibling())
        if (auto *b = pin_of(c)) return b;
      return nullptr;
    };
    auto *pin = pin_of(flow.dashboard_panel());
    ASSERT_NE(pin, nullptr);
    g_signal_emit_by_name(pin->gobj(), "clicked");
    EXPECT_TRUE(attached);
    EXPECT_FALSE(flow.dashboard_panel()->get_visible());
    for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  }
  window->destroy();
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
}

}  // namespace
}  // namespace zul::viewer
