// The device list window on a real X display (the one in DISPLAY, else a
// private Xvfb): the list from a scripted daemon and from the daemon's
// simulator, a screenshot, copying by key, by the context menu of a
// right-clicked row, the clipboard as another X client reads it, "Show
// all", activation, and the daemon going away.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/device_list_window.hpp"
#include "scripted_daemon.hpp"
#include "support/xvfb.hpp"

// Xlib's macros may come only after the gtkmm headers.
#include <gdk/x11/gdkx.h>
#include "support/gtk_pointer.hpp"
#include <gdkmm/display.h>
#include <glibmm/refptr.h>
#include <gtkmm/application.h>
#include <gtkmm/label.h>
#include <gtkmm/native.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>
#include "support/peer_skip.hpp"

using zul::usb_devices::DeviceListWindow;
using zul::usb_devices::test::deviceInfo;
using zul::usb_devices::test::ScriptedDaemon;
using zul::usb_devices::test::wireFrame;

namespace {

constexpr const char *kWindowPrompt = "Right-click a device and choose Copy filter string.";
constexpr const char *kWindowNotRunning = "The ZUL USB service isn't running. Start it with 'sudo ivousbd-IOUSBHost install', then try again.";

// Runs the default main context until `done` holds or `seconds` pass.
bool window_test_pump_until(const std::function<bool()> &done, int seconds = 10) {
  return zul::testing::pointer_settle(done, std::chrono::seconds(seconds));
}

// Every event the X server has for us so far, handled.
void window_test_drain() {
  Gdk::Display::get_default()->sync();
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

// Runs a program while the main context keeps running (the clipboard's
// owner is this process); its standard output, or nothing.
std::optional<std::string> window_test_run(const std::vector<std::string> &argv) {
  std::vector<const char *> args;
  for (const auto &a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  GError *error = nullptr;
  GSubprocess *process = g_subprocess_newv(args.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
  if (!process) {
    g_clear_error(&error);
    return std::nullopt;
  }
  struct Done {
    bool finished = false;
    bool ok = false;
    std::string out;
  } done;
  g_subprocess_communicate_utf8_async(
      process, nullptr, nullptr,
      [](GObject *source, GAsyncResult *result, gpointer data) {
        auto *d = static_cast<Done *>(data);
        char *out = nullptr;
        d->ok = g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &out, nullptr, nullptr) &&
                g_subprocess_get_successful(G_SUBPROCESS(source));
        if (out) d->out = out;
        g_free(out);
        d->finished = true;
      },
      &done);
  window_test_pump_until([&] { return done.finished; }, 20);
  g_object_unref(process);
  if (!done.ok) return std::nullopt;
  return done.out;
}

// Every label in the table, in tree order.
void window_test_labels(Gtk::Widget &w, std::vector<Gtk::Label *> &out) {
  if (auto *label = dynamic_cast<Gtk::Label *>(&w)) out.push_back(label);
  for (Gtk::Widget *child = w.get_first_child(); child; child = child->get_next_sibling()) window_test_labels(*child, out);
}

// The widget that holds a label with `text` (a menu item's button).
Gtk::Widget *window_test_find(Gtk::Widget &root, const std::string &text) {
  std::vector<Gtk::Label *> labels;
  window_test_labels(root, labels);
  for (auto *l : labels)
    if (l->get_text().raw() == text) return l->get_parent() ? l->get_parent() : l;
  return nullptr;
}

Gtk::Label *window_test_cell(DeviceListWindow &window, const std::string &text) {
  std::vector<Gtk::Label *> labels;
  window_test_labels(window.table(), labels);
  for (auto *l : labels)
    if (l->get_text().raw() == text && l->get_mapped()) return l;
  return nullptr;
}

std::vector<std::string> window_test_names(DeviceListWindow &window) {
  std::vector<std::string> out;
  for (const auto &row : window.model().rows()) out.push_back(row.label);
  return out;
}

std::string window_test_tool(const char *name) { return zul::test::find_program(name).value_or(""); }

// The tool's application with its window, on the test display.
class WindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // No session bus and no accessibility bus: GIO would otherwise start
    // one through the X display, and it would outlive the test.
    g_setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zul-usb-devices-test", TRUE);
    g_setenv("GTK_A11Y", "none", TRUE);
    if (!display().ok()) ZUL_SKIP_WITHOUT_PEER(display().reason());
    for (const char *tool : {"xdotool", "xclip", "import"})
      if (window_test_tool(tool).empty()) ZUL_SKIP_WITHOUT_PEER(tool << " is not installed (scripts/deps/tests/usb.txt)");
  }
  void TearDown() override {
    if (app_) {
      for (Gtk::Window *w : app_->get_windows()) w->close();
      window_test_drain();
    }
    g_unsetenv("ZUL_USB_DAEMON_DIR");
  }

  // Starts the application against the daemon in `daemon_dir`.
  DeviceListWindow &open(const std::string &daemon_dir) {
    g_setenv("ZUL_USB_DAEMON_DIR", daemon_dir.c_str(), TRUE);
    app_ = zul::usb_devices::createDeviceListApplication();
    EXPECT_TRUE(app_->register_application());
    app_->activate();
    DeviceListWindow *window = zul::usb_devices::deviceListWindow(app_);
    EXPECT_NE(window, nullptr);
    return *window;
  }

  // A mouse click at a point of `widget`, into the X window of its native
  // (the tool's window, or a popover's own surface).
  bool click(Gtk::Widget &widget, int button) {
    Gtk::Native *native = widget.get_native();
    if (!native) return false;
    auto *top = dynamic_cast<Gtk::Widget *>(native);
    double x = 0, y = 0;
    if (!top || !widget.translate_coordinates(*top, 4, 4, x, y)) return false;
    double sx = 0, sy = 0;
    native->get_surface_transform(sx, sy);
    const std::string id = xid(*native);
    if (id.empty()) return false;
    // The pointer arrives first, as a hand moves it, then the click.
    if (!window_test_run({"xdotool", "mousemove", "--window", id, std::to_string(static_cast<int>(x + sx)),
                          std::to_string(static_cast<int>(y + sy))}))
      return false;
    window_test_drain();
    const bool ok = window_test_run({"xdotool", "click", std::to_string(button)}).has_value();
    window_test_drain();
    return ok;
  }

  // The X window of a native widget.
  static std::string xid(Gtk::Native &native) {
    GdkSurface *surface = native.get_surface()->gobj();
    return GDK_IS_X11_SURFACE(surface) ? std::to_string(gdk_x11_surface_get_xid(surface)) : "";
  }

  bool keys(const std::vector<std::string> &names) {
    std::vector<std::string> argv{"xdotool", "key", "--clearmodifiers"};
    argv.insert(argv.end(), names.begin(), names.end());
    const bool ok = window_test_run(argv).has_value();
    window_test_drain();
    return ok;
  }

  // One display for the process: GTK keeps its connection to the first.
  static zul::testing::TestDisplay &display() {
    static zul::testing::TestDisplay d;
    return d;
  }
  Glib::RefPtr<Gtk::Application> app_;
};

std::string window_test_devices() {
  return wireFrame("device_added 1-1") +
         wireFrame(deviceInfo({"1-1", "512", "9", "0", "1", "64", "7531", "2", "0", "USB Hub", "", "", "1"})) +
         wireFrame(deviceInfo({"1-2", "512", "17", "0", "0", "64", "1452", "4352", "0", "Billboard", "", "", "1"})) +
         wireFrame(deviceInfo({"1-3", "512", "8", "6", "80", "64", "2385", "5736", "0", "Flash Drive", "Kingston", "", "1"})) +
         wireFrame(deviceInfo({"1-4", "272", "3", "1", "1", "8", "1452", "641", "256", "Keyboard", "Apple\\, Inc.", "", "1"})) +
         wireFrame("plugged_eol");
}

}  // namespace

