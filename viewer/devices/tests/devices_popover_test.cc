// The Devices button and its popover on a real display (DISPLAY, else a
// private Xvfb): the sections follow the statuses, the microphone's level
// comes from a real pipeline while its row shows, the USB rows report the
// user's wishes, and the camera preview shows frames from videotestsrc
// behind a device provider registered here (or "Camera unavailable" for a
// name no provider lists). A screenshot of the popover stays in the
// test's build folder.
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <gtkmm/spinner.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>
#include <gtkmm/init.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/command_line.hpp"
#include "devices/gtk/devices_popover.hpp"
#include "platform/user_defaults.hpp"
#include "support/gtk_snapshot.hpp"
#include "support/temp_dir.h"
#include "support/xvfb.hpp"

#include "platform/helpers.hpp"
#include "devices/gtk/printer_button.hpp"

// Last: X11's macros would clash with names above.
#include <gdk/x11/gdkx.h>

#include "support/gtk_pointer.hpp"
#include "support/peer_skip.hpp"

// A device provider with one camera, "Zul Test Camera", whose element is a
// videotestsrc at two formats (the smaller one is what the preview asks).
extern "C" {
typedef struct {
  GstDevice parent;
} ZulTestCamera;
typedef struct {
  GstDeviceClass parent_class;
} ZulTestCameraClass;
G_DEFINE_TYPE(ZulTestCamera, zul_test_camera, GST_TYPE_DEVICE)
static GstElement *zul_test_camera_create_element(GstDevice *, const gchar *name) {
  return gst_element_factory_make("videotestsrc", name);
}
static void zul_test_camera_class_init(ZulTestCameraClass *klass) {
  GST_DEVICE_CLASS(klass)->create_element = zul_test_camera_create_element;
}
static void zul_test_camera_init(ZulTestCamera *) {}

typedef struct {
  GstDeviceProvider parent;
} ZulTestCameraProvider;
typedef struct {
  GstDeviceProviderClass parent_class;
} ZulTestCameraProviderClass;
G_DEFINE_TYPE(ZulTestCameraProvider, zul_test_camera_provider, GST_TYPE_DEVICE_PROVIDER)
static GList *zul_test_camera_provider_probe(GstDeviceProvider *) {
  GstCaps *caps = gst_caps_from_string(
      "video/x-raw,width=640,height=480,framerate=30/1; video/x-raw,width=160,height=120,framerate=15/1");
  GObject *device = G_OBJECT(g_object_new(zul_test_camera_get_type(), "display-name", "Zul Test Camera",
                                          "device-class", "Video/Source", "caps", caps, nullptr));
  gst_caps_unref(caps);
  return g_list_append(nullptr, gst_object_ref_sink(device));
}
static void zul_test_camera_provider_class_init(ZulTestCameraProviderClass *klass) {
  GST_DEVICE_PROVIDER_CLASS(klass)->probe = zul_test_camera_provider_probe;
  gst_device_provider_class_set_static_metadata(GST_DEVICE_PROVIDER_CLASS(klass), "Zul test cameras",
                                                "Video/Source", "One test camera", "zul");
}
static void zul_test_camera_provider_init(ZulTestCameraProvider *) {}
}

