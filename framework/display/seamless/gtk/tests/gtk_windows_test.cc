// The seamless windows on GTK under Xvfb with openbox: places, stacking as
// the window manager reports it, a move by another client, Super+H.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

// GoogleTest before X11, whose macros (None, Bool) would clash with its names.
#include <gtest/gtest.h>
#include "support/peer_skip.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <gdk/x11/gdkx.h>
#include <sys/stat.h>

#include <support/temp_dir.h>
#include <zul/seamless/shim_bundle.hpp>
#include <gtk/gtk.h>

#include <zul/display/pipeline/frame_provider.hpp>
#include <zul/display/pipeline/image.hpp>
#include <zul/display/render/gl_renderer.hpp>
#include <zul/display/render/render_system.hpp>
#include <zul/display/render_config.hpp>
#include <zul/seamless/gtk_platform.hpp>
#include <zul/seamless/handler.hpp>

#include "manual_scheduler.hpp"
#include "support/gl_render_system.hpp"
#include "support/xvfb.hpp"

namespace {

namespace zs = zul::seamless;

// openbox on the test display, stopped with the test program.
class GtkWindowManager {
 public:
  GtkWindowManager() {
    gchar *openbox = g_find_program_in_path("openbox");
    if (openbox == nullptr) return;
    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      execl(openbox, "openbox", "--sm-disable", static_cast<char *>(nullptr));
      _exit(127);
    }
    g_free(openbox);
  }
  ~GtkWindowManager() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

std::string gtk_run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  return out;
}

class GtkKeys : public zs::SeamlessInput {
 public:
  void send_keyboard_event(const zs::KeyEventRecord &e, std::uint8_t kind) override {
    keys.emplace_back(e.key_code, kind);
    records.push_back(e);
  }
  void release_held_keys() override { ++releases; }
  std::optional<std::pair<std::int32_t, std::int32_t>> compute_scroll_wheel_event(const zs::ScrollEventRecord &) override {
    return std::nullopt;
  }
  int releases = 0;
  std::vector<std::pair<std::uint16_t, std::uint8_t>> keys;
  std::vector<zs::KeyEventRecord> records;
};

class SeamlessGtk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static zul::testing::TestDisplay display;
    if (!display.ok()) {
      skip_ = display.reason();
      return;
    }
    if (g_find_program_in_path("openbox") == nullptr || g_find_program_in_path("xdotool") == nullptr) {
      skip_ = "openbox or xdotool is not installed (Debian packages openbox, xdotool)";
      return;
    }
    static GtkWindowManager wm;
    if (!gtk_init_check()) {
      skip_ = "GTK could not open the display";
      return;
    }
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
      skip_ = "not an X11 display";
      return;
    }
    // The window manager owns the display once it sets its check window.
    Display *x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    const Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
    for (int i = 0; i < 200; ++i) {
      Atom type;
      int format;
      unsigned long n = 0, after;
      unsigned char *data = nullptr;
      XGetWindowProperty(x, DefaultRootWindow(x), check, 0, 1, False, XA_WINDOW, &type, &format, &n, &after, &data);
      if (data) XFree(data);
      if (n == 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    skip_ = "openbox did not start";
  }
  void SetUp() override {
    if (!skip_.empty()) ZUL_SKIP_WITHOUT_PEER(skip_);
    // Shim bundles, logs and the broker's socket stay inside the test.
    ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);
    ::setenv("ZUL_LOG_DIR", home.path().c_str(), 1);
    zs::install_gtk_platform();
    clock = std::make_shared<seamless_test::ManualScheduler>();
    zs::set_main_scheduler(clock);
    state = std::make_shared<zs::ConnState>();
    zs::register_state(state);
    state->set_active(true);
    state->command_sender.set([this](std::int32_t c, std::uint64_t w) { commands.emplace_back(c, w, zs::WindowRect{}); });
    state->rect_command_sender.set([this](std::int32_t c, std::uint64_t w, std::int32_t x, std::int32_t y,
                                          std::uint32_t width, std::uint32_t height) {
      commands.emplace_back(c, w, zs::WindowRect{x, y, width, height});
    });
    state->shim_event_handler.set([this](std::string name, std::uint64_t v, std::uint64_t) {
      shim_events.emplace_back(std::move(name), v);
    });
    keys = std::make_shared<GtkKeys>();
    state->set_input_handler(keys);
    zs::with_handler(state, [](zs::MacosPlatformHandler &) {});
    handler = zs::handler_of(state->id());
    ASSERT_NE(handler, nullptr);
    handler->set_head_size(1280, 1024);
    handler->set_server_layout({{"head", 0, 0, 1280, 1024, std::nullopt}});
  }
  void TearDown() override {
    if (state) zs::shutdown_handler(state);
    pump(50);
    zs::set_main_scheduler(nullptr);
    zs::set_platform(nullptr);
  }
  // Runs GTK's main context for about ms milliseconds.
  void pump(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  template <typename F>
  bool pump_until(F done, int ms = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }
  static zs::WindowData record(std::uint64_t id, std::int32_t x, std::int32_t y, std::uint32_t z) {
    zs::WindowData r;
    r.window_id = id;
    r.title = "win";
    r.process_name = "app.exe";
    r.process_id = 9;
    r.x = x;
    r.y = y;
    r.width = 300;
    r.height = 200;
    r.state = 1;
    r.z_order = z;
    return r;
  }
  // The X window of a mirrored window, found by its title.
  static Window xid_of(std::uint64_t id) {
    const std::string out = gtk_run("xdotool search --name '\\[wid:" + std::to_string(id) + "\\]$' 2>/dev/null");
    return out.empty() ? 0 : static_cast<Window>(std::stoul(out));
  }
  static std::pair<int, int> root_position(Window w) {
    Display *x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    Window child;
    int rx = -1, ry = -1;
    XTranslateCoordinates(x, w, DefaultRootWindow(x), 0, 0, &rx, &ry, &child);
    return {rx, ry};
  }
  // Our windows in the window manager's stacking order, bottom first.
  static std::vector<Window> stacking(const std::vector<Window> &ours) {
    Display *x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char *data = nullptr;
    XGetWindowProperty(x, DefaultRootWindow(x), XInternAtom(x, "_NET_CLIENT_LIST_STACKING", False), 0, 1024, False,
                       XA_WINDOW, &type, &format, &n, &after, &data);
    std::vector<Window> out;
    auto *list = reinterpret_cast<Window *>(data);
    for (unsigned long i = 0; i < n; ++i)
      if (std::find(ours.begin(), ours.end(), list[i]) != ours.end()) out.push_back(list[i]);
    if (data) XFree(data);
    return out;
  }
  // The reveal's steps, with the window system's turns between them as
  // the real clock would leave them.
  void reveal() {
    pump(100);
    for (int i = 0; i < 10; ++i) {
      clock->advance(200);
      pump(20);
    }
    pump(100);
  }
  std::size_t rect_commands() const {
    return std::count_if(commands.begin(), commands.end(), [](auto &c) { return std::get<0>(c) == zs::kWindowRect; });
  }

  static inline std::string skip_;
  zul::test::TempDir home;
  std::shared_ptr<seamless_test::ManualScheduler> clock;
  zs::SharedConnState state;
  zs::MacosPlatformHandler *handler = nullptr;
  std::vector<std::tuple<std::int32_t, std::uint64_t, zs::WindowRect>> commands;
  std::vector<std::pair<std::string, std::uint64_t>> shim_events;
  std::shared_ptr<GtkKeys> keys;
};