TEST_F(WindowFixture, ListsCopiesAndLosesTheDaemon) {
  zul::test::TempDir dir;
  // Each connection leaves a line in "queries", so activations can be counted.
  ScriptedDaemon daemon(dir.path(), window_test_devices(),
                        "echo q >> \"$(dirname \"$REPLY\")/queries\"; cat \"$REPLY\"; sleep 5");
  if (!daemon.ok()) ZUL_SKIP_WITHOUT_PEER("socat (Debian socat) did not start a scripted daemon");
  const auto queries = [&] { return zul::test::read_file(dir / "queries").size() / 2; };

  DeviceListWindow &window = open(dir.path());
  EXPECT_EQ(window.get_title(), "ZUL - USB devices");
  int w = 0, h = 0;
  window.get_default_size(w, h);
  EXPECT_EQ(w, 740);
  EXPECT_EQ(h, 380);
  window.get_size_request(w, h);
  EXPECT_EQ(w, 600);
  EXPECT_EQ(h, 240);
  ASSERT_TRUE(window_test_pump_until([&] { return window.statusLabel().get_text() == kWindowPrompt; }))
      << window.statusLabel().get_text();
  EXPECT_EQ(window_test_names(window), (std::vector<std::string>{"Flash Drive", "Keyboard"}));
  ASSERT_TRUE(window_test_pump_until([&] { return window_test_cell(window, "Keyboard") != nullptr; }));
  EXPECT_NE(window_test_cell(window, "Keyboard,3,1,1,1452,641,0,0"), nullptr);
  window_test_drain();

  // What a person sees: the two devices and the prompt.
  const std::string shot = std::string(ZUL_USB_DEVICES_TEST_OUT) + "/usb-devices-list.png";
  ASSERT_TRUE(window_test_run({"import", "-window", "root", shot}).has_value());
  EXPECT_GT(zul::test::read_file(shot).size(), 1000u);

  // Ctrl+C without a selected row does nothing; the menu item is disabled.
  EXPECT_FALSE(window.copyActionEnabled());
  ASSERT_TRUE(keys({"ctrl+c"}));
  EXPECT_EQ(window.statusLabel().get_text(), kWindowPrompt);

  // With the flash drive selected, a right-click on the keyboard's row and
  // the context menu's item copy the keyboard.
  window.selectRow(0);
  EXPECT_TRUE(window.copyActionEnabled());
  Gtk::Label *keyboard = window_test_cell(window, "Keyboard");
  ASSERT_NE(keyboard, nullptr);
  ASSERT_TRUE(click(*keyboard, 3));
  ASSERT_TRUE(window_test_pump_until([&] { return window.contextMenu().get_visible(); })) << "no context menu";
  EXPECT_EQ(window.model().clickedRow(), 1);
  Gtk::Widget *item = window_test_find(window.contextMenu(), "Copy filter string");
  ASSERT_NE(item, nullptr) << "no item in the context menu";
  ASSERT_TRUE(window_test_pump_until([&] { return item->get_mapped() && item->get_width() > 0; }));
  window_test_drain();
  ASSERT_TRUE(window_test_run({"import", "-window", "root", std::string(ZUL_USB_DEVICES_TEST_OUT) + "/usb-devices-menu.png"}));
  const std::size_t before_copy = queries();
  ASSERT_TRUE(click(*item, 1));
  ASSERT_TRUE(window_test_pump_until(
      [&] { return window.statusLabel().get_text() == "Copied: Keyboard,3,1,1,1452,641,0,0"; }))
      << window.statusLabel().get_text();
  EXPECT_EQ(window_test_run({"xclip", "-o", "-selection", "clipboard"}), "Keyboard,3,1,1,1452,641,0,0");
  ASSERT_TRUE(window_test_pump_until([&] { return window.model().clickedRow() == -1; }));
  // The menu gave the focus back as it closed: that is no return of the
  // user, so no query replaced the status.
  EXPECT_EQ(queries(), before_copy);
  EXPECT_EQ(window.statusLabel().get_text(), "Copied: Keyboard,3,1,1,1452,641,0,0");

  // Ctrl+C now copies the selected row.
  ASSERT_TRUE(keys({"ctrl+c"}));
  ASSERT_TRUE(window_test_pump_until(
      [&] { return window.statusLabel().get_text() == "Copied: Flash Drive,8,6,80,2385,5736,0,0"; }))
      << window.statusLabel().get_text();
  EXPECT_EQ(window_test_run({"xclip", "-o", "-selection", "clipboard"}), "Flash Drive,8,6,80,2385,5736,0,0");

  // "Show all" shows the hub and the billboard without a new query, in spec order.
  const std::size_t before = queries();
  window.showAllButton().set_active(true);
  EXPECT_EQ(window_test_names(window), (std::vector<std::string>{"USB Hub", "Billboard", "Flash Drive", "Keyboard"}));
  window.showAllButton().set_active(false);
  EXPECT_EQ(window_test_names(window), (std::vector<std::string>{"Flash Drive", "Keyboard"}));
  EXPECT_EQ(queries(), before);

  // Another window takes the focus and gives it back: a new query.
  Gtk::Window other;
  other.set_title("other");
  other.present();
  ASSERT_TRUE(window_test_pump_until([&] { return !window.is_active() && window.away(); })) << "the focus did not move";
  // The user comes back: the focus returns to the tool's window (what a
  // window manager does on a click; there is none here).
  ASSERT_TRUE(window_test_run({"xdotool", "windowfocus", xid(window)}));
  ASSERT_TRUE(window_test_pump_until([&] { return queries() > before; })) << "no query on activation";
  ASSERT_TRUE(window_test_pump_until([&] { return window.statusLabel().get_text() == kWindowPrompt; }));
  other.close();

  // The daemon goes away: Refresh empties the list and says so.
  daemon.stop();
  window.refreshButton().activate();
  ASSERT_TRUE(window_test_pump_until([&] { return window.statusLabel().get_text() == kWindowNotRunning; }))
      << window.statusLabel().get_text();
  EXPECT_TRUE(window.model().rows().empty());
  EXPECT_EQ(g_list_model_get_n_items(G_LIST_MODEL(window.table().get_model()->gobj())), 0u);
  EXPECT_FALSE(window.copyActionEnabled());
}