namespace zul::viewer::devices {
namespace {

// Waits in the main loop (the shared helper's 20 ms tick looks at `done`
// again) instead of spinning it, which took a core from the X server.
bool popover_settle(const std::function<bool()> &done, int seconds = 15) {
  return zul::testing::pointer_settle(done, std::chrono::seconds(seconds));
}

// The first widget under `root` that `match` accepts.
Gtk::Widget *popover_find(Gtk::Widget &root, const std::function<bool(Gtk::Widget &)> &match) {
  if (match(root)) return &root;
  for (Gtk::Widget *child = root.get_first_child(); child != nullptr; child = child->get_next_sibling())
    if (Gtk::Widget *found = popover_find(*child, match)) return found;
  return nullptr;
}

Gtk::Label *popover_label(Gtk::Widget &root, const std::string &text) {
  return dynamic_cast<Gtk::Label *>(popover_find(root, [&](Gtk::Widget &w) {
    auto *label = dynamic_cast<Gtk::Label *>(&w);
    return label && label->get_text().raw() == text;
  }));
}

// The texts of every label under `root`, in order.
std::vector<std::string> popover_texts(Gtk::Widget &root) {
  std::vector<std::string> out;
  popover_find(root, [&](Gtk::Widget &w) {
    if (auto *label = dynamic_cast<Gtk::Label *>(&w); label && !label->get_text().empty())
      out.push_back(label->get_text());
    return false;
  });
  return out;
}

UsbDevice popover_usb(const std::string &id, const std::string &name, std::uint32_t status, bool auto_share) {
  UsbDeviceInfo info;
  info.device_spec = id;
  info.name = name;
  info.status = status;
  info.supports_auto_share = auto_share;
  info.auto_share_key = id + "-key";
  info.filter_string = id + "-filter";
  return UsbDevice(info);
}

struct DevicesPopoverFixture : ::testing::Test {
  static zul::testing::TestDisplay &display() {
    static zul::testing::TestDisplay shared;
    return shared;
  }

  void SetUp() override {
    if (!display().ok()) ZUL_SKIP_WITHOUT_PEER(display().reason());
    static bool initialised = false;
    if (!initialised) {
      g_setenv("GDK_BACKEND", "x11", TRUE);
      gtk_init();
      Gtk::init_gtkmm_internals();
      gst_init(nullptr, nullptr);
      gst_device_provider_register(nullptr, "zultestcameras", GST_RANK_PRIMARY,
                                   zul_test_camera_provider_get_type());
      initialised = true;
    }
    context.settings = &settings;
    context.status = status;
    context.usb = &usb;
    context.loop = &loop;
    context.webcam_in_use = [this] { return webcam_in_use; };
    context.share = [this](const UsbDevice &d, bool on) { shares.push_back(d.id() + (on ? " on" : " off")); };
    context.set_auto_connect = [this](bool on, const UsbDevice &d) {
      shares.push_back(d.id() + (on ? " auto" : " manual"));
    };
    context.copy_filter = [this](const UsbDevice &d) { shares.push_back(d.raw_item.filter_string); };
    context.mic_source = "audiotestsrc wave=square volume=1.0";
  }

  void TearDown() override {
    if (window) {
      window->unset_child();
      window->destroy();
      window.reset();
    }
    button.reset();
    popover_settle([] { return g_main_context_pending(nullptr) == FALSE; }, 2);
  }

  // The button in a window, its popover open.
  void open() {
    button = std::make_unique<DevicesButton>(context, nullptr);
    window = std::make_unique<Gtk::Window>();
    window->set_default_size(400, 80);
    window->set_child(*button);
    window->present();
    ASSERT_TRUE(popover_settle([&] { return window->get_mapped(); }));
    button->open();
    ASSERT_TRUE(popover_settle([&] { return button->content() && button->content()->get_mapped(); }));
  }

