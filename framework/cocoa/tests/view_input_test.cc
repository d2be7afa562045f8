// Typing into a display view of a real connection, under Xvfb: the client's
// display maps a GTK window of its layout's head, XTest key presses (with
// the X server's keymap us, then de) and a click go to that window, and our
// own server's input channel receives them as the expected key and button
// events. The keymap is read again when the view takes the focus back.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <support/oracle.hpp>
#include <support/peer_skip.hpp>
#include <support/temp_dir.h>
#include <support/xvfb.hpp>
#include <zul/cocoa/client.hpp>
#include <zul/cocoa/keyboard.hpp>
#include <zul/cocoa/platform/gtk_notifications.hpp>
#include <zul/cocoa/platform/notifications.hpp>
#include <zul/cocoa/sdk.hpp>
#include <zul/display/component/display.hpp>
#include <zul/input/client_wiring.hpp>
#include <zul/testing/display_channel_server.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/zul-mappable-view.h>

#include "road_server.hpp"
// Last: X11's headers define words such as None.
#include <gdk/x11/gdkx.h>

using namespace zul::cocoa;
namespace road = zul::cocoa::road;
namespace srv = zul::testing;
namespace sd = zul::testing::display;

namespace {

struct ViewInputEnv {
  bool private_server = g_getenv("DISPLAY") == nullptr || *g_getenv("DISPLAY") == 0;
  zul::testing::TestDisplay display;
  std::string reason;
  ViewInputEnv() {
    if (!display.ok()) reason = display.reason();
    else if (!gtk_init_check()) reason = "no display: GTK could not open the X display";
    else if (gchar *tool = g_find_program_in_path("xdotool"); tool == nullptr)
      reason = "xdotool is not installed (Debian package xdotool)";
    else
      g_free(tool);
  }
};
ViewInputEnv &view_input_env() {
  static ViewInputEnv env;
  return env;
}

bool view_input_run(const std::string &command) { return g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, nullptr, nullptr); }