TEST_F(WindowFixture, SimulatorWithoutDevicesThenStopped) {
  zul::usb_devices::test::SimDaemon sim;
  if (!sim.ok()) ZUL_SKIP_WITHOUT_PEER(sim.reason());
  DeviceListWindow &window = open(sim.socketDir());
  // A simulator without a device script has no USB ports: the list is empty.
  ASSERT_TRUE(window_test_pump_until([&] { return window.statusLabel().get_text() == "No USB devices found."; }))
      << window.statusLabel().get_text();

  sim.stop();
  window.refreshButton().activate();
  ASSERT_TRUE(window_test_pump_until([&] { return window.statusLabel().get_text() == kWindowNotRunning; }))
      << window.statusLabel().get_text();
  EXPECT_TRUE(window.model().rows().empty());

  // Closing the window leaves the application without windows: it ends.
  window.close();
  window_test_drain();
  EXPECT_TRUE(app_->get_windows().empty());
}

TEST_F(WindowFixture, SimulatorDevicesCopiedThenStopped) {
  zul::usb_devices::test::SimDaemon sim("none", zul::usb_devices::test::kSimDevices);
  if (!sim.ok()) ZUL_SKIP_WITHOUT_PEER(sim.reason());
  DeviceListWindow &window = open(sim.socketDir());
  ASSERT_TRUE(window_test_pump_until([&] { return window.statusLabel().get_text() == kWindowPrompt; }))
      << window.statusLabel().get_text();
  EXPECT_EQ(window_test_names(window), (std::vector<std::string>{"Flash Drive", "Keyboard"}));
  ASSERT_TRUE(window_test_pump_until([&] { return window_test_cell(window, "Keyboard") != nullptr; }));
  window_test_drain();
  const std::string out = ZUL_USB_DEVICES_TEST_OUT;
  ASSERT_TRUE(window_test_run({"import", "-window", "root", out + "/usb-devices-sim-list.png"}));

  // A click selects the keyboard's row, Ctrl+C copies it.
  Gtk::Label *keyboard = window_test_cell(window, "Keyboard");
  ASSERT_NE(keyboard, nullptr);
  ASSERT_TRUE(click(*keyboard, 1));
  ASSERT_TRUE(window_test_pump_until([&] { return window.model().selectedRow() == 1; }));
  ASSERT_TRUE(keys({"ctrl+c"}));
  ASSERT_TRUE(window_test_pump_until(
      [&] { return window.statusLabel().get_text() == "Copied: Keyboard,3,1,1,1133,49948,0,0"; }))
      << window.statusLabel().get_text();
  EXPECT_EQ(window_test_run({"xclip", "-o", "-selection", "clipboard"}), "Keyboard,3,1,1,1133,49948,0,0");

  // The daemon stops: the list empties and says it is not running.
  sim.stop();
  window.refreshButton().activate();
  ASSERT_TRUE(window_test_pump_until([&] { return window.statusLabel().get_text() == kWindowNotRunning; }))
      << window.statusLabel().get_text();
  EXPECT_TRUE(window.model().rows().empty());
  window_test_drain();
  ASSERT_TRUE(window_test_run({"import", "-window", "root", out + "/usb-devices-not-running.png"}));
}