TEST_F(SeamlessGtk, WindowsSitAtTheirPlacesAndFollowTheServersStacking) {
  handler->create_or_update_window(record(1, 100, 100, 1), 0);
  handler->create_or_update_window(record(2, 500, 300, 0), 0);
  reveal();
  Window w1 = 0, w2 = 0;
  ASSERT_TRUE(pump_until([&] { return (w1 = xid_of(1)) != 0 && (w2 = xid_of(2)) != 0; }));
  EXPECT_TRUE(pump_until([&] { return root_position(w1) == std::make_pair(100, 100); })) << root_position(w1).first;
  EXPECT_TRUE(pump_until([&] { return root_position(w2) == std::make_pair(500, 300); })) << root_position(w2).first;
  EXPECT_TRUE(pump_until([&] { return stacking({w1, w2}) == std::vector<Window>{w1, w2}; }));
  // The server brings window 1 to the front.
  handler->create_or_update_window(record(1, 100, 100, 0), 128);
  handler->create_or_update_window(record(2, 500, 300, 1), 128);
  clock->advance(20);
  EXPECT_TRUE(pump_until([&] { return stacking({w1, w2}) == std::vector<Window>{w2, w1}; }));
  EXPECT_EQ(rect_commands(), 0u);  // its own placing is not echoed
}

// The desktop's test pattern: red grows to the right, green downwards.
std::array<int, 3> gtk_pattern(int x, int y, int blue = 128) { return {x * 255 / 1279, y * 255 / 1023, blue}; }

std::array<int, 3> gtk_root_pixel(int x, int y) {
  Display *d = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XImage *img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (img == nullptr) return {-1, -1, -1};
  const unsigned long p = XGetPixel(img, 0, 0);
  std::array<int, 3> out{static_cast<int>((p & img->red_mask) >> 16), static_cast<int>((p & img->green_mask) >> 8),
                         static_cast<int>(p & img->blue_mask)};
  XDestroyImage(img);
  return out;
}

// The test pattern as the opaque picture of surface 0.
void gtk_show_pattern_as_surface_0(int blue = 128) {
  std::vector<std::uint8_t> pixels(1280 * 1024 * 4);
  for (int y = 0; y < 1024; ++y)
    for (int x = 0; x < 1280; ++x) {
      const auto c = gtk_pattern(x, y, blue);
      std::uint8_t *px = &pixels[(static_cast<std::size_t>(y) * 1280 + x) * 4];
      px[0] = static_cast<std::uint8_t>(c[0]);
      px[1] = static_cast<std::uint8_t>(c[1]);
      px[2] = static_cast<std::uint8_t>(c[2]);
      px[3] = 255;
    }
  GBytes *bytes = g_bytes_new(pixels.data(), pixels.size());
  GdkTexture *head = gdk_memory_texture_new(1280, 1024, GDK_MEMORY_R8G8B8A8, bytes, 1280 * 4);
  g_bytes_unref(bytes);
  zs::gtk_platform_set_surface(*zs::platform(), 0, head);
  g_object_unref(head);
}

TEST_F(SeamlessGtk, TwoWindowsShowTheirPartsOfTheHead) {
  gtk_show_pattern_as_surface_0();
  handler->create_or_update_window(record(5, 100, 100, 1), 0);
  handler->create_or_update_window(record(6, 700, 600, 0), 0);
  reveal();
  for (std::uint64_t id : {5, 6}) {
    const auto &r = handler->window_manager.windows.at(id);
    handler->native(id)->window->native->set_surface_contents(0, zs::contents_rect(r, {0, 0, 1280, 1024}), 1);
  }
  Window w5 = 0, w6 = 0;
  ASSERT_TRUE(pump_until([&] { return (w5 = xid_of(5)) != 0 && (w6 = xid_of(6)) != 0; }));
  ASSERT_TRUE(pump_until([&] { return root_position(w6) == std::make_pair(700, 600); }));
  pump(300);
  // Points inside each window, clear of the overlay's band.
  const std::pair<int, int> points[] = {{150, 150}, {250, 250}, {380, 280}, {750, 650}, {950, 780}};
  for (const auto &[x, y] : points) {
    const auto want = gtk_pattern(x, y);
    std::array<int, 3> got{};
    const bool ok = pump_until([&] {
      got = gtk_root_pixel(x, y);
      for (int c = 0; c < 3; ++c)
        if (std::abs(got[c] - want[c]) > 2) return false;
      return true;
    }, 2000);
    EXPECT_TRUE(ok) << "at " << x << "," << y << ": " << got[0] << "," << got[1] << "," << got[2] << " want " << want[0]
                    << "," << want[1] << "," << want[2];
  }
}