class CocoaViewInput : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!view_input_env().reason.empty()) ZUL_SKIP_WITHOUT_PEER(view_input_env().reason);
    zul::display::component::register_client_wiring();
    zul::input::register_input_features();
    set_main_queue_context(loop_.context());
    road_.start(
        [this](WukStream *stream, const srv::ChannelRequest &r) {
          if (r.name == "display") display_ = std::make_unique<srv::DisplayChannelServer>(stream);
          if (r.name == "input") input_ = std::make_unique<srv::InputChannelServer>(stream, road::road_active_input());
        },
        dir_.path());
  }
  void TearDown() override {
    for (GtkWidget *w : windows_) gtk_window_destroy(GTK_WINDOW(w));
    client_.reset();
    display_.reset();
    input_.reset();
    road_.stop();
    wait_for([] { return false; }, std::chrono::milliseconds(20));
    set_main_queue_context(nullptr);
  }
  // Pumps our main queue and GTK's context (the default one).
  bool wait_for(const std::function<bool()> &pred, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const gint64 end = g_get_monotonic_time() + limit.count() * 1000;
    while (!pred()) {
      if (g_get_monotonic_time() >= end) return false;
      bool busy = g_main_context_iteration(loop_.context(), FALSE);
      busy = g_main_context_iteration(nullptr, FALSE) || busy;
      if (!busy) g_usleep(1000);
    }
    return true;
  }
  GtkWidget *window(int width, int height) {
    GtkWidget *w = gtk_window_new();
    gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(w), width, height);
    gtk_window_present(GTK_WINDOW(w));
    windows_.push_back(w);
    return w;
  }
  static std::string xid(GtkWidget *w) {
    return std::to_string(gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(w))));
  }
  std::vector<std::string> seen() const { return road::road_input_events(*input_); }

  using DisplayPtr = std::remove_cvref_t<decltype(std::declval<ZulCocoaClient &>().display())>;
  // Connects, brings the display up with one head of 64x32 at 100,0 and
  // maps it into a window of its own; `other` is a second window to take
  // the focus.
  void connect_and_map() {
    client_ = ZulCocoaClient::init("view-input", std::string("localhost"), road_.server->port(), 0,
                                   ZUL_COCOA_TRANSPORT_SELECTION_WEBSOCKET, nullptr, std::nullopt, std::nullopt,
                                   dir_.path(), std::nullopt);
    bool done = false;
    client_->connectAsync(ZulCocoaSessionTarget{"session-1", "secret"}, std::nullopt, nullptr,
                          [](_ZulCocoaDisconnectionReason) {}, [&](std::optional<ObjcError> error) {
                            ASSERT_FALSE(error.has_value()) << error->localized_description();
                            done = true;
                          });
    ASSERT_TRUE(wait_for([&] { return done; }));
    display_handle_ = client_->display();
    auto keyboard = client_->keyboard();
    ASSERT_NE(display_handle_, nullptr);
    ASSERT_NE(keyboard, nullptr);
    road_.session->main_channel()->send(srv::channel_notification({{"display", "display-token", "zul"}, {"input", "input-token", "zul"}}));
    ASSERT_TRUE(wait_for([&] { return display_ != nullptr && input_ != nullptr; }));
    display_->send(sd::handshake_start(11));
    ASSERT_TRUE(wait_for([&] { return display_->count(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_CLIENT_CODECS) == 1; }));
    display_->send(sd::server_codecs({{1, "lz4", {"codec_lossless", "codec_tiles", "colorspace_rgb"}}}));
    ASSERT_TRUE(wait_for([&] { return display_->count(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_SETTINGS) == 1; }));
    display_->send(sd::display_layout({{"head-0", {100, 0, 64, 32}}}));
    ASSERT_TRUE(wait_for([&] { return display_handle_->layout() != nullptr && display_handle_->layout()->heads().size() == 1; }));
    ASSERT_TRUE(wait_for([&] { return keyboard->sasStatus() == 6; }));

    view_window_ = window(64, 32);
    other_ = window(16, 16);
    ZulDisplayView *view = zul_cocoa_display_view_new(view_window_);
    std::optional<ObjcError> error;
    ASSERT_TRUE(wait_for([&] { return gtk_widget_get_mapped(view_window_) && gtk_widget_get_mapped(other_); }));
    ASSERT_TRUE(display_handle_->map({{view, 0}}, &error)) << error->localized_description();
    // The mapping put the head's display view in the window.
    ASSERT_TRUE(wait_for([&] {
      GtkWidget *child = gtk_window_get_child(GTK_WINDOW(view_window_));
      return child != nullptr && gtk_widget_get_mapped(child);
    }));
    wait_for([] { return false; }, std::chrono::milliseconds(100));
  }
  // Unmapped while the window lives. GTK runs its GL work on its own
  // context and waits for it: the viewer calls from there; this test's main
  // queue is a context of its own, so it holds GTK's while it calls.
  void unmap() {
    g_main_context_acquire(g_main_context_default());
    display_handle_->resetMappings();
    g_main_context_release(g_main_context_default());
    EXPECT_EQ(gtk_window_get_child(GTK_WINDOW(view_window_)), nullptr);
  }

  zul::testing::MainLoop loop_;
  zul::test::TempDir dir_;
  road::RoadServer road_;
  std::unique_ptr<srv::DisplayChannelServer> display_;
  std::unique_ptr<srv::InputChannelServer> input_;
  std::shared_ptr<ZulCocoaClient> client_;
  std::vector<GtkWidget *> windows_;
  DisplayPtr display_handle_;
  GtkWidget *view_window_ = nullptr;
  GtkWidget *other_ = nullptr;
};