namespace {

// The program as a person starts it from a terminal on a desktop (the test
// display): what each command line says on standard error and its exit
// status. An argument once drew a GLib critical ("This application can not
// open files") and no word of what to do.
// Every answer the status line gives is read whole, at the window's first
// size and at its smallest: the message is all a person has to go on. It
// was cut at its end ("...belongs to another u…") with no way to read the
// rest.
TEST_F(WindowFixture, EveryStatusIsReadWholeAtEitherSize) {
  struct Case {
    const char *what;
    std::optional<std::string> reply;  // the scripted daemon's answer; none: no daemon
    const char *script;
    std::optional<uid_t> uid;
    std::string said;
  };
  const std::string failed = "Couldn't read the USB device list: ";
  std::vector<Case> cases = {
      {"no daemon", std::nullopt, "", std::nullopt, kWindowNotRunning},
      {"closed at once", "", "true", std::nullopt, failed + "the USB service closed the connection"},
      {"not a header", "zzzz", "cat \"$REPLY\"; sleep 5", std::nullopt, failed + "unexpected reply from the USB service"},
      {"refused", wireFrame("error not_authorized denied"), "cat \"$REPLY\"; sleep 5", std::nullopt,
       "Only the user signed in at this computer can list its USB devices."},
  };
  // A daemon of another user needs root to start one.
  if (::geteuid() == 0)
    cases.push_back({"another user's socket", "", "sleep 5", uid_t{65534},
                     failed + "the USB service socket belongs to another user"});
  zul::test::TempDir first;
  DeviceListWindow &window = open(first.path());
  for (const auto &[w, h] : {std::pair{740, 380}, std::pair{600, 240}}) {
    window.set_default_size(w, h);
    ASSERT_TRUE(window_test_pump_until([&] { return window.get_width() == w; })) << window.get_width();
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(w) + "x" + std::to_string(h));
      zul::test::TempDir dir;
      ::chmod(dir.path().c_str(), 0777);  // the other user's daemon makes its socket there
      std::optional<ScriptedDaemon> daemon;
      if (c.reply) {
        daemon.emplace(dir.path(), *c.reply, c.script, c.uid);
        if (!daemon->ok()) ZUL_SKIP_WITHOUT_PEER("socat (Debian socat) did not start a scripted daemon");
      }
      g_setenv("ZUL_USB_DAEMON_DIR", dir.path().c_str(), TRUE);
      window.refreshButton().activate();
      ASSERT_TRUE(window_test_pump_until([&] { return window.statusLabel().get_text().raw() == c.said; }))
          << window.statusLabel().get_text();
      window_test_drain();
      Gtk::Label &status = window.statusLabel();
      EXPECT_FALSE(status.get_layout()->is_ellipsized()) << "the status is cut short";
      // Whole inside the window, and as wide as its text wants or wrapped.
      graphene_point_t at{0, 0}, inside{};
      ASSERT_TRUE(gtk_widget_compute_point(GTK_WIDGET(status.gobj()), GTK_WIDGET(window.gobj()), &at, &inside));
      EXPECT_LE(inside.x + static_cast<float>(status.get_width()), static_cast<float>(window.get_width()));
      EXPECT_LE(inside.y + static_cast<float>(status.get_height()), static_cast<float>(window.get_height()));
      int text_w = 0, text_h = 0;
      status.get_layout()->get_pixel_size(text_w, text_h);
      EXPECT_LE(text_w, status.get_width());
      EXPECT_LE(text_h, status.get_height());
    }
  }
}