// A mirrored window leaves out its background only while the head's picture
// covers all of it: where its contents reach past the head, the background
// still shows, as in a window that has no picture yet.
TEST_F(SeamlessGtk, WhereTheHeadEndsAWindowShowsItsBackground) {
  gtk_show_pattern_as_surface_0();
  handler->create_or_update_window(record(7, 900, 100, 1), 0);
  handler->create_or_update_window(record(8, 100, 500, 0), 0);
  reveal();
  // Window 7's contents against a head 1000 wide: its last third lies past
  // the picture's edge (root x 1000 on). Window 8 gets no picture.
  const auto &r7 = handler->window_manager.windows.at(7);
  handler->native(7)->window->native->set_surface_contents(0, zs::contents_rect(r7, {0, 0, 1000, 1024}), 1);
  Window w7 = 0, w8 = 0;
  ASSERT_TRUE(pump_until([&] { return (w7 = xid_of(7)) != 0 && (w8 = xid_of(8)) != 0; }));
  ASSERT_TRUE(pump_until([&] { return root_position(w7) == std::make_pair(900, 100); }));
  ASSERT_TRUE(pump_until([&] { return root_position(w8) == std::make_pair(100, 500); }));
  pump(300);
  const auto near = [](const std::array<int, 3> &a, const std::array<int, 3> &b) {
    for (int c = 0; c < 3; ++c)
      if (std::abs(a[c] - b[c]) > 2) return false;
    return true;
  };
  // Inside the picture: the head at 1152 + 50 / 0.78125 = 1216, row 150.
  std::array<int, 3> got{};
  EXPECT_TRUE(pump_until([&] { return near(got = gtk_root_pixel(950, 150), gtk_pattern(1216, 150)); }, 2000))
      << got[0] << "," << got[1] << "," << got[2];
  std::array<int, 3> background{};
  EXPECT_TRUE(pump_until([&] {
    background = gtk_root_pixel(250, 600);
    return near(got = gtk_root_pixel(1150, 150), background);
  }, 2000)) << got[0] << "," << got[1] << "," << got[2] << " want " << background[0] << "," << background[1] << ","
            << background[2];
  // The background is the window's, not the screen's black.
  EXPECT_FALSE(near(background, {0, 0, 0}));
}

// The paints of the mirrored window whose X window is `w`.
struct GtkPaintCount {
  explicit GtkPaintCount(Window w) {
    GListModel *toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
      auto *window = GTK_WIDGET(g_list_model_get_item(toplevels, i));
      GdkSurface *s = gtk_native_get_surface(GTK_NATIVE(window));
      if (s != nullptr && gdk_x11_surface_get_xid(s) == w) {
        clock = GDK_FRAME_CLOCK(g_object_ref(gdk_surface_get_frame_clock(s)));
        handler = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock *, gpointer n) {
          ++*static_cast<int *>(n);
        }), &paints);
      }
      g_object_unref(window);
    }
  }
  ~GtkPaintCount() {
    if (clock == nullptr) return;
    g_signal_handler_disconnect(clock, handler);
    g_object_unref(clock);
  }
  GtkPaintCount(const GtkPaintCount &) = delete;
  GtkPaintCount &operator=(const GtkPaintCount &) = delete;
  GdkFrameClock *clock = nullptr;
  gulong handler = 0;
  int paints = 0;
};

// How the mirrored windows paint: the Cairo renderer on a software
// rasterizer, the toolkit's own on a GPU; a GSK_RENDERER the user set holds.
TEST(SeamlessWindowPaint, TheCairoRendererIsChosenWhereGlIsSoftware) {
  struct Case {
    const char *gl_renderer, *gsk_renderer;
    zs::WindowPaint want;
  };
  const Case cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", nullptr, zs::WindowPaint::Cairo},
      {"softpipe", nullptr, zs::WindowPaint::Cairo},
      {"Software Rasterizer", nullptr, zs::WindowPaint::Cairo},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", nullptr, zs::WindowPaint::Toolkit},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", nullptr, zs::WindowPaint::Toolkit},
      {"", nullptr, zs::WindowPaint::Toolkit},  // no GL at all: nothing to read back
      {"llvmpipe (LLVM 15.0.6, 256 bits)", "", zs::WindowPaint::Cairo},
      {"llvmpipe (LLVM 15.0.6, 256 bits)", "gl", zs::WindowPaint::Toolkit},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", "cairo", zs::WindowPaint::Cairo},
  };
  for (const Case &c : cases)
    EXPECT_EQ(zs::choose_window_paint(c.gl_renderer, c.gsk_renderer), c.want)
        << c.gl_renderer << " / " << (c.gsk_renderer ? c.gsk_renderer : "(unset)");
}