  zul::test::TempDir dir;
  UserDefaults defaults{dir.path() + "/defaults.ini"};
  Settings settings{CommandLineOptions{}, defaults};
  std::shared_ptr<SessionStatus> status = std::make_shared<SessionStatus>();
  UsbDevices usb{defaults};
  GlibMainLoop loop{nullptr};
  bool webcam_in_use = false;
  std::vector<std::string> shares;
  DevicesContext context;
  std::unique_ptr<DevicesButton> button;
  std::unique_ptr<Gtk::Window> window;
};

TEST_F(DevicesPopoverFixture, SectionsFollowTheStatusesAndTheButtonItsRules) {
  // Nothing offered: disabled, no dot.
  button = std::make_unique<DevicesButton>(context, nullptr);
  EXPECT_FALSE(button->get_sensitive());
  EXPECT_FALSE(button->dot_shown());
  // A camera in use elsewhere: the dot, still disabled.
  webcam_in_use = true;
  button->refresh();
  EXPECT_TRUE(button->dot_shown());
  EXPECT_FALSE(button->get_sensitive());
  webcam_in_use = false;
  button.reset();

  // Only the smart card, busy: one greyed toggle with its tooltip.
  status->smartcard.set(1);
  open();
  EXPECT_TRUE(button->get_sensitive());
  EXPECT_EQ(popover_texts(*button->content()), std::vector<std::string>{"Smartcard"});
  Gtk::Widget *row = popover_label(*button->content(), "Smartcard")->get_parent();
  EXPECT_FALSE(row->get_sensitive());
  EXPECT_EQ(row->get_tooltip_text(), "Smartcard is busy.");
  status->smartcard.set(2);
  button->refresh();
  row = popover_label(*button->content(), "Smartcard")->get_parent();
  EXPECT_TRUE(row->get_sensitive());
  EXPECT_EQ(row->get_tooltip_text(), "");

  // Speakers and USB offered while the service does not answer: what is
  // wrong and what to do (it said "No devices connected").
  status->audio.set(2);
  usb.set_session_allows_sharing(true);
  button->refresh();
  const auto texts = popover_texts(*button->content());
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 4),
            (std::vector<std::string>{"Speakers", "Smartcard", "Removable devices", "USB service isn't responding"}));
  EXPECT_TRUE(texts[4].starts_with("Start it with \"sudo systemctl start ")) << texts[4];
  // Not installed: the section still shows, to say so.
  usb.set_service_status(0);
  button->refresh();
  EXPECT_EQ(popover_texts(*button->content()).back(), "Install it with \"sudo ivousbd-IOUSBHost install\".");
  // The service answering, without devices.
  usb.set_service_status(3);
  usb.set_sharing_available(true);
  button->refresh();
  EXPECT_EQ(popover_texts(*button->content()),
            (std::vector<std::string>{"Speakers", "Smartcard", "Removable devices", "No devices connected"}));
}

TEST_F(DevicesPopoverFixture, MicrophoneLevelRunsOnlyWhileItsRowShows) {
  status->mic.set(6);
  settings.set_microphone(true);
  open();
  EXPECT_TRUE(button->dot_shown()) << "an active microphone";
  ASSERT_NE(button->content()->input_level(), nullptr);
  // A full-scale square wave reads as the top of the bar.
  ASSERT_TRUE(popover_settle([&] {
    auto *level = button->content()->input_level();
    return level && level->get_value() > 0.99;
  }));
  settings.set_microphone(false);
  button->refresh();
  EXPECT_EQ(button->content()->input_level(), nullptr);
  EXPECT_EQ(popover_label(*button->content(), "Input Level"), nullptr);
  // Closed: the content (and any monitor) goes.
  button->close();
  ASSERT_TRUE(popover_settle([&] { return button->content() == nullptr; }));
}