TEST_F(WindowFixture, CommandLineArgumentsFromATerminal) {
  struct Case {
    std::vector<std::string> args;
    bool display;      // run with the test's display, else with none at all
    int status;
    const char *said;  // in the output, both streams
  };
  // Without a display (a terminal over ssh, a console) the command line is
  // still answered: --help and a misspelt option said only "cannot open
  // display".
  const Case cases[] = {
      {{"1-1"}, true, 1, "unexpected argument '1-1': the tool takes no arguments"},
      {{"--", "-x"}, true, 1, "unexpected argument '-x': the tool takes no arguments"},
      {{"--bogus"}, true, 1, "Unknown option --bogus"},
      {{"--help"}, true, 0, "Usage:"},
      {{"--help"}, false, 0, "Lists the USB devices of this computer"},
      {{"--bogus"}, false, 1, "Unknown option --bogus (--help lists its options)"},
      {{"1-1"}, false, 1, "unexpected argument '1-1': the tool takes no arguments"},
      {{}, false, 1, "cannot open a display: the tool is a window; run it in a desktop session"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> argv = {ZUL_USB_DEVICES_PROGRAM};
    if (!c.display) argv = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", ZUL_USB_DEVICES_PROGRAM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(std::string(c.display ? "with a display: " : "without a display: ") + argv.back());
    auto r = zul::test::run_oracle(argv);
    ASSERT_TRUE(r);
    const std::string said = r->out + r->err;
    EXPECT_EQ(r->exit_status, c.status) << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_EQ(said.find("CRITICAL"), std::string::npos) << said;
    EXPECT_EQ(said.find("Gtk-WARNING"), std::string::npos) << said;
  }
}

}  // namespace