TEST_F(CocoaViewInput, XTestKeysAndAClickIntoAMappedViewReachTheServer) {
  connect_and_map();
  if (HasFatalFailure()) return;
  GtkWidget *view_window = view_window_;
  GtkWidget *other = other_;
  // A click gives the view the focus, as a user's does.
  ASSERT_TRUE(view_input_run("xdotool mousemove --window " + xid(view_window) + " 16 8 click 1"));
  EXPECT_TRUE(wait_for([&] {
    for (const auto &e : seen())
      if (e.rfind("press 1", 0) == 0) return true;
    return false;
  }, std::chrono::seconds(5))) << ::testing::PrintToString(seen());
  bool at_head_position = false;
  for (const auto &e : seen()) at_head_position = at_head_position || e == "press 1 at 116,8";
  EXPECT_TRUE(at_head_position) << "the press at the head's desktop position: " << ::testing::PrintToString(seen());

  struct Pass {
    const char *server;  // the X server's keymap
    const char *keysym;  // what xdotool types
    const char *expected;
  };
  std::vector<Pass> passes = {{"us", "a", "a"}, {"us", "z", "z"}};
  if (view_input_env().private_server &&
      zul::testing::peer_for_part(
          zul::test::find_program("setxkbmap").has_value(),
          "setxkbmap is not installed (Debian package x11-xkb-utils): only the US keymap typed")) {
    passes.push_back({"de", "z", "z"});  // the key where the US y is
    passes.push_back({"de", "odiaeresis", "\xc3\xb6"});
  }
  std::string server = "";
  for (const Pass &p : passes) {
    if (server != p.server) {
      if (!server.empty()) { ASSERT_TRUE(view_input_run(std::string("setxkbmap ") + p.server)); }
      server = p.server;
      // The focus leaves the view and comes back: the keymap is read again.
      ASSERT_TRUE(view_input_run("xdotool windowfocus --sync " + xid(other)));
      wait_for([] { return false; }, std::chrono::milliseconds(50));
      ASSERT_TRUE(view_input_run("xdotool windowfocus --sync " + xid(view_window)));
      wait_for([] { return false; }, std::chrono::milliseconds(50));
    }
    input_->clear_messages();
    ASSERT_TRUE(view_input_run(std::string("xdotool key --clearmodifiers ") + p.keysym));
    const std::vector<std::string> expected = {std::string("down ") + p.expected, std::string("up ") + p.expected};
    EXPECT_TRUE(wait_for([&] { return seen() == expected; }, std::chrono::seconds(5)))
        << p.server << " " << p.keysym << ": " << ::testing::PrintToString(seen());
  }
  if (server != "us") view_input_run("setxkbmap us");

  unmap();
}