TEST_F(DevicesPopoverFixture, UsbRowsReportWishesAndKeepTheModelsValues) {
  usb.set_session_allows_sharing(true);
  usb.set_sharing_available(true);
  usb.set_devices({popover_usb("1-1", "Flash Drive", 1, true), popover_usb("1-2", "Printer", 2, false),
                   popover_usb("1-3", "Secure Token", 0, false)});
  usb.set_enrolled(true, usb.devices()[0]);
  open();
  EXPECT_TRUE(button->dot_shown()) << "a device is being shared";
  auto rows = std::vector<ShareableDeviceRow *>{};
  popover_find(*button->content(), [&](Gtk::Widget &w) {
    if (auto *r = dynamic_cast<ShareableDeviceRow *>(&w)) rows.push_back(r);
    return false;
  });
  ASSERT_EQ(rows.size(), 2u);
  // The remembered device shows its ticked checkbox; the busy one none,
  // and its switch is greyed with the tooltip.
  ASSERT_NE(rows[0]->auto_connect(), nullptr);
  EXPECT_TRUE(rows[0]->auto_connect()->get_active());
  EXPECT_EQ(rows[1]->auto_connect(), nullptr);
  EXPECT_FALSE(rows[1]->share_switch().get_sensitive());
  EXPECT_EQ(rows[1]->share_switch().get_tooltip_text(), "Device is in use.");
  // A flip reports the wish once; the switch waits for the model.
  rows[0]->share_switch().set_active(true);
  EXPECT_EQ(shares, std::vector<std::string>{"1-1 on"});
  ASSERT_TRUE(popover_settle([&] { return !rows[0]->share_switch().get_active(); }));
  rows[0]->auto_connect()->set_active(false);
  EXPECT_EQ(shares.back(), "1-1 manual");
  EXPECT_TRUE(rows[0]->auto_connect()->get_active());

  // The forbidden device sits in the collapsed list, which stays as left.
  EXPECT_FALSE(button->content()->forbidden_expanded());
  ASSERT_NE(popover_label(*button->content(), "Not shareable"), nullptr);
  button->content()->set_forbidden_expanded(true);
  ForbiddenDeviceRow *forbidden = nullptr;
  popover_find(*button->content(), [&](Gtk::Widget &w) {
    forbidden = forbidden ? forbidden : dynamic_cast<ForbiddenDeviceRow *>(&w);
    return false;
  });
  ASSERT_NE(forbidden, nullptr);
  forbidden->copy().press();
  forbidden->copy().release(9, 0);
  EXPECT_EQ(shares.back(), "1-3-filter");
  EXPECT_TRUE(forbidden->copy().copied());
  ASSERT_TRUE(popover_settle([&] {
    return button->content()->get_width() > 0 && popover_label(*button->content(), "Secure Token")->get_mapped();
  }));
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  popover_settle([&] { return std::chrono::steady_clock::now() > until; });
  EXPECT_TRUE(zul::testing::save_widget_png(GTK_WIDGET(button->content()->gobj()),
                                            std::string(ZULVIEWER_DEVICES_SHOTS) + "/devices-popover.png"));
  button->close();
  ASSERT_TRUE(popover_settle([&] { return button->content() == nullptr; }));
  button->open();
  ASSERT_TRUE(popover_settle([&] { return button->content() != nullptr; }));
  EXPECT_TRUE(button->content()->forbidden_expanded()) << "the list reopens as it was left";
}