// A frame through the real render system: each mirrored window shows its
// part of the head, with the renderer chosen for this display's GL (the
// Cairo renderer on Xvfb's software rasterizer, the view windows keeping
// GL), and the next frame reaches them too: put straight into the X
// windows where the picture is shown pixel for pixel.
TEST_F(SeamlessGtk, FramesOfTheRenderSystemShowInTheWindowsWithTheRendererChosenForThisGl) {
  namespace dp = zul::display::pipeline;
  namespace zr = zul::display::render;
  dp::FrameProvider provider{std::make_shared<dp::ServerClock>(), std::make_shared<dp::ServerClock>()};
  ZulRenderSystem *rs = nullptr;
  ZUL_GL_RENDER_SYSTEM_OR_SKIP(rs, provider);
  dp::BufferPool pool{std::size_t{1280} * 1024 * 4};
  std::uint64_t id = 1;
  const auto push = [&](int blue) {
    auto d = std::make_unique<dp::DecompressedData>();
    d->target = pool.acquire();
    d->image_format = dp::fmt_bits::BGRA | dp::fmt_bits::MEM | dp::fmt_bits::CS_RGB;
    d->width = 1280;
    d->height = 1024;
    (void)d->add_tile({0, 0, 1280, 1024}, 1);
    auto bytes = std::get<dp::BufferHandle>(d->target).as_slice();
    for (int y = 0; y < 1024; ++y)
      for (int x = 0; x < 1280; ++x) {
        const auto c = gtk_pattern(x, y, blue);
        std::uint8_t *px = &bytes[(static_cast<std::size_t>(y) * 1280 + x) * 4];
        px[0] = static_cast<std::uint8_t>(c[2]);
        px[1] = static_cast<std::uint8_t>(c[1]);
        px[2] = static_cast<std::uint8_t>(c[0]);
        px[3] = 255;
      }
    d->dirty_rects = {{0, 0, 1280, 1024}};
    dp::DecompressedFrame f(id, id, 1, 0, 0);
    ++id;
    f.add_decompressed_data(std::move(d));
    provider.push(std::move(f));
    zul_render_system_flush(rs, FALSE);
  };
  provider.push_layout(zul::display::DisplayLayout::parse("1280x1024").value());
  push(40);
  handler->create_or_update_window(record(5, 100, 100, 1), 0);
  handler->create_or_update_window(record(6, 700, 600, 0), 0);
  reveal();
  handler->set_render_system(rs);
  handler->render_frame();
  Window w5 = 0, w6 = 0;
  ASSERT_TRUE(pump_until([&] { return (w5 = xid_of(5)) != 0 && (w6 = xid_of(6)) != 0; }));
  ASSERT_TRUE(pump_until([&] { return root_position(w6) == std::make_pair(700, 600); }));

  const auto paint = zs::gtk_platform_window_paint(*zs::platform());
  ASSERT_TRUE(paint.has_value());
  const std::string &gl = zr::default_display_gl_renderer();
  EXPECT_EQ(*paint, zs::choose_window_paint(gl, g_getenv("GSK_RENDERER"))) << gl;
  // Each mirrored window's renderer is the one chosen.
  int mirrored = 0;
  GListModel *toplevels = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
    auto *w = GTK_WINDOW(g_list_model_get_item(toplevels, i));
    const char *title = gtk_window_get_title(w);
    if (title != nullptr && std::string(title).find("[wid:") != std::string::npos) {
      ++mirrored;
      GskRenderer *r = gtk_native_get_renderer(GTK_NATIVE(w));
      ASSERT_NE(r, nullptr);
      if (*paint == zs::WindowPaint::Cairo) EXPECT_STREQ(G_OBJECT_TYPE_NAME(r), "GskCairoRenderer") << title;
      else EXPECT_STRNE(G_OBJECT_TYPE_NAME(r), "GskCairoRenderer") << title;
    }
    g_object_unref(w);
  }
  EXPECT_EQ(mirrored, 2);

  const std::pair<int, int> points[] = {{150, 150}, {250, 250}, {380, 280}, {750, 650}, {950, 780}};
  const auto shows = [&](int blue) {
    for (const auto &[x, y] : points) {
      const auto want = gtk_pattern(x, y, blue);
      std::array<int, 3> got{};
      const bool ok = pump_until([&] {
        got = gtk_root_pixel(x, y);
        for (int c = 0; c < 3; ++c)
          if (std::abs(got[c] - want[c]) > 2) return false;
        return true;
      }, 3000);
      EXPECT_TRUE(ok) << "blue " << blue << " at " << x << "," << y << ": " << got[0] << "," << got[1] << "," << got[2]
                      << " want " << want[0] << "," << want[1] << "," << want[2];
    }
  };
  shows(40);
  // The next frames: what the windows painted is there, so they take the
  // new pictures without a paint of the toolkit's (on the Cairo path).
  const std::uint64_t puts = zs::gtk_platform_direct_puts(*zs::platform());
  for (int blue : {120, 200}) {
    push(blue);
    handler->render_frame();
    shows(blue);
  }
  if (*paint == zs::WindowPaint::Cairo) {
    EXPECT_GE(zs::gtk_platform_direct_puts(*zs::platform()) - puts, 4u);
  }
  zs::shutdown_handler(state);
  state.reset();
  pump(50);
  g_object_unref(rs);
}