// Keys another window got after its close was asked, handed to the view's
// window while that window is not active (the other window has the X
// focus): the press and release of a key reach the server, a release
// whose press was not handed (the key that closed the other window) does
// not, and the key's press and release handed one after the other stay
// one key. A handed key whose release went to no window of ours (the
// window manager, between the closing window and this one, had the
// keyboard) goes up once the view's window is made active, also while the
// window draws frame after frame, each longer than a frame's time (a
// viewer on a busy core: the key stayed down on the server for good).
TEST_F(CocoaViewInput, KeysHandedFromAClosingWindowReachTheServerWithoutALoneRelease) {
  connect_and_map();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(view_input_run("xdotool mousemove --window " + xid(view_window_) + " 16 8 click 1"));
  // The click's release is in before the keys are looked at.
  ASSERT_TRUE(wait_for([&] {
    for (const auto &e : seen())
      if (e.rfind("release 1", 0) == 0) return true;
    return false;
  }, std::chrono::seconds(5))) << ::testing::PrintToString(seen());
  ASSERT_TRUE(view_input_run("xdotool windowfocus --sync " + xid(other_)));
  ASSERT_TRUE(wait_for([&] { return !gtk_window_is_active(GTK_WINDOW(view_window_)); }, std::chrono::seconds(5)));
  struct Handing {
    GtkWidget *to;
    bool presses = true;   // whether presses are handed
    bool releases = true;  // whether releases are handed
  } handing{view_window_};
  GtkEventController *keys = gtk_event_controller_legacy_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  g_signal_connect(keys, "event", G_CALLBACK(+[](GtkEventControllerLegacy *, GdkEvent *event, gpointer data) -> gboolean {
    auto *h = static_cast<Handing *>(data);
    const GdkEventType type = gdk_event_get_event_type(event);
    if (type != GDK_KEY_PRESS && type != GDK_KEY_RELEASE) return FALSE;
    if (type == GDK_KEY_RELEASE ? h->releases : h->presses) zul_display_window_hand_key(GTK_WINDOW(h->to), event);
    return TRUE;
  }), &handing);
  gtk_widget_add_controller(other_, keys);

  struct Case {
    const char *what;
    bool presses;
    bool releases;
    const char *keys;  // typed with the other window focused
    bool activate;     // the view's window made active after the keys
    std::vector<std::string> expected;
    bool busy = false;  // the view's window drawing without a pause meanwhile
  };
  const std::vector<Case> cases = {
      {"a release whose press was not handed", false, true, "b", false, {}},
      // First of the keys handed: the keyboard is taken with its press.
      {"a key handed, its release lost, the window made active", true, false, "e", true, {"down e", "up e"}},
      {"a key handed", true, true, "a", false, {"down a", "up a"}},
      {"two keys handed in a row", true, true, "c d", false, {"down c", "up c", "down d", "up d"}},
      {"a key handed, its release lost, the window made active, drawing without a pause", true, false, "f", true,
       {"down f", "up f"}, true},
  };
  for (const Case &c : cases) {
    // Each frame takes longer than a frame's time: the window's next frame
    // is always due.
    auto slow_frame = +[](GtkWidget *, GdkFrameClock *, gpointer) -> gboolean {
      g_usleep(30000);
      return G_SOURCE_CONTINUE;
    };
    const guint busy = c.busy ? gtk_widget_add_tick_callback(view_window_, slow_frame, nullptr, nullptr) : 0;
    if (gtk_window_is_active(GTK_WINDOW(view_window_))) {
      ASSERT_TRUE(view_input_run("xdotool windowfocus --sync " + xid(other_)));
      ASSERT_TRUE(wait_for([&] { return !gtk_window_is_active(GTK_WINDOW(view_window_)); }, std::chrono::seconds(5)));
    }
    wait_for([] { return false; }, std::chrono::milliseconds(100));
    input_->clear_messages();
    handing.presses = c.presses;
    handing.releases = c.releases;
    ASSERT_TRUE(view_input_run(std::string("xdotool key --delay 30 ") + c.keys));
    if (c.activate) {
      // The key's events are in before the window manager acts.
      ASSERT_TRUE(wait_for([&] { return !seen().empty(); }, std::chrono::seconds(5))) << c.what;
      ASSERT_TRUE(view_input_run("xdotool windowfocus --sync " + xid(view_window_)));
      ASSERT_TRUE(wait_for([&] { return gtk_window_is_active(GTK_WINDOW(view_window_)); }, std::chrono::seconds(5)));
    }
    if (c.expected.empty())
      wait_for([] { return false; }, std::chrono::milliseconds(500));
    else
      wait_for([&] { return seen().size() >= c.expected.size(); }, std::chrono::seconds(5));
    wait_for([] { return false; }, std::chrono::milliseconds(200));
    if (busy) gtk_widget_remove_tick_callback(view_window_, busy);
    EXPECT_EQ(seen(), c.expected) << c.what;
  }
  unmap();
}

// A size the X server gives a tracked window (as a window manager's resize
// does) is posted once the frame at that size is drawn, and frames drawn
// later post nothing: the frame clock's handler goes after its one paint.
TEST_F(CocoaViewInput, AWindowResizedByTheServerIsPostedAfterItsFrameOnly) {
  namespace pf = zul::cocoa::platform;
  int resized = 0;
  const pf::ObserverToken token = pf::observe(pf::kWindowDidResize, [&](const std::string &) { ++resized; });
  GtkWidget *w = window(200, 150);
  pf::track_window(GTK_WINDOW(w));
  ASSERT_TRUE(wait_for([&] { return gtk_widget_get_mapped(w); }));
  wait_for([] { return false; }, std::chrono::milliseconds(200));
  resized = 0;
  Display *x = gdk_x11_display_get_xdisplay(gtk_widget_get_display(w));
  XResizeWindow(x, gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(w))), 320, 240);
  XFlush(x);
  ASSERT_TRUE(wait_for([&] { return resized > 0; })) << "the resize was not posted";
  wait_for([] { return false; }, std::chrono::milliseconds(200));
  const int posted = resized;
  for (int i = 0; i < 5; ++i) {
    gtk_widget_queue_draw(w);
    wait_for([] { return false; }, std::chrono::milliseconds(50));
  }
  EXPECT_EQ(resized, posted) << "a frame drawn at the same size posted a resize";
  pf::remove_observer(token);
}

}  // namespace