TEST_F(DevicesPopoverFixture, ForbiddenRowCopiesOnAClickOrShortDragOnly) {
  if (!zul::testing::has_xdotool()) ZUL_SKIP_WITHOUT_PEER("xdotool is not installed (Debian package xdotool)");
  usb.set_session_allows_sharing(true);
  usb.set_sharing_available(true);
  usb.set_devices({popover_usb("2-1", "Secure Token", 0, false)});
  // The row itself in a window, so the pointer's path is the row's alone.
  int copies = 0;
  // The mark's second on a clock of the test's own: no race with the pointer.
  ManualMainLoop marks;
  auto row = std::make_unique<ForbiddenDeviceRow>(usb.devices()[0], marks, [&] { ++copies; });
  row->set_size_request(300, 40);
  window = std::make_unique<Gtk::Window>();
  window->set_child(*row);
  window->present();
  ASSERT_TRUE(popover_settle([&] { return window->get_mapped() && row->get_width() > 0; }));
  const std::string xid = std::to_string(gdk_x11_surface_get_xid(window->get_surface()->gobj()));
  double sx = 0, sy = 0;
  window->get_surface_transform(sx, sy);
  const int x = static_cast<int>(sx) + 40, y = static_cast<int>(sy) + 20;
  struct Case {
    int dx;
    int copies;
  } cases[] = {{0, 1}, {9, 2}, {10, 2}, {-12, 2}};
  for (const Case &c : cases) {
    const int before = copies;
    ASSERT_TRUE(
        zul::testing::run_xdotool({"mousemove", "--window", xid, std::to_string(x + 3), std::to_string(y + 3)}));
    ASSERT_TRUE(zul::testing::run_xdotool(
        {"mousemove", "--window", xid, "--sync", std::to_string(x), std::to_string(y), "mousedown", "1"}));
    if (c.dx != 0) {
      ASSERT_TRUE(zul::testing::run_xdotool(
          {"mousemove", "--window", xid, "--sync", std::to_string(x + c.dx), std::to_string(y)}));
    }
    EXPECT_NEAR(row->get_opacity(), 0.5, 0.01) << "dimmed while pressed";
    ASSERT_TRUE(zul::testing::run_xdotool({"mouseup", "1"}));
    const bool copied_now = copies > before;
    EXPECT_EQ(copies, c.copies) << "a drag of " << c.dx;
    EXPECT_EQ(row->get_opacity(), 1.0);
    if (copied_now) {
      EXPECT_TRUE(row->copy().copied());
      EXPECT_EQ(row->icon().symbol(), "doc.on.clipboard");
    }
  }
  // The mark goes a second after the copy.
  marks.advance(std::chrono::milliseconds(999));
  EXPECT_TRUE(row->copy().copied());
  marks.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(row->copy().copied());
  EXPECT_EQ(row->icon().symbol(), "doc.on.doc");

  // The keyboard copies as a click does: the row is one button for
  // assistive technologies (named by the device), reached with Tab and
  // pressed with Return or Space.
  auto *button = dynamic_cast<Gtk::Button *>(
      popover_find(*row, [](Gtk::Widget &w) { return dynamic_cast<Gtk::Button *>(&w) != nullptr; }));
  ASSERT_NE(button, nullptr) << "the row offers nothing the keyboard can press";
  EXPECT_EQ(gtk_accessible_get_accessible_role(GTK_ACCESSIBLE(button->gobj())), GTK_ACCESSIBLE_ROLE_BUTTON);
  button->grab_focus();
  ASSERT_TRUE(popover_settle([&] { return button->has_focus(); }));
  for (const char *key : {"Return", "space"}) {
    const int before = copies;
    ASSERT_TRUE(zul::testing::run_xdotool({"key", "--window", xid, key}));
    ASSERT_TRUE(popover_settle([&] { return copies > before; })) << key << " copied nothing";
    EXPECT_EQ(copies, before + 1) << key;
    EXPECT_TRUE(row->copy().copied()) << key;
  }
  window->unset_child();
  row.reset();
}