// A mirrored window wholly under another one keeps new pictures without
// painting them; once a local move or raise shows it again it paints the
// newest picture, exactly as a window painted every frame would show.
TEST_F(SeamlessGtk, AWindowWhollyUnderAnotherPaintsOnlyWhenItShowsAgain) {
  gtk_show_pattern_as_surface_0();
  handler->create_or_update_window(record(12, 100, 100, 1), 0);
  handler->create_or_update_window(record(13, 100, 100, 0), 0);  // on top, the same place
  reveal();
  Window under = 0, top = 0;
  ASSERT_TRUE(pump_until([&] { return (under = xid_of(12)) != 0 && (top = xid_of(13)) != 0; }));
  ASSERT_TRUE(pump_until([&] { return root_position(under) == std::make_pair(100, 100); }));
  ASSERT_TRUE(pump_until([&] { return root_position(top) == std::make_pair(100, 100); }));
  ASSERT_TRUE(pump_until([&] { return stacking({under, top}) == std::vector<Window>{under, top}; }));
  const auto frame = [&] {
    for (std::uint64_t id : {12, 13}) {
      const auto &r = handler->window_manager.windows.at(id);
      handler->native(id)->window->native->set_surface_contents(0, zs::contents_rect(r, {0, 0, 1280, 1024}), 1);
    }
  };
  frame();
  pump(300);
  GtkPaintCount under_paints(under), top_paints(top);
  ASSERT_NE(under_paints.clock, nullptr);
  // Two new pictures: only the window on top paints them.
  for (int blue : {40, 200}) {
    gtk_show_pattern_as_surface_0(blue);
    frame();
    ASSERT_TRUE(pump_until([&] { return top_paints.paints >= (blue == 40 ? 1 : 2); }));
  }
  pump(200);
  EXPECT_EQ(under_paints.paints, 0);

  const auto near = [](const std::array<int, 3> &a, const std::array<int, 3> &b) {
    for (int c = 0; c < 3; ++c)
      if (std::abs(a[c] - b[c]) > 2) return false;
    return true;
  };
  // Points across the lower window, clear of the overlays' bands.
  const std::pair<int, int> points[] = {{130, 130}, {250, 200}, {370, 270}};
  const auto shows = [&](int blue) {
    for (const auto &[x, y] : points) {
      std::array<int, 3> got{};
      EXPECT_TRUE(pump_until([&] { return near(got = gtk_root_pixel(x, y), gtk_pattern(x, y, blue)); }, 3000))
          << "at " << x << "," << y << ": " << got[0] << "," << got[1] << "," << got[2] << " want blue " << blue;
    }
  };
  // Moved away by the user: the lower window shows the newest picture.
  gtk_run("xdotool windowmove " + std::to_string(top) + " 700 600");
  ASSERT_TRUE(pump_until([&] { return root_position(top) == std::make_pair(700, 600); }));
  shows(200);
  EXPECT_GE(under_paints.paints, 1);

  // Back on top of it, a new picture, then the lower window raised locally.
  gtk_run("xdotool windowmove " + std::to_string(top) + " 100 100");
  ASSERT_TRUE(pump_until([&] { return root_position(top) == std::make_pair(100, 100); }));
  pump(300);
  const int before = under_paints.paints;
  gtk_show_pattern_as_surface_0(90);
  frame();
  ASSERT_TRUE(pump_until([&] { return top_paints.paints >= 3; }));
  pump(200);
  EXPECT_EQ(under_paints.paints, before);
  gtk_run("xdotool windowraise " + std::to_string(under));
  ASSERT_TRUE(pump_until([&] { return stacking({under, top}) == std::vector<Window>{top, under}; }));
  shows(90);
  EXPECT_GT(under_paints.paints, before);
}

TEST_F(SeamlessGtk, AMoveByAnotherClientSendsOneRectangle) {
  handler->create_or_update_window(record(3, 200, 200, 0), 0);
  reveal();
  Window w = 0;
  ASSERT_TRUE(pump_until([&] { return (w = xid_of(3)) != 0; }));
  ASSERT_TRUE(pump_until([&] { return root_position(w) == std::make_pair(200, 200); }));
  pump(400);  // past the settling of its own placing
  commands.clear();
  gtk_run("xdotool windowmove " + std::to_string(w) + " 250 260");
  ASSERT_TRUE(pump_until([&] { return rect_commands() >= 1; }));
  pump(200);
  ASSERT_EQ(rect_commands(), 1u);
  EXPECT_EQ(std::get<2>(commands.front()), (zs::WindowRect{250, 260, 300, 200}));
}

TEST_F(SeamlessGtk, ClosingAsksTheServerAndTheWindowStays) {
  handler->create_or_update_window(record(7, 300, 300, 0), 0);
  reveal();
  Window w = 0;
  ASSERT_TRUE(pump_until([&] { return (w = xid_of(7)) != 0; }));
  commands.clear();
  // What the window manager sends when the user closes the window.
  Display *x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(x, w, False, NoEventMask, &e);
  XFlush(x);
  ASSERT_TRUE(pump_until([&] {
    return std::any_of(commands.begin(), commands.end(), [](auto &c) { return std::get<0>(c) == zs::kWindowClose; });
  }));
  pump(200);
  EXPECT_EQ(std::count_if(commands.begin(), commands.end(), [](auto &c) { return std::get<0>(c) == zs::kWindowClose; }), 1);
  EXPECT_NE(xid_of(7), 0u);  // until the server removes it
  EXPECT_NE(handler->native(7), nullptr);
  handler->create_or_update_window(record(7, 300, 300, 0), 0);
  auto gone = record(7, 300, 300, 0);
  gone.state = 13;
  handler->create_or_update_window(gone, 0);
  EXPECT_TRUE(pump_until([&] { return xid_of(7) == 0; }));
}

TEST_F(SeamlessGtk, AnEdgeDragSendsOneRectangle) {
  handler->create_or_update_window(record(8, 200, 200, 0), 0);
  reveal();
  Window w = 0;
  ASSERT_TRUE(pump_until([&] { return (w = xid_of(8)) != 0; }));
  ASSERT_TRUE(pump_until([&] { return root_position(w) == std::make_pair(200, 200); }));
  pump(100);
  commands.clear();
  // The overlay's right band: x 493..505 on root, above the window.
  gtk_run("xdotool mousemove 500 300");
  pump(50);
  gtk_run("xdotool mousedown 1");
  ASSERT_TRUE(pump_until([&] { return state->resize_active.load(); }))
      << "mouse_down=" << state->mouse_down.load() << " " << gtk_run("xdotool getmouselocation --shell")
      << gtk_run("xwininfo -root -tree | grep -E '310x208|300x200'");
  EXPECT_EQ(state->resize_edges.load(), 2);
  for (int x = 510; x <= 560; x += 10) {
    gtk_run("xdotool mousemove " + std::to_string(x) + " 300");
    pump(40);
  }
  gtk_run("xdotool mouseup 1");
  ASSERT_TRUE(pump_until([&] { return rect_commands() >= 1; }));
  pump(200);
  ASSERT_EQ(rect_commands(), 1u);
  // The press on the band focused the window too (its foreground command),
  // as a press on a window's border does.
  const auto rect = std::find_if(commands.begin(), commands.end(), [](auto &c) { return std::get<0>(c) == zs::kWindowRect; });
  EXPECT_EQ(std::get<2>(*rect), (zs::WindowRect{200, 200, 360, 200}));
}

