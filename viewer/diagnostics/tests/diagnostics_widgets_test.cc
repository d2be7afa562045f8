// The diagnostics sheet and its rows on a real display (a private Xvfb):
// what the sheet shows before input, mid-run and finished, the report
// button following the run, the rows' symbols and texts, and screenshots of
// the sheet mid-run and finished in the build folder.
#include <gtest/gtest.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>
#include <gtkmm/init.h>

#include <zul/testing/main_loop.hpp>

#include "diagnostics/gtk/diagnostics_sheet.hpp"
#include "scripted_probes.hpp"
#include "support/gtk_snapshot.hpp"
#include "support/xvfb.hpp"
#include "support/peer_skip.hpp"

namespace zul::viewer {
namespace {

using diagnostics_test::ManualClock;
using diagnostics_test::ScriptedProbes;

// The display is made at the first call and then shared by the tests of this process, so they run
// on one server. A display that did not start stays that way, and each test skips with its reason.
zul::testing::TestDisplay &SheetDisplay() {
  static zul::testing::TestDisplay display;
  return display;
}

class SheetTest : public ::testing::Test {
 protected:
  // Builds a fresh clock, probes, controller and window for each test. The display is checked
  // before GTK starts, because `gtk_init` ends the process when it finds no display.
  void SetUp() override {
    if (!SheetDisplay().ok()) ZUL_SKIP_WITHOUT_PEER(SheetDisplay().reason());
    static bool initialised = false;
    if (!initialised) {
      gtk_init();
      Gtk::init_gtkmm_internals();
      initialised = true;
    }
    clock_ = std::make_shared<ManualClock>();
    probes_ = std::make_shared<ScriptedProbes>(*clock_);
    DiagnosticsController::Services s;
    // The default context is also the one `Settle` turns (it passes null), so what the controller
    // queues there runs inside the test's own calls.
    s.context = g_main_context_default();
    s.secrets = &secrets_;
    s.probes = probes_;
    s.clock = clock_;
    controller_ = DiagnosticsController::create(s);
    window_ = std::make_unique<Gtk::Window>();
  }
  // GTK keeps its own reference to a toplevel window, so dropping the pointer alone would leave it
  // open. The last `Settle` handles what the closing queued.
  void TearDown() override {
    if (window_) window_->destroy();
    window_.reset();
    Settle();
  }
  // Turns the loop without blocking until nothing is ready. The limit of 200 keeps a source that
  // is always ready from hanging the test, and timers not yet due are left waiting.
  void Settle() {
    for (int i = 0; i < 200 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
  }
  void Show(Gtk::Widget &widget) {
    window_->set_child(widget);
    window_->set_default_size(400, 10);
    window_->present();
    // A widget has no width until its first layout. The wait gives that up to 100 turns of 2 ms.
    for (int i = 0; i < 100 && widget.get_width() == 0; ++i) {
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(2000);
    }
    Settle();
  }
  void Shot(Gtk::Widget &widget, const std::string &name) {
    g_mkdir_with_parents(ZULVIEWER_SCREENSHOTS, 0755);
    const std::string path = std::string(ZULVIEWER_SCREENSHOTS) + "/" + name + ".png";
    bool saved = false;
    // A save can fail while no frame has been drawn yet, so it is tried up to 50 times with 5 ms
    // between.
    for (int i = 0; i < 50 && !saved; ++i) {
      Settle();
      saved = zul::testing::save_widget_png(widget.gobj(), path);
      if (!saved) g_usleep(5000);
    }
    EXPECT_TRUE(saved) << path << " " << widget.get_width() << "x" << widget.get_height();
  }

  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<ScriptedProbes> probes_;
  MemorySecretStore secrets_;
  std::shared_ptr<DiagnosticsController> controller_;
  std::unique_ptr<Gtk::Window> window_;
};

TEST_F(SheetTest, BeforeInputMidRunAndFinished) {
  int closed = 0, reports = 0;
  DiagnosticsView sheet(DiagnosticsSheetModel(controller_, [&] { ++closed; }, [&] { ++reports; }));
  Show(sheet);
  EXPECT_FALSE(sheet.heading().get_visible());
  EXPECT_TRUE(sheet.rows().empty());
  EXPECT_TRUE(sheet.sheet_model().report_disabled());

  // The scripts must be set before `run`, since a probe reads its script as it is called. Steps
  // without one succeed at once.
  probes_->scripts[DiagnosticStep::Network].delay = std::chrono::seconds(1);
  probes_->scripts[DiagnosticStep::Tls].delay = std::chrono::seconds(2);
  probes_->scripts[DiagnosticStep::Tls].result = failure("Certificate requires manual approval");
  DiagnosticInfo info;
  info.host = "a-very-long-host-name-that-would-widen-the-sheet.example.com";
  info.web_port = 443;
  controller_->set(info);
  controller_->run();
  Settle();
  EXPECT_TRUE(sheet.heading().get_visible());
  EXPECT_EQ(std::string(sheet.heading().get_text()).rfind("Diagnostics for ", 0), 0u);
  ASSERT_EQ(sheet.rows().size(), 1u);  // the first step runs
  EXPECT_TRUE(sheet.rows()[0]->model().spinner);
  EXPECT_EQ(sheet.rows()[0]->model().accessible_label, "In progress");
  EXPECT_FALSE(sheet.sheet_model().generate());
  EXPECT_EQ(reports, 0);

  // Ends the network step. The undelayed steps after it finish within the next `Settle`, and TLS
  // starts its 2 s sleep at second 1, so it is due at second 3.
  clock_->advance(std::chrono::seconds(1));
  Settle();
  ASSERT_EQ(sheet.rows().size(), 7u);  // network to TLS, TLS still running
  EXPECT_EQ(sheet.rows()[0]->model().symbol, "checkmark.circle.fill");
  EXPECT_EQ(sheet.rows()[0]->model().time, "1000 ms");
  Settle();
  EXPECT_LE(sheet.get_width(), 400);  // the long host wraps
  Shot(sheet, "diagnostics-sheet-running");

  clock_->advance(std::chrono::seconds(2));
  Settle();
  // Still seven: the failed TLS step ends the run, and no later step gets a row.
  ASSERT_EQ(sheet.rows().size(), 7u);
  const auto &tls = sheet.rows()[6]->model();
  EXPECT_TRUE(tls.failed);
  EXPECT_EQ(tls.symbol, "xmark.diamond.fill");
  EXPECT_EQ(tls.accessible_label, "Failed");
  EXPECT_EQ(tls.detail, "Certificate requires manual approval");
  EXPECT_FALSE(tls.time);
  EXPECT_FALSE(sheet.sheet_model().report_disabled());
  EXPECT_TRUE(sheet.sheet_model().generate());
  EXPECT_TRUE(sheet.sheet_model().generate());
  EXPECT_EQ(reports, 2);
  EXPECT_EQ(closed, 0);  // the report leaves the sheet open
  sheet.sheet_model().close();
  EXPECT_EQ(closed, 1);
  Settle();
  Shot(sheet, "diagnostics-sheet-finished");
  // The sheet is a local and is gone before `TearDown` destroys the window, so it leaves the
  // window first.
  window_->unset_child();
}

// Builds rows straight from checks, without a controller or a run. A check whose status was never
// set shows the spinner and neither detail nor time.
TEST_F(SheetTest, RowsForEachStatus) {
  DiagnosticCheck pending(DiagnosticStep::Dns);
  auto row = CheckRowModel::from(pending);
  EXPECT_TRUE(row.spinner);
  EXPECT_EQ(row.name, "DNS");
  EXPECT_FALSE(row.detail);
  EXPECT_FALSE(row.time);
  DiagnosticCheck passed(DiagnosticStep::WebPort);
  passed.status = DiagnosticStatus::Success;
  passed.time_ms = 12;
  row = CheckRowModel::from(passed);
  EXPECT_EQ(row.accessible_label, "Passed");
  EXPECT_FALSE(row.failed);
  EXPECT_EQ(row.time, "12 ms");
  CheckRowView view(passed);
  Show(view);
  EXPECT_GT(view.get_height(), 0);
  window_->unset_child();
}

}  // namespace
}  // namespace zul::viewer