TEST_F(DevicesPopoverFixture, CameraPreviewShowsFramesOrSaysUnavailable) {
  status->cam.set(2);
  status->webcams.set({"Zul Test Camera", "Missing Camera"});
  settings.set_webcam(std::string("Zul Test Camera"));
  // A progress indicator turns while the camera is being opened, and
  // only then.
  const auto turning = [&] {
    auto *spinner = dynamic_cast<Gtk::Spinner *>(popover_find(*button->content()->preview(), [](Gtk::Widget &w) {
      return dynamic_cast<Gtk::Spinner *>(&w) != nullptr;
    }));
    return spinner && spinner->get_visible() && spinner->get_spinning();
  };
  open();
  ASSERT_NE(button->content()->preview(), nullptr);
  ASSERT_TRUE(popover_settle([&] { return button->content()->preview()->state() == WebcamState::Ready; }, 30));
  EXPECT_FALSE(turning()) << "the camera shows: no progress indicator";
  auto paintable = button->content()->preview()->picture().get_paintable();
  ASSERT_TRUE(paintable);
  // The smaller of the camera's two formats.
  EXPECT_EQ(paintable->get_intrinsic_width(), 160);
  EXPECT_EQ(paintable->get_intrinsic_height(), 120);

  // A camera no provider lists: "Camera unavailable".
  settings.set_webcam(std::string("Missing Camera"));
  button->refresh();
  EXPECT_EQ(button->content()->preview()->state(), WebcamState::Loading);
  EXPECT_TRUE(turning()) << "opening the camera: the progress indicator turns";
  ASSERT_TRUE(popover_settle([&] { return button->content()->preview()->state() == WebcamState::Failed; }));
  EXPECT_NE(popover_label(*button->content()->preview(), "Camera unavailable"), nullptr);
  EXPECT_FALSE(turning()) << "unavailable: no progress indicator";
  // "None": no preview; in use elsewhere: no preview, the picker greyed.
  settings.set_webcam(std::nullopt);
  button->refresh();
  EXPECT_EQ(button->content()->preview(), nullptr);
  settings.set_webcam(std::string("Zul Test Camera"));
  webcam_in_use = true;
  button->refresh();
  EXPECT_EQ(button->content()->preview(), nullptr);
  Gtk::Widget *row = popover_label(*button->content(), "Camera")->get_parent()->get_parent();
  EXPECT_FALSE(row->get_sensitive());
  EXPECT_EQ(row->get_tooltip_text(), "Webcam is in use.");
}

// The Printer button follows the print queue by itself: disabled while it
// is empty, the count in its badge, a row per fetch with its received size,
// "Cancel All" from two fetches on (clicked with the real pointer: one
// cancel per job), and the list closes when the last fetch leaves.
TEST_F(DevicesPopoverFixture, PrinterButtonListsFetchesAndCancelsThem) {
  if (!zul::testing::has_xdotool()) ZUL_SKIP_WITHOUT_PEER("xdotool is not installed");
  PrintQueue queue;
  std::vector<std::string> cancelled;
  auto printer = std::make_unique<PrinterButton>(
      queue,
      [&](const std::string &id) {
        cancelled.push_back(id);
        queue.remove(id);
      },
      nullptr);
  EXPECT_FALSE(printer->get_sensitive());
  EXPECT_EQ(printer->badge_text(), "");
  queue.add("job-1");
  ASSERT_TRUE(popover_settle([&] { return printer->get_sensitive() && printer->badge_text() == "1"; }));

  window = std::make_unique<Gtk::Window>();
  window->set_default_size(400, 80);
  window->set_child(*printer);
  window->present();
  ASSERT_TRUE(popover_settle([&] { return window->get_mapped() && printer->get_width() > 0; }));
  printer->open();
  ASSERT_TRUE(popover_settle([&] { return printer->content() && printer->content()->get_mapped(); }));
  EXPECT_NE(popover_label(*printer->content(), "Document job-1"), nullptr);
  EXPECT_EQ(printer->cancel_all(), nullptr) << "one fetch: no Cancel All";
  queue.update("job-1", 12000);
  ASSERT_TRUE(popover_settle([&] {
    return printer->content() && popover_label(*printer->content(), "Retrieving " + format_file_size(12000));
  }));

  queue.add("job-2");
  ASSERT_TRUE(popover_settle([&] { return printer->cancel_all() != nullptr && printer->badge_text() == "2"; }));
  ASSERT_TRUE(printer->presented());
  ASSERT_TRUE(zul::testing::click_widget(GTK_WIDGET(printer->cancel_all()->gobj())));
  ASSERT_TRUE(popover_settle([&] { return !printer->presented() && !printer->get_sensitive(); }));
  std::sort(cancelled.begin(), cancelled.end());
  EXPECT_EQ(cancelled, (std::vector<std::string>{"job-1", "job-2"}));
  EXPECT_EQ(printer->badge_text(), "");
  window->unset_child();
  printer.reset();
}

}  // namespace
}  // namespace zul::viewer::devices