TEST_F(SeamlessGtk, SuperHGivesOneCmdHEventAndNoKey) {
  handler->create_or_update_window(record(4, 300, 300, 0), 0);
  reveal();
  Window w = 0;
  ASSERT_TRUE(pump_until([&] { return (w = xid_of(4)) != 0; }));
  handler->make_key_for_server(4);
  ASSERT_TRUE(pump_until([&] { return gtk_run("xdotool getactivewindow 2>/dev/null") == std::to_string(w) + "\n"; }));
  pump(50);
  gtk_run("xdotool key --clearmodifiers super+h");
  ASSERT_TRUE(pump_until([&] { return !shim_events.empty(); }));
  pump(200);
  EXPECT_EQ(shim_events, (std::vector<std::pair<std::string, std::uint64_t>>{{"cmd_h", 4}}));
  // Only Super's press went on as a modifier change; neither H nor the
  // release that follows the claim.
  EXPECT_EQ(keys->keys, (std::vector<std::pair<std::uint16_t, std::uint8_t>>{{zs::kKeyCodeCommand, 2}}));
}

// A window the server makes key while the viewer is not the active
// application is noted as the server's key, so its later activation sends
// no foreground command back; while the viewer is active nothing is noted.
// The note is decided before the window is made key, which on X11 makes
// one of our windows the active one at once.
TEST_F(SeamlessGtk, AWindowMadeKeyForTheServerWhileInactiveIsNoted) {
  handler->create_or_update_window(record(6, 300, 300, 0), 0);
  reveal();
  ASSERT_TRUE(pump_until([&] { return xid_of(6) != 0; }));
  // Another window takes the focus: no mirrored window is active then.
  GtkWidget *other = gtk_window_new();
  gtk_window_set_title(GTK_WINDOW(other), "elsewhere");
  gtk_window_present(GTK_WINDOW(other));
  ASSERT_TRUE(pump_until([&] { return !zs::platform()->application_active(); }));
  state->server_key_window.store(0);
  handler->make_key_for_server(6);
  EXPECT_EQ(state->server_key_window.load(), 6u);
  ASSERT_TRUE(zs::platform()->application_active());
  state->server_key_window.store(0);
  handler->make_key_for_server(6);
  EXPECT_EQ(state->server_key_window.load(), 0u);
  gtk_window_destroy(GTK_WINDOW(other));
}

TEST_F(SeamlessGtk, KeysReachTheTranslatorAsNativeRecords) {
  handler->create_or_update_window(record(5, 300, 300, 0), 0);
  reveal();
  Window w = 0;
  ASSERT_TRUE(pump_until([&] { return (w = xid_of(5)) != 0; }));
  handler->make_key_for_server(5);
  ASSERT_TRUE(pump_until([&] { return gtk_run("xdotool getactivewindow 2>/dev/null") == std::to_string(w) + "\n"; }));
  pump(50);
  gtk_run("xdotool keydown shift keydown a keyup a keyup shift");
  ASSERT_TRUE(pump_until([&] { return keys->records.size() >= 4; }));
  pump(100);
  // Shift down, A down and up with Shift, Shift up: the native codes of
  // the physical keys, the text with and without modifiers.
  ASSERT_EQ(keys->keys, (std::vector<std::pair<std::uint16_t, std::uint8_t>>{{56, 2}, {0, 0}, {0, 1}, {56, 2}}));
  const auto &r = keys->records;
  EXPECT_EQ(r[0].modifier_flags & zs::kShiftFlag, zs::kShiftFlag);
  EXPECT_FALSE(r[0].characters.has_value());
  EXPECT_EQ(r[1].modifier_flags & zs::kShiftFlag, zs::kShiftFlag);
  EXPECT_EQ(r[1].characters, "A");
  EXPECT_EQ(r[1].characters_ignoring_modifiers, "a");
  EXPECT_EQ(r[3].modifier_flags & zs::kShiftFlag, 0u);
  // A key away from H and the modifiers: Return, with its own code.
  keys->keys.clear();
  gtk_run("xdotool key --clearmodifiers Return");
  ASSERT_TRUE(pump_until([&] { return keys->keys.size() >= 2; }));
  EXPECT_EQ(keys->keys, (std::vector<std::pair<std::uint16_t, std::uint8_t>>{{36, 0}, {36, 1}}));
}

TEST_F(SeamlessGtk, TheApplicationWideMonitorTakesSuperHBeforeTheWindow) {
  zs::reset_cmd_h_monitor_for_tests();
  zs::install_cmd_h_monitor();
  handler->create_or_update_window(record(6, 300, 300, 0), 0);
  reveal();
  Window w = 0;
  ASSERT_TRUE(pump_until([&] { return (w = xid_of(6)) != 0; }));
  handler->make_key_for_server(6);
  ASSERT_TRUE(pump_until([&] { return gtk_run("xdotool getactivewindow 2>/dev/null") == std::to_string(w) + "\n"; }));
  pump(50);
  gtk_run("xdotool key --clearmodifiers super+h");
  ASSERT_TRUE(pump_until([&] { return !shim_events.empty(); }));
  pump(200);
  EXPECT_EQ(shim_events, (std::vector<std::pair<std::string, std::uint64_t>>{{"cmd_h", 6}}));
  // Super's press only: H goes to no one, nor does the release after it.
  EXPECT_EQ(keys->keys, (std::vector<std::pair<std::uint16_t, std::uint8_t>>{{zs::kKeyCodeCommand, 2}}));
  EXPECT_FALSE(state->cmd_up_suppressed.load());
  // Plain H passes the monitor to the window.
  keys->keys.clear();
  gtk_run("xdotool key --clearmodifiers h");
  ASSERT_TRUE(pump_until([&] { return keys->keys.size() >= 2; }));
  EXPECT_EQ(keys->keys, (std::vector<std::pair<std::uint16_t, std::uint8_t>>{{zs::kKeyCodeH, 0}, {zs::kKeyCodeH, 1}}));
  zs::reset_cmd_h_monitor_for_tests();
}

TEST_F(SeamlessGtk, TheServerCursorIsShownOverAMirroredWindow) {
  Display *x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  int event_base = 0, error_base = 0;
  if (!XFixesQueryExtension(x, &event_base, &error_base)) GTEST_SKIP() << "the X server has no XFIXES";
  auto image = std::make_shared<zs::ServerCursor>();
  image->width = 24;
  image->height = 20;
  image->hotspot_x = 5;
  image->hotspot_y = 7;
  image->rgba.assign(std::size_t{24} * 20 * 4, 0);
  for (std::size_t i = 0; i < image->rgba.size(); i += 4) {
    image->rgba[i] = 255;      // red, opaque
    image->rgba[i + 3] = 255;
  }
  zs::set_seamless_cursor(*state, image);
  handler->create_or_update_window(record(7, 200, 200, 0), 0);
  reveal();
  Window w = 0;
  ASSERT_TRUE(pump_until([&] { return (w = xid_of(7)) != 0; }));
  const auto [rx, ry] = root_position(w);
  gtk_run("xdotool mousemove " + std::to_string(rx + 150) + " " + std::to_string(ry + 100));
  // The X server's current cursor is the server's image at its hot spot.
  auto shown = [&] {
    XFixesCursorImage *c = XFixesGetCursorImage(x);
    if (c == nullptr) return false;
    const bool same = c->width == 24 && c->height == 20 && c->xhot == 5 && c->yhot == 7 &&
                      (c->pixels[0] & 0xFFFFFFFFul) == 0xFFFF0000ul;
    XFree(c);
    return same;
  };
  EXPECT_TRUE(pump_until(shown)) << "the pointer over the window shows another cursor";
  gtk_run("xdotool mousemove 5 5");
}

TEST_F(SeamlessGtk, AScreenChangeRefreshesTheSnapshotAndTellsTheObserver) {
  if (g_find_program_in_path("xrandr") == nullptr) ZUL_SKIP_WITHOUT_PEER("xrandr is not installed (Debian package x11-xserver-utils)");
  auto platform = zs::platform();
  int changes = 0;
  auto token = platform->observe_screens([&] { ++changes; });
  ASSERT_NE(token, nullptr);
  // GDK's own report of a monitor that changed reaches the observer with
  // the snapshot taken again.
  zs::set_screen_snapshot({});
  auto *monitor = G_OBJECT(g_list_model_get_item(gdk_display_get_monitors(gdk_display_get_default()), 0));
  ASSERT_NE(monitor, nullptr);
  g_object_notify(monitor, "geometry");
  g_object_unref(monitor);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(zs::screen_snapshot().size(), platform->screens().size());
  changes = 0;
  const std::string before = gtk_run("xrandr --current 2>&1");
  const auto width_of = [] {
    auto s = zs::screen_snapshot();
    return s.empty() ? 0.0 : s.front().frame.width;
  };
  const double start = width_of();
  // Another size of the one screen: GDK sees the root window change.
  const std::string target = start == 1024 ? "1280x1024" : "1024x768";
  const std::string out = gtk_run("xrandr -s " + target + " 2>&1");
  // Xvfb has one fixed mode: xrandr refuses at once.
  if (out.find("not found") != std::string::npos || out.find("X Error") != std::string::npos)
    GTEST_SKIP() << "this X server cannot change its screen size (" << out << ")";
  if (!pump_until([&] { return changes > 0; }, 3000))
    GTEST_SKIP() << "this X server did not change its screen size (" << out << before << ")";
  pump(100);
  EXPECT_NE(width_of(), start);
  EXPECT_EQ(width_of(), platform->screens().front().frame.width);
  token.reset();
  const int seen = changes;
  gtk_run("xrandr -s " + std::string(start == 1024 ? "1024x768" : "1280x1024") + " 2>&1");
  pump(300);
  EXPECT_EQ(changes, seen);
}

// Monitors described through ZUL_TEST_MONITORS for one test (Xvfb cannot
// split its screen); the snapshot is taken again without them at the end.
class GtkTestMonitors {
 public:
  explicit GtkTestMonitors(const char *monitors, const char *names = nullptr) {
    ::setenv("ZUL_TEST_MONITORS", monitors, 1);
    if (names != nullptr) ::setenv("ZUL_TEST_MONITOR_NAMES", names, 1);
    zs::set_screen_snapshot(zs::platform()->screens());
  }
  ~GtkTestMonitors() {
    ::unsetenv("ZUL_TEST_MONITORS");
    ::unsetenv("ZUL_TEST_MONITOR_NAMES");
    if (zs::platform()) zs::set_screen_snapshot(zs::platform()->screens());
  }
};

TEST_F(SeamlessGtk, TestMonitorsBecomeScreensInTheBottomLeftConvention) {
  struct Case {
    const char *monitors;
    const char *names;
    std::vector<std::pair<std::string, zs::LocalRect>> want;
  };
  const Case cases[] = {
      // The main screen is the first; a taller one to its right reaches
      // below the main screen's bottom.
      {"0,0,640,512;640,0,640,1024", "LEFT,RIGHT", {{"LEFT-0", {0, 0, 640, 512}}, {"RIGHT-1", {640, -512, 640, 1024}}}},
      // A main screen that is not at the root's origin.
      {"640,0,640,1024;0,512,640,512", nullptr, {{"TEST-1-0", {0, 0, 640, 1024}}, {"TEST-2-1", {-640, 0, 640, 512}}}},
      // Entries that are not four numbers with a positive size are left out.
      {"0,0,640,512;bad;10,10,0,20;640,0,640,1024x;1,2,3", nullptr, {{"TEST-1-0", {0, 0, 640, 512}}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.monitors);
    GtkTestMonitors fake(c.monitors, c.names);
    const auto screens = zs::platform()->screens();
    ASSERT_EQ(screens.size(), c.want.size());
    for (std::size_t i = 0; i < screens.size(); ++i) {
      EXPECT_EQ(screens[i].name, c.want[i].first);
      EXPECT_EQ(screens[i].frame, c.want[i].second);
      EXPECT_EQ(screens[i].visible_frame, c.want[i].second);
      EXPECT_EQ(screens[i].primary, i == 0);
    }
  }
  // Without them the X server's own monitor is back.
  EXPECT_EQ(zs::platform()->screens().size(), 1u);
}

TEST_F(SeamlessGtk, WindowsOnTwoMonitorsSitOnTheirScreensAndAMoveMapsBack) {
  // A short main screen on the left, a tall one on the right: local y runs
  // up from the main screen's bottom, so the right screen's windows only
  // land right when both directions of the flip agree.
  GtkTestMonitors fake("0,0,640,512;640,0,640,1024", "LEFT,RIGHT");
  handler->set_server_layout({{"l", 0, 0, 640, 512, std::nullopt}, {"r", 640, 0, 640, 1024, std::nullopt}});
  const auto heads = state->streamed_heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[1].server, (zs::ServerRect{640, 0, 640, 1024}));
  EXPECT_EQ(heads[1].local, (zs::LocalRect{640, -512, 640, 1024}));
  handler->create_or_update_window(record(11, 100, 100, 1), 0);
  handler->create_or_update_window(record(12, 700, 600, 0), 0);
  reveal();
  Window w11 = 0, w12 = 0;
  ASSERT_TRUE(pump_until([&] { return (w11 = xid_of(11)) != 0 && (w12 = xid_of(12)) != 0; }));
  EXPECT_TRUE(pump_until([&] { return root_position(w11) == std::make_pair(100, 100); })) << root_position(w11).second;
  EXPECT_TRUE(pump_until([&] { return root_position(w12) == std::make_pair(700, 600); })) << root_position(w12).second;
  pump(400);  // past the settling of its own placing
  commands.clear();
  gtk_run("xdotool windowmove " + std::to_string(w12) + " 800 700");
  ASSERT_TRUE(pump_until([&] { return rect_commands() >= 1; }, 5000));
  pump(200);
  ASSERT_EQ(rect_commands(), 1u);
  EXPECT_EQ(std::get<1>(commands.front()), 12u);
  EXPECT_EQ(std::get<2>(commands.front()), (zs::WindowRect{800, 700, 300, 200}));
}

TEST_F(SeamlessGtk, AMonitorAddedReachesTheSnapshotAndTheObserver) {
  auto platform = zs::platform();
  int changes = 0;
  auto token = platform->observe_screens([&] { ++changes; });
  ASSERT_NE(token, nullptr);
  zs::set_screen_snapshot(platform->screens());
  ASSERT_EQ(zs::screen_snapshot().size(), 1u);
  // A second monitor appears; GDK reports it as a change of its monitors.
  GtkTestMonitors fake("0,0,640,1024;640,0,640,1024");
  zs::set_screen_snapshot({});
  auto *monitor = G_OBJECT(g_list_model_get_item(gdk_display_get_monitors(gdk_display_get_default()), 0));
  ASSERT_NE(monitor, nullptr);
  g_object_notify(monitor, "geometry");
  g_object_unref(monitor);
  EXPECT_EQ(changes, 1);
  const auto screens = zs::screen_snapshot();
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[1].frame, (zs::LocalRect{640, 0, 640, 1024}));
}

}  // namespace

namespace {

std::string gtk_shim_sha256(const std::string &path) {
  const std::string data = zul::test::read_file(path);
  gchar *sum = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar *>(data.data()), data.size());
  std::string out = sum;
  g_free(sum);
  return out;
}

}  // namespace

TEST_F(SeamlessGtk, MirroredWindowsCarryTheirShimsClassAndTheDesktopEntryNamesTheIcon) {
  gchar *xprop = g_find_program_in_path("xprop");
  const bool have_xprop = xprop != nullptr;
  g_free(xprop);
  if (!have_xprop) ZUL_SKIP_WITHOUT_PEER("xprop is not installed (Debian package x11-utils)");
  // A listed copy of the test shim stands in for the shim program.
  const zs::ShimSettings saved = zs::shim_settings();
  const std::string prefix = home.path() + "/prefix";
  g_mkdir_with_parents((prefix + "/libexec").c_str(), 0755);
  const std::string shim = prefix + "/libexec/zul-shim";
  zul::test::write_file(shim, zul::test::read_file(ZUL_TEST_SHIM));
  ::chmod(shim.c_str(), 0755);
  char *real = ::realpath(shim.c_str(), nullptr);
  zul::test::write_file(home / "trusted", gtk_shim_sha256(shim) + "  " + real + "\n");
  std::free(real);
  zs::ShimSettings s;
  s.shim_executable = shim;
  s.trust.install_prefix = prefix;
  s.trust.library_owner = ::getuid();
  s.trust.trusted_list = home / "trusted";
  zs::set_shim_settings(s);

  std::vector<std::uint8_t> icon;
  for (int i = 0; i < 16 * 16; ++i) icon.insert(icon.end(), {0, 0, 255, 255});
  handler->store_icon_data(1, icon);
  handler->create_or_update_window(record(1, 100, 100, 0), zs::kUpdateFullMask);
  reveal();
  ASSERT_EQ(handler->shims.count("app.exe"), 1u);
  const auto &rec = handler->shims.at("app.exe");
  const std::string id = rec.names.bundle_identifier;
  const Window w = xid_of(1);
  ASSERT_NE(w, 0u);
  EXPECT_EQ(gtk_run("xprop -id " + std::to_string(w) + " WM_CLASS"),
            "WM_CLASS(STRING) = \"" + id + "\", \"" + id + "\"\n");
  const std::string entry = zul::test::read_file(rec.bundle_path + "/Contents/zul-shim.desktop");
  const std::string png = rec.bundle_path + "/Contents/Resources/AppIcon-1024.png";
  EXPECT_NE(entry.find("\nIcon=" + png + "\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nStartupWMClass=" + id + "\n"), std::string::npos) << entry;
  for (int size : zs::kIconSizes) EXPECT_TRUE(zul::test::exists(zs::icon_png_path(rec.bundle_path + "/Contents/Resources", size)));
  zs::shutdown_handler(state);
  pump(50);
  state.reset();
  zs::set_shim_settings(saved);
}
